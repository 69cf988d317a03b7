// OpenSSH public key lines for the tests, made from bytes (no key generator needed).
#pragma once

#include <openssl/evp.h>

#include <string>

namespace tarvek::station::test {

inline std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A public key line of the type with a key body of 32 `fill` bytes.
inline std::string key_line(const std::string& type, char fill, const std::string& comment = "") {
  std::string blob;
  auto u32 = [&](std::size_t n) {
    for (int s = 24; s >= 0; s -= 8) blob += static_cast<char>((n >> s) & 0xff);
  };
  u32(type.size());
  blob += type;
  u32(32);
  blob += std::string(32, fill);
  std::string line = type + " " + base64(blob);
  if (!comment.empty()) line += " " + comment;
  return line;
}

}  // namespace tarvek::station::test
