// The station's endpoint key: an ed25519 key whose public half, as hex, is the endpoint id the
// station enrolls with. Kept on disk as its 32 raw seed bytes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "common/error.hpp"
#include "common/secret.hpp"

namespace tarvek::station::sky_data {

inline constexpr std::size_t ENDPOINT_SEED_BYTES = 32;

struct EndpointKey {
  SecretBytes seed;  // wiped when the key goes
  std::array<std::uint8_t, 32> public_key{};
};

// The key of a 32-byte seed (the standard ed25519 derivation). Other lengths:
// "endpoint key must be 32 bytes".
Result<EndpointKey> endpoint_key_from_seed(std::span<const std::uint8_t> seed);

// Reads the key file. Only when it does not exist is a new key made from the system's random
// source and written (through a temporary file and a rename, so a cut-off write never leaves a
// short key behind); any other read failure is returned and the file left alone.
Result<EndpointKey> load_or_create_endpoint_key(const std::filesystem::path& path);

// The public key as 64 lowercase hex digits.
std::string endpoint_id_text(const EndpointKey& key);

}  // namespace tarvek::station::sky_data
