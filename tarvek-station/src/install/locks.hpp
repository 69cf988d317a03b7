// Locking setup's secret folders and files to the administrators. A lock is named by its
// permission text: "(OI)(CI)F" for a folder and everything below it, "F" for one file. Here the
// administrators are root: a locked folder is owned by root:root with mode 0700 (which closes
// everything below it), a locked file root:root with mode 0600.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.hpp"

namespace tarvek::station {

inline constexpr std::string_view FOLDER_LOCK = "(OI)(CI)F";
inline constexpr std::string_view FILE_LOCK = "F";
// How install steps name the lock they set.
inline constexpr std::string_view LOCK_REPORT = "Administrators+SYSTEM";

// Sets owner and mode of the path (a symbolic link is refused, not followed).
// Errors: "lock PATH: ..." with the system's error, "unknown permission text ...".
Result<void> restrict_acl(const std::filesystem::path& path, std::string_view permission);

// Creates the folder with its parents and locks it with FOLDER_LOCK.
Result<void> create_private_dir(const std::filesystem::path& path);

}  // namespace tarvek::station
