// The tar reader's inner parts, for its tests, fuzz target and benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "common/error.hpp"

namespace tarvek::station::components {

// A stream of bytes read in pieces. next() hands out a view of the next bytes (at most max, at
// least one unless the stream has ended), valid until the following call; empty at the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<std::span<const char>> next(std::size_t max) = 0;
};

// Bytes already in memory.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : rest_(bytes) {}
  Result<std::span<const char>> next(std::size_t max) override {
    std::size_t n = rest_.size() < max ? rest_.size() : max;
    std::span<const char> out(rest_.data(), n);
    rest_.remove_prefix(n);
    return out;
  }

 private:
  std::string_view rest_;
};

// Unpacks an uncompressed tar stream under target_dir; extract_tar_gz is this behind a gzip
// decoder.
Result<void> extract_tar_stream(ByteSource& source, const std::filesystem::path& target_dir);

// The size field's number: NUL and space trimmed at both ends, empty is 0, else an optional "+"
// and octal digits that fit 64 bits; "bad tar number" over the cause otherwise.
Result<std::uint64_t> parse_tar_number(std::string_view field);

// A long name held in memory is limited to this many bytes.
inline constexpr std::uint64_t MAX_LONG_NAME_BYTES = 64 * 1024;
// So is a pax extended header (its records beside the name are read and dropped).
inline constexpr std::uint64_t MAX_PAX_HEADER_BYTES = 1024 * 1024;

}  // namespace tarvek::station::components
