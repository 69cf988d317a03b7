// Reading files that hold secrets (keys, PKCS#12) without leaving copies in freed memory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>

#include "common/error.hpp"
#include "common/secret.hpp"

namespace tarvek::link {

// Reads from fd to its end, but never more than limit + 1 bytes (too_large tells whether more
// than limit were there). Errors are the system's, without context.
Result<SecretBytes> read_secret_fd(int fd, std::size_t limit, bool& too_large);

// The whole file; errors are the system's, without context.
Result<SecretBytes> read_secret_file(const std::filesystem::path& path);

}  // namespace tarvek::link
