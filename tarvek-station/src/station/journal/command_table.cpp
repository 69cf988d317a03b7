#include "tarvek-station/src/station/journal/command_table.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/json.hpp"
#include "tarvek-link/src/wire/ids.hpp"
#include "tarvek-station/src/station/journal/ledger.hpp"

namespace tarvek::station {

namespace {

// The word: kind in bits 0-2, status in bits 3-5, a flag in bit 6, a payload in bits 8-63.
enum Kind : std::uint64_t {
  PENDING = 1,
  OMITTED = 2,  // payload: the bytes
  SHORT = 3,    // no result, the key as its id; the flag: the error is the restart's text
  BLOB = 4,     // payload: offset in the byte store
  WHOLE = 5,    // payload: index of the reply kept whole
};
constexpr std::uint64_t KIND_MASK = 7;
constexpr std::uint64_t FLAG = 1u << 6;
constexpr int PAYLOAD_SHIFT = 8;
constexpr std::uint64_t PAYLOAD_LIMIT = std::uint64_t{1} << (64 - PAYLOAD_SHIFT);

// The parts a blob holds, in this order.
enum BlobFlag : std::uint8_t {
  HAS_ID = 1,       // the reply's id, when it is not the key's
  HAS_ERROR = 2,    // the error text
  HAS_RESULT = 4,   // the result's compact text
  HAS_OMITTED = 8,  // an omitted result's bytes, 8 bytes, too large for the word
};

std::uint64_t word_of(Kind kind, link::Status status, std::uint64_t payload = 0, bool flag = false) {
  return kind | (static_cast<std::uint64_t>(status) << 3) | (flag ? FLAG : 0) | (payload << PAYLOAD_SHIFT);
}
Kind kind_of(std::uint64_t word) { return static_cast<Kind>(word & KIND_MASK); }
link::Status status_of(std::uint64_t word) { return static_cast<link::Status>((word >> 3) & 7); }
std::uint64_t payload_of(std::uint64_t word) { return word >> PAYLOAD_SHIFT; }

void put_varint(std::vector<char>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(static_cast<std::uint8_t>(v) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

std::uint64_t get_varint(const char*& p) {
  std::uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<std::uint8_t>(*p++);
    v |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return v;
  }
}

void put_text(std::vector<char>& out, std::string_view text) {
  put_varint(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

std::string_view get_text(const char*& p) {
  const std::uint64_t n = get_varint(p);
  std::string_view text(p, n);
  p += n;
  return text;
}

// Whether the reader gives back the value of a compact text the writer made. The writer's text
// is always valid JSON, so only a nesting deeper than the reader takes can stop it; the exact
// test, reading the text, is left for texts nested nearly that deep.
bool reads_back(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (in_string) {
      if (c == '\\') ++k;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  if (deepest < json::MAX_DEPTH - 1) return true;
  auto back = json::parse_generic(text);
  return back && json::to_compact(*back) == text;
}

int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// UUIDs from the hub are random, but ids made by counting are not: mix every byte in.
std::size_t key_hash(const std::array<std::uint8_t, 16>& key) {
  std::uint64_t a = 0, b = 0;
  std::memcpy(&a, key.data(), 8);
  std::memcpy(&b, key.data() + 8, 8);
  std::uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull);
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return static_cast<std::size_t>(h);
}

}  // namespace

std::optional<CommandTable::Key> CommandTable::uuid_key(std::string_view id) {
  if (!link::is_canonical_uuid(id)) return std::nullopt;
  Key key{};
  std::size_t k = 0;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (id[i] == '-') continue;
    const int hi = hex_value(id[i]);
    const int lo = hex_value(id[++i]);
    key[k++] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

std::string CommandTable::uuid_text(const Key& key) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t k = 0; k < key.size(); ++k) {
    if (k == 4 || k == 6 || k == 8 || k == 10) text.push_back('-');
    text.push_back(HEX[key[k] >> 4]);
    text.push_back(HEX[key[k] & 0xF]);
  }
  return text;
}

std::uint64_t CommandTable::pack(std::string_view id, const StoredReply& stored, Source source) {
  if (std::holds_alternative<PendingReply>(stored)) return word_of(PENDING, link::Status::Done);
  if (const auto* o = std::get_if<OmittedReply>(&stored)) {
    if (o->bytes < PAYLOAD_LIMIT) return word_of(OMITTED, o->status, o->bytes);
    const std::uint64_t offset = blobs_.size();
    blobs_.push_back(static_cast<char>(HAS_OMITTED));
    char raw[8];
    std::memcpy(raw, &o->bytes, sizeof raw);
    blobs_.insert(blobs_.end(), raw, raw + sizeof raw);
    return word_of(BLOB, o->status, offset, true);
  }
  const auto& reply = std::get<link::Reply>(stored);
  const bool own_id = reply.id == id;
  if (own_id && reply.result.is_null() && (!reply.error || *reply.error == INTERRUPTED_TEXT)) {
    return word_of(SHORT, reply.status, 0, reply.error.has_value());
  }
  std::string result_text;
  if (!reply.result.is_null()) {
    result_text = json::to_compact(reply.result);
    // A result the reader would refuse is kept whole, as it could not be given again from its text.
    if (source == Source::Program && !reads_back(result_text)) {
      std::uint32_t index;
      if (!free_whole_.empty()) {
        index = free_whole_.back();
        free_whole_.pop_back();
        whole_[index] = std::make_unique<link::Reply>(reply);
      } else {
        index = static_cast<std::uint32_t>(whole_.size());
        whole_.push_back(std::make_unique<link::Reply>(reply));
      }
      return word_of(WHOLE, reply.status, index);
    }
  }
  const std::uint64_t offset = blobs_.size();
  std::uint8_t flags = 0;
  if (!own_id) flags |= HAS_ID;
  if (reply.error) flags |= HAS_ERROR;
  if (!reply.result.is_null()) flags |= HAS_RESULT;
  blobs_.push_back(static_cast<char>(flags));
  if (!own_id) put_text(blobs_, reply.id);
  if (reply.error) put_text(blobs_, *reply.error);
  if (!reply.result.is_null()) put_text(blobs_, result_text);
  return word_of(BLOB, reply.status, offset);
}

StoredReply CommandTable::unpack(std::uint64_t word, std::string_view id) const {
  const link::Status status = status_of(word);
  switch (kind_of(word)) {
    case PENDING:
      return PendingReply{};
    case OMITTED:
      return OmittedReply{payload_of(word), status};
    case SHORT: {
      link::Reply r;
      r.id = std::string(id);
      r.status = status;
      if (word & FLAG) r.error = std::string(INTERRUPTED_TEXT);
      return r;
    }
    case WHOLE:
      return *whole_[payload_of(word)];
    case BLOB:
      break;
  }
  const char* p = blobs_.data() + payload_of(word);
  const auto flags = static_cast<std::uint8_t>(*p++);
  if (flags & HAS_OMITTED) {
    std::uint64_t bytes = 0;
    std::memcpy(&bytes, p, sizeof bytes);
    return OmittedReply{bytes, status};
  }
  link::Reply r;
  r.id = std::string(flags & HAS_ID ? get_text(p) : id);
  r.status = status;
  if (flags & HAS_ERROR) r.error = std::string(get_text(p));
  if (flags & HAS_RESULT) {
    // The text was read back when it was stored.
    auto result = json::parse_generic(get_text(p));
    if (result) r.result = std::move(*result);
  }
  return r;
}

std::size_t CommandTable::blob_size(std::uint64_t offset) const {
  const char* start = blobs_.data() + offset;
  const char* p = start;
  const auto flags = static_cast<std::uint8_t>(*p++);
  if (flags & HAS_OMITTED) return 9;
  for (std::uint8_t part : {HAS_ID, HAS_ERROR, HAS_RESULT}) {
    if (flags & part) (void)get_text(p);
  }
  return static_cast<std::size_t>(p - start);
}

void CommandTable::release(std::uint64_t word) {
  if (kind_of(word) == BLOB) {
    dead_blob_bytes_ += blob_size(payload_of(word));
  } else if (kind_of(word) == WHOLE) {
    whole_[payload_of(word)].reset();
    free_whole_.push_back(static_cast<std::uint32_t>(payload_of(word)));
  }
}

void CommandTable::compact_blobs() {
  std::vector<char> kept;
  kept.reserve(blobs_.size() - dead_blob_bytes_);
  auto move_blob = [&](std::uint64_t& word) {
    if (kind_of(word) != BLOB) return;
    const std::uint64_t offset = payload_of(word);
    const std::size_t n = blob_size(offset);
    const std::uint64_t moved = kept.size();
    kept.insert(kept.end(), blobs_.begin() + static_cast<std::ptrdiff_t>(offset),
                blobs_.begin() + static_cast<std::ptrdiff_t>(offset + n));
    word = (word & ((std::uint64_t{1} << PAYLOAD_SHIFT) - 1)) | (moved << PAYLOAD_SHIFT);
  };
  for (auto& slot : slots_) move_blob(slot.word);
  for (auto& [id, word] : others_) move_blob(word);
  blobs_ = std::move(kept);
  dead_blob_bytes_ = 0;
}

std::uint64_t* CommandTable::slot_word(const Key& key) {
  if ((used_ + 1) * 5 > slots_.size() * 4) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = key_hash(key) & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.word == 0) {
      slot.key = key;
      ++used_;
      return &slot.word;
    }
    if (slot.key == key) return &slot.word;
  }
}

void CommandTable::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_ = std::vector<Slot>(old.empty() ? 64 : old.size() * 2);
  const std::size_t mask = slots_.size() - 1;
  for (const auto& slot : old) {
    if (slot.word == 0) continue;
    std::size_t i = key_hash(slot.key) & mask;
    while (slots_[i].word != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

const std::uint64_t* CommandTable::find_word(std::string_view id) const {
  if (auto key = uuid_key(id)) {
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = key_hash(*key) & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.word == 0) return nullptr;
      if (slot.key == *key) return &slot.word;
    }
  }
  auto it = others_.find(std::string(id));
  return it == others_.end() ? nullptr : &it->second;
}

void CommandTable::assign(std::string_view id, const StoredReply& stored, Source source) {
  std::uint64_t* word = nullptr;
  if (auto key = uuid_key(id)) {
    word = slot_word(*key);
  } else {
    word = &others_.try_emplace(std::string(id), 0).first->second;
  }
  // Packing adds to the stores only, so the word stays where it is.
  const std::uint64_t packed = pack(id, stored, source);
  if (*word != 0) release(*word);
  *word = packed;
  if (dead_blob_bytes_ > 65536 && dead_blob_bytes_ > blobs_.size() / 2) compact_blobs();
}

std::optional<StoredReply> CommandTable::find(std::string_view id) const {
  const std::uint64_t* word = find_word(id);
  if (!word) return std::nullopt;
  return unpack(*word, id);
}

bool CommandTable::contains(std::string_view id) const { return find_word(id) != nullptr; }

std::vector<std::string> CommandTable::pending_ids() const {
  std::vector<std::string> ids;
  for (const auto& slot : slots_) {
    if (kind_of(slot.word) == PENDING) ids.push_back(uuid_text(slot.key));
  }
  for (const auto& [id, word] : others_) {
    if (kind_of(word) == PENDING) ids.push_back(id);
  }
  return ids;
}

}  // namespace tarvek::station
