// Reading files that hold secrets (keys, PKCS#12) without leaving copies in freed memory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>

#include "common/error.hpp"
#include "common/secret.hpp"

namespace tarvek::link {

// The whole file, which must be a regular file ("not a regular file", found without waiting on
// a FIFO). A file of more than `limit` bytes fails with "identity file too large", found from
// its size before it is read and again while reading, so a growing file is never held whole.
// Other errors are the system's, without context.
Result<SecretBytes> read_secret_file(const std::filesystem::path& path,
                                     std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace tarvek::link
