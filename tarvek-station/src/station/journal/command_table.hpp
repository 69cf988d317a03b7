// The ledger's commands map: what is kept of every command id the ledger knows, for as long as
// the journal is open.
//
// The map only grows (a known id is never run again), so an entry must be small. Command ids are
// lowercase UUIDs, kept as their 16 bytes in a flat open-addressing table; any other id (an old
// or hand-made file may hold one) goes to a plain map beside it. The stored form of an id is
// packed into one 64-bit word: pending, an omitted result, or a reply with only a status (or the
// restart's "interrupted" text) need nothing else; any other reply keeps its error text and the
// compact text of its result in one shared byte store, read again when the reply is asked for.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tarvek-link/src/wire/records.hpp"

namespace tarvek::station {

// What the ledger keeps of one command id.
struct PendingReply {
  bool operator==(const PendingReply&) const = default;
};
struct OmittedReply {
  std::uint64_t bytes = 0;
  link::Status status = link::Status::Done;
  bool operator==(const OmittedReply&) const = default;
};
using StoredReply = std::variant<PendingReply, OmittedReply, link::Reply>;

class CommandTable {
 public:
  CommandTable() = default;
  CommandTable(CommandTable&&) noexcept = default;
  CommandTable& operator=(CommandTable&&) noexcept = default;
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;
  ~CommandTable() = default;

  // How the stored form reached the table. A result read from the ledger file reads back from
  // its compact text; one built by the program is checked, and kept whole when it does not.
  enum class Source { Program, File };

  // Sets the stored form of id, replacing whatever was stored.
  void assign(std::string_view id, const StoredReply& stored, Source source = Source::Program);
  // The stored form of id; none for an id the table does not know.
  std::optional<StoredReply> find(std::string_view id) const;
  bool contains(std::string_view id) const;
  std::size_t size() const { return used_ + others_.size(); }

  // The ids whose stored form is pending, in no particular order.
  std::vector<std::string> pending_ids() const;

  // Calls f(id, stored) for every entry, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& slot : slots_) {
      if (slot.word == 0) continue;
      const std::string id = uuid_text(slot.key);
      f(id, unpack(slot.word, id));
    }
    for (const auto& [id, word] : others_) f(id, unpack(word, id));
  }

 private:
  using Key = std::array<std::uint8_t, 16>;
  struct Slot {
    Key key{};
    std::uint64_t word = 0;  // 0: empty
  };

  static std::optional<Key> uuid_key(std::string_view id);
  static std::string uuid_text(const Key& key);

  std::uint64_t pack(std::string_view id, const StoredReply& stored, Source source);
  StoredReply unpack(std::uint64_t word, std::string_view id) const;
  // Gives back what a word holds outside itself, before it is replaced.
  void release(std::uint64_t word);
  std::size_t blob_size(std::uint64_t offset) const;
  void compact_blobs();

  std::uint64_t* slot_word(const Key& key);
  const std::uint64_t* find_word(std::string_view id) const;
  void grow();

  std::vector<Slot> slots_;  // size 0 or a power of two
  std::size_t used_ = 0;
  std::unordered_map<std::string, std::uint64_t> others_;
  // Replies kept as bytes: flags, then each present part as a varint length and its bytes.
  std::vector<char> blobs_;
  std::size_t dead_blob_bytes_ = 0;
  // Replies whose result would not read back from its text, kept whole.
  std::vector<std::unique_ptr<link::Reply>> whole_;
  std::vector<std::uint32_t> free_whole_;
};

}  // namespace tarvek::station
