// Tar streams built block by block for the reader's tests, and the trees they unpack to.
#pragma once

#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tests/support/helpers.hpp"

namespace tarvek::test::tar {

// One header block. `size` is the raw text of the size field (at most 12 bytes); fields not set
// stay NUL. `name` and `prefix` are written as given, up to their field's length.
struct Header {
  std::string name{};
  std::string size{};
  char type = '0';
  std::string magic = "ustar";
  std::string prefix{};
  std::string mode{};
};

inline void put(std::string& block, std::size_t at, std::size_t len, std::string_view value) {
  if (value.size() > len) throw std::logic_error("field too long");
  block.replace(at, value.size(), value);
}

inline std::string octal_size(std::size_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%011zo", n);
  return buf;
}

inline std::string block(const Header& h) {
  std::string b(512, '\0');
  put(b, 0, 100, h.name);
  put(b, 100, 8, h.mode);
  put(b, 124, 12, h.size);
  b[156] = h.type;
  put(b, 257, 6, h.magic);
  put(b, 345, 155, h.prefix);
  return b;
}

inline std::string padding(std::size_t content) { return std::string((512 - content % 512) % 512, '\0'); }

// A whole entry: header with the content's size, content, padding.
inline std::string entry(const std::string& name, const std::string& content, char type = '0') {
  return block({.name = name, .size = octal_size(content.size()), .type = type}) + content + padding(content.size());
}

// One pax extended-header record, "LENGTH KEY=VALUE\n", LENGTH counting itself.
inline std::string pax_record(const std::string& key, const std::string& value) {
  const std::size_t rest = key.size() + value.size() + 3;  // " ", "=", "\n"
  std::size_t length = rest + 1;
  while (std::to_string(length).size() + rest != length) ++length;
  return std::to_string(length) + " " + key + "=" + value + "\n";
}

inline std::string end_blocks() { return std::string(1024, '\0'); }

// One gzip member holding the bytes.
inline std::string gzip(std::string_view bytes) {
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&zs, bytes.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int r = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (r != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  return out;
}

// Every entry under root: relative path -> "dir" for folders, "file:" + bytes for files,
// "other" for anything else.
inline std::map<std::string, std::string> tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator(); ++it) {
    auto rel = std::filesystem::relative(it->path(), root).string();
    auto st = it->symlink_status();
    if (std::filesystem::is_directory(st)) {
      out[rel] = "dir";
    } else if (std::filesystem::is_regular_file(st)) {
      out[rel] = "file:" + read_file(it->path());
    } else {
      out[rel] = "other";
    }
  }
  return out;
}

}  // namespace tarvek::test::tar
