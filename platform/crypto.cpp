/*
 * Computes SHA-256 digests and draws random bytes through OpenSSL, and builds UUID text from such
 * bytes. The digest functions share one small hashing object: bytes are fed in any number of
 * pieces, then the digest is taken once. Files go through the same path piece by piece, so their
 * size does not decide the memory used.
 */
#include "platform/crypto.hpp"

#include <random>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/text.hpp"
#include "platform/file_handle.hpp"

namespace tarvek::platform {

namespace {

struct Md {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Md() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Md() { EVP_MD_CTX_free(ctx); }
  void update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx, p, n); }
  Sha256 finish() {
    Sha256 out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    return out;
  }
};

}  // namespace

Sha256 sha256_bytes(std::span<const std::uint8_t> bytes) {
  Md md;
  md.update(bytes.data(), bytes.size());
  return md.finish();
}

Sha256 sha256_bytes(std::string_view bytes) {
  Md md;
  md.update(bytes.data(), bytes.size());
  return md.finish();
}

Result<Sha256> sha256_file(const std::filesystem::path& path) {
  auto f = FileHandle::open_read(path);
  if (!f) return fail(std::move(f.error()).context("open " + path_text(path)));
  Md md;
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = f->read(buf.data(), buf.size());
    if (!n) return fail(std::move(n.error()).context("read " + path_text(path)));
    // A read of 0 bytes is the end of the file; a short read is simply hashed and the loop goes
    // on.
    if (*n == 0) break;
    md.update(buf.data(), *n);
  }
  return md.finish();
}

Result<void> random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return fail("random source failed");
  return {};
}

std::string random_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  if (!random_bytes(b)) {
    // The OS source failed: std::random_device reads it by another way.
    std::random_device rd;
    for (auto& c : b) c = static_cast<std::uint8_t>(rd());
  }
  // The high four bits become the version, 4: 0xab turns into 0x4b.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  // The top two bits become binary 10, the UUID variant: 0xff turns into 0xbf, so this group
  // starts with 8, 9, a or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s += hex_lower(std::span<const std::uint8_t>(&b[i], 1));
  }
  return s;
}

}  // namespace tarvek::platform
