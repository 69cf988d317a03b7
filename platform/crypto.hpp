// Hashing and randomness on OpenSSL: SHA-256 of bytes and of files, the system's random source,
// and random version-4 UUIDs.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvek::platform {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256_bytes(std::span<const std::uint8_t> bytes);
Sha256 sha256_bytes(std::string_view bytes);
// The digest of a whole file, read in pieces. Errors: "open {path}", "read {path}".
Result<Sha256> sha256_file(const std::filesystem::path& path);
// Fills `out` from the system's random source.
Result<void> random_bytes(std::span<std::uint8_t> out);
// A random UUID in lowercase hyphenated form (36 characters, version 4).
std::string random_uuid_v4();

}  // namespace tarvek::platform
