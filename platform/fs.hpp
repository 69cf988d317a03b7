// Files on disk: flushing to the device and replacing a file by renaming over it.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace tarvek::platform {

// The system's text for an errno value, as the I/O errors of this program report it.
std::string os_error_text(int err);
Error os_error(int err);

// Flushes an existing file's data to the disk (opens it for writing, without truncating).
Result<void> sync_file(const std::filesystem::path& path);
// Flushes a folder's entries to the disk, so a rename inside it survives a power cut.
Result<void> sync_dir(const std::filesystem::path& dir);
// Renames from over to, replacing an existing file.
Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Free bytes on the file system that holds path.
Result<unsigned long long> free_disk_bytes(const std::filesystem::path& path);

}  // namespace tarvek::platform
