// Unpacking of gzip-compressed tar archives into a folder: regular files and folders only, and
// never anything outside the target folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvek::station::components {

// Unpacks the archive at archive_path under target_dir. On a failure part-way, what was already
// written stays; the caller unpacks into a staging folder it removes.
Result<void> extract_tar_gz(const std::filesystem::path& archive_path, const std::filesystem::path& target_dir);

// The path under target_dir for an entry name, or "unsafe path in archive: {name}" when the
// name could leave the folder (empty, rooted, drive or UNC prefix, a ".." component, a NUL).
Result<std::filesystem::path> safe_entry_path(const std::filesystem::path& target_dir, std::string_view name);

// A header field as text: invalid UTF-8 replaced by U+FFFD, trailing NUL characters removed.
std::string tar_text_field(std::string_view bytes);

}  // namespace tarvek::station::components
