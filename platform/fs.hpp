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
// Flushes the entries of a folder in which a change has just been made (a file renamed into
// place, a file or folder created), so that the change survives a power cut. The change stands
// whatever the flush says, so a failed flush never turns it into a failure: a file system that
// cannot flush folders (EINVAL, ENOTSUP) is accepted silently, and any other failure is reported
// once on standard error, with the folder's path ("folder flush failed: {folder}: {error}").
void sync_dir_after_change(const std::filesystem::path& dir);
// Renames from over to, replacing an existing file.
Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Free bytes on the file system that holds path.
Result<unsigned long long> free_disk_bytes(const std::filesystem::path& path);

}  // namespace tarvek::platform
