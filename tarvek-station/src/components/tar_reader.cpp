#include "tarvek-station/src/components/tar_reader.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <zlib.h>

#include "common/text.hpp"
#include "platform/file_handle.hpp"
#include "platform/fs.hpp"
#include "tarvek-station/src/components/tar_reader_internal.hpp"

namespace tarvek::station::components {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t BLOCK = 512;

// Header fields: offset and length in the 512-byte block.
constexpr std::size_t NAME_AT = 0, NAME_LEN = 100;
constexpr std::size_t MODE_AT = 100, MODE_LEN = 8;
constexpr std::size_t SIZE_AT = 124, SIZE_LEN = 12;
constexpr std::size_t TYPE_AT = 156;
constexpr std::size_t MAGIC_AT = 257, MAGIC_LEN = 5;
constexpr std::size_t PREFIX_AT = 345, PREFIX_LEN = 155;

// A name for messages: NUL characters shown as "\0" so the message stays one readable text.
std::string shown_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

// The type flag byte as a character (bytes above 0x7F as the code point of the same value).
std::string type_char(unsigned char c) {
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  return {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
}

Error unsafe(std::string_view name) { return Error("unsafe path in archive: " + shown_name(name)); }

Error truncated() { return Error("tar entry is truncated"); }

// Reads up to n bytes into dst; fewer only when the stream ends.
Result<std::size_t> read_full(ByteSource& src, char* dst, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    TRY(auto piece, src.next(n - got));
    if (piece.empty()) break;
    std::memcpy(dst + got, piece.data(), piece.size());
    got += piece.size();
  }
  return got;
}

Result<void> skip_bytes(ByteSource& src, std::uint64_t n) {
  while (n > 0) {
    TRY(auto piece, src.next(static_cast<std::size_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::size_t>::max()))));
    if (piece.empty()) return fail(truncated());
    n -= piece.size();
  }
  return {};
}

Result<void> write_all(platform::FileHandle& file, std::span<const char> bytes) {
  while (!bytes.empty()) {
    TRY(std::size_t put, file.write_some(bytes.data(), bytes.size()));
    if (put == 0) return fail(platform::os_error(EIO));
    bytes = bytes.subspan(put);
  }
  return {};
}

Result<void> copy_bytes(ByteSource& src, platform::FileHandle& file, std::uint64_t n) {
  while (n > 0) {
    TRY(auto piece, src.next(static_cast<std::size_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::size_t>::max()))));
    if (piece.empty()) return fail(truncated());
    TRY_VOID(write_all(file, piece));
    n -= piece.size();
  }
  return {};
}

Result<void> make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(platform::os_error(ec.value()));
  return {};
}

// The decompressed bytes of a gzip file: one read buffer of compressed bytes, one of output.
// Members written one after another read as one stream, as gzip reads them; each member's
// CRC-32 and length are checked by zlib when the member ends.
class GzipFileSource final : public ByteSource {
 public:
  static constexpr std::size_t IN_BYTES = 32768;
  static constexpr std::size_t OUT_BYTES = 256 * 1024;

  static Result<std::unique_ptr<GzipFileSource>> open(platform::FileHandle file) {
    auto s = std::unique_ptr<GzipFileSource>(new GzipFileSource(std::move(file)));
    // 16 + window bits: a gzip wrapper, nothing else.
    if (inflateInit2(&s->zs_, 16 + MAX_WBITS) != Z_OK) return fail("gzip decoder could not start");
    s->started_ = true;
    return s;
  }

  ~GzipFileSource() override {
    if (started_) inflateEnd(&zs_);
  }
  GzipFileSource(const GzipFileSource&) = delete;
  GzipFileSource& operator=(const GzipFileSource&) = delete;

  Result<std::span<const char>> next(std::size_t max) override {
    if (pos_ == len_) TRY_VOID(fill());
    std::size_t n = std::min(max, len_ - pos_);
    std::span<const char> out(out_.get() + pos_, n);
    pos_ += n;
    return out;
  }

 private:
  explicit GzipFileSource(platform::FileHandle file)
      : file_(std::move(file)), in_(new char[IN_BYTES]), out_(new char[OUT_BYTES]) {}

  static Error damaged(const char* what) {
    return Error("damaged gzip stream", Error(what != nullptr ? what : "unknown zlib error"));
  }

  // Decompresses until some output is ready or the stream has ended (then len_ stays 0).
  // A fault found in the same call that produced output is reported on the call after it, so
  // the bytes before the fault are read first (a damaged trailer shows after the end block).
  Result<void> fill() {
    pos_ = len_ = 0;
    if (fault_) {
      Error e = std::move(*fault_);
      fault_.reset();
      finished_ = true;
      return fail(std::move(e));
    }
    while (len_ == 0) {
      if (finished_) return {};
      if (zs_.avail_in == 0 && !eof_) {
        TRY(std::size_t got, file_.read(in_.get(), IN_BYTES));
        if (got == 0) eof_ = true;
        zs_.next_in = reinterpret_cast<Bytef*>(in_.get());
        zs_.avail_in = static_cast<uInt>(got);
      }
      if (!in_member_) {
        if (zs_.avail_in == 0) {
          // An empty file is not a gzip stream; after a whole member the end is the end.
          if (!any_member_) return fail(Error("gzip stream is truncated"));
          finished_ = true;
          return {};
        }
        if (inflateReset(&zs_) != Z_OK) return fail(damaged(zs_.msg));
        in_member_ = true;
      }
      zs_.next_out = reinterpret_cast<Bytef*>(out_.get());
      zs_.avail_out = static_cast<uInt>(OUT_BYTES);
      int r = inflate(&zs_, Z_NO_FLUSH);
      len_ = OUT_BYTES - zs_.avail_out;
      if (r == Z_STREAM_END) {
        in_member_ = false;
        any_member_ = true;
      } else if (r == Z_BUF_ERROR) {
        // No progress: only more input helps.
        if (zs_.avail_in == 0 && eof_) return fail(Error("gzip stream is truncated"));
      } else if (r != Z_OK) {
        if (len_ == 0) return fail(damaged(zs_.msg));
        fault_ = damaged(zs_.msg);
      }
    }
    return {};
  }

  platform::FileHandle file_;
  std::unique_ptr<char[]> in_;
  std::unique_ptr<char[]> out_;
  z_stream zs_{};
  bool started_ = false;
  bool eof_ = false;
  bool in_member_ = false;
  bool any_member_ = false;
  bool finished_ = false;
  std::optional<Error> fault_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Only the owner's execute bit of an entry's mode is kept: a tool a component ships must run,
// and everything else about modes (and owners, times) belongs to the machine that made the
// archive. The umask applies as for any new file. A mode field that is no number is ignored.
unsigned file_mode(std::string_view header) {
  auto mode = parse_tar_number(header.substr(MODE_AT, MODE_LEN));
  return mode && (*mode & 0100) != 0 ? 0755 : 0644;
}

// The "path" value of a pax extended header's records ("LENGTH KEY=VALUE\n", LENGTH counting
// the whole record), the last one when there are several; none without one. An empty value
// takes back the ones before it, as pax has it.
Result<std::optional<std::string>> pax_path(std::string_view records) {
  std::optional<std::string> path;
  auto damaged = [] { return fail(Error("damaged tar pax header")); };
  while (!records.empty()) {
    // Blocks padded with NUL bytes end the records.
    if (records.front() == '\0') break;
    const auto space = records.find(' ');
    if (space == 0 || space == std::string_view::npos || space > 19) return damaged();
    std::uint64_t length = 0;
    for (char c : records.substr(0, space)) {
      if (c < '0' || c > '9') return damaged();
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (length <= space + 1 || length > records.size() || records[length - 1] != '\n') return damaged();
    const std::string_view record = records.substr(space + 1, length - space - 2);
    records.remove_prefix(length);
    const auto eq = record.find('=');
    if (eq == std::string_view::npos) return damaged();
    if (record.substr(0, eq) != "path") continue;
    const std::string_view value = record.substr(eq + 1);
    if (value.empty()) {
      path.reset();
    } else {
      path = lossy_utf8(value);
    }
  }
  return path;
}

}  // namespace

std::string tar_text_field(std::string_view bytes) {
  std::string text = lossy_utf8(bytes);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

Result<std::uint64_t> parse_tar_number(std::string_view field) {
  if (!is_valid_utf8(field)) return fail("tar size field is not valid UTF-8");
  auto is_pad = [](char c) { return c == '\0' || c == ' '; };
  while (!field.empty() && is_pad(field.front())) field.remove_prefix(1);
  while (!field.empty() && is_pad(field.back())) field.remove_suffix(1);
  if (field.empty()) return 0;
  auto bad = [](const char* why) { return fail(Error("bad tar number", Error(why))); };
  if (field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return bad("invalid digit found in string");
  std::uint64_t v = 0;
  for (char c : field) {
    if (c < '0' || c > '7') return bad("invalid digit found in string");
    if (v > (std::numeric_limits<std::uint64_t>::max() >> 3)) return bad("number too large to fit in target type");
    v = (v << 3) | static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

Result<fs::path> safe_entry_path(const fs::path& target_dir, std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return fail(unsafe(name));
  std::string_view rest = name;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // A drive ("C:", "c:x"), a UNC prefix (two separators) or a root (one).
  if (rest.size() >= 2 && is_letter(rest[0]) && rest[1] == ':') return fail(unsafe(name));
  if (!rest.empty() && is_sep(rest[0])) return fail(unsafe(name));
  // Joined one component at a time, so no separator of either kind reaches the file system.
  fs::path out = target_dir;
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !is_sep(rest[end])) ++end;
    std::string_view part = rest.substr(0, end);
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(unsafe(name));
    out /= part;
  }
  return out;
}

Result<void> extract_tar_stream(ByteSource& src, const fs::path& target_dir) {
  std::array<char, BLOCK> header{};
  std::optional<std::string> long_name;
  // The folder that last received a file; entries of one folder come together, and folders
  // made here are never removed, so it need not be made again.
  std::optional<fs::path> known_dir;

  for (;;) {
    auto got = read_full(src, header.data(), BLOCK);
    if (!got) return fail(std::move(got.error()).context("tar archive incomplete"));
    if (*got < BLOCK) {
      return fail(Error("tar archive incomplete",
                        Error("the data ends after " + std::to_string(*got) + " of the 512 bytes of a header")));
    }
    if (std::all_of(header.begin(), header.end(), [](char c) { return c == '\0'; })) {
      // Read on to the end so that the decoder checks the rest of the stream and its trailer.
      for (;;) {
        TRY(auto piece, src.next(std::numeric_limits<std::size_t>::max()));
        if (piece.empty()) return {};
      }
    }

    std::string_view h(header.data(), header.size());
    TRY(std::uint64_t size, parse_tar_number(h.substr(SIZE_AT, SIZE_LEN)));

    std::string name;
    if (long_name) {
      name = std::move(*long_name);
      long_name.reset();
    } else {
      name = tar_text_field(h.substr(NAME_AT, NAME_LEN));
      if (h.substr(MAGIC_AT, MAGIC_LEN) == "ustar") {
        std::string prefix = tar_text_field(h.substr(PREFIX_AT, PREFIX_LEN));
        if (!prefix.empty()) name = prefix + "/" + name;
      }
    }

    const auto type = static_cast<unsigned char>(header[TYPE_AT]);
    switch (type) {
      case '\0':
      case '0': {
        TRY(fs::path path, safe_entry_path(target_dir, name));
        fs::path parent = path.parent_path();
        if (!known_dir || *known_dir != parent) {
          TRY_VOID(make_dirs(parent));
          known_dir = std::move(parent);
        }
        TRY(auto file, platform::FileHandle::create_truncate(path, file_mode(h)));
        TRY_VOID(copy_bytes(src, file, size));
        file.close();
        break;
      }
      case '5': {
        TRY(fs::path path, safe_entry_path(target_dir, name));
        TRY_VOID(make_dirs(path));
        TRY_VOID(skip_bytes(src, size));
        break;
      }
      case 'g':
        TRY_VOID(skip_bytes(src, size));
        break;
      case 'x': {
        // Its "path" names the next entry, as a long name does; the other records are ignored.
        if (size > MAX_PAX_HEADER_BYTES) {
          return fail("tar pax header of " + std::to_string(size) + " bytes is longer than the limit of " +
                      std::to_string(MAX_PAX_HEADER_BYTES) + " bytes");
        }
        std::string bytes(static_cast<std::size_t>(size), '\0');
        TRY(std::size_t n, read_full(src, bytes.data(), bytes.size()));
        if (n < bytes.size()) return fail(truncated());
        TRY(std::optional<std::string> path, pax_path(bytes));
        if (path) long_name = std::move(*path);
        break;
      }
      case 'L': {
        if (size > MAX_LONG_NAME_BYTES) {
          return fail("tar long name of " + std::to_string(size) + " bytes is longer than the limit of " +
                      std::to_string(MAX_LONG_NAME_BYTES) + " bytes");
        }
        std::string bytes(static_cast<std::size_t>(size), '\0');
        TRY(std::size_t n, read_full(src, bytes.data(), bytes.size()));
        if (n < bytes.size()) return fail(truncated());
        long_name = tar_text_field(bytes);
        break;
      }
      default:
        return fail("unsupported tar entry type " + type_char(type) + " for " + shown_name(name));
    }

    TRY_VOID(skip_bytes(src, (BLOCK - size % BLOCK) % BLOCK));
  }
}

Result<void> extract_tar_gz(const fs::path& archive_path, const fs::path& target_dir) {
  TRY(auto file, platform::FileHandle::open_read(archive_path));
  TRY(auto source, GzipFileSource::open(std::move(file)));
  return extract_tar_stream(*source, target_dir);
}

}  // namespace tarvek::station::components
