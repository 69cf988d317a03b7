#include "tarvek-station/src/sky_data/endpoint_key.hpp"

#include <sys/stat.h>

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "platform/json_file.hpp"
#include "common/text.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/private_file.hpp"

namespace tarvek::station::sky_data {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

}  // namespace

Result<EndpointKey> endpoint_key_from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != ENDPOINT_SEED_BYTES) return fail("endpoint key must be 32 bytes");
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!pkey) return fail("cannot derive the endpoint public key");
  EndpointKey key;
  std::size_t len = key.public_key.size();
  // len goes in as the buffer size and comes back as the number of bytes written, so both the call
  // and the length are checked.
  if (EVP_PKEY_get_raw_public_key(pkey.get(), key.public_key.data(), &len) != 1 || len != key.public_key.size()) {
    return fail("cannot derive the endpoint public key");
  }
  key.seed = SecretBytes(seed.data(), seed.size());
  return key;
}

Result<EndpointKey> load_or_create_endpoint_key(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (bytes) {
    SecretBytes held(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size());
    secure_wipe(bytes->data(), bytes->size());
    return endpoint_key_from_seed(std::span(held.data(), held.size()));
  }
  // Only a key that is not there is made anew: a key file that cannot be read (a folder in its
  // place, no permission) would otherwise be replaced and the station's id lost with it.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return fail(std::move(bytes.error()));

  if (!path.has_parent_path() || path.filename().empty()) return fail("endpoint key path has no folder");
  SecretBytes seed;
  seed.resize(ENDPOINT_SEED_BYTES);
  TRY_VOID(platform::random_bytes(std::span(seed.data(), seed.size())));
  TRY(EndpointKey key, endpoint_key_from_seed(std::span(seed.data(), seed.size())));
  TRY_VOID(platform::write_private_file(path, std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size())));
  return key;
}

std::string endpoint_id_text(const EndpointKey& key) { return hex_lower(key.public_key); }

}  // namespace tarvek::station::sky_data
