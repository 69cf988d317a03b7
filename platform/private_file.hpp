// Files that only the administrator may read: the secrets and settings written into a locked
// folder. They are owned by root and have mode 0600 from the moment they exist, since their
// temporary file is created that way; they are never loosened first.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tarvek::platform {

inline constexpr unsigned PRIVATE_FILE_MODE = 0600;

// Writes the bytes through a temporary file beside the target (created 0600, owned by root,
// flushed, renamed over the target), creating missing parent folders. Errors as
// write_file_replacing gives them.
Result<void> write_private_file(const std::filesystem::path& target, std::string_view bytes);
// The same for a JSON document, written as write_json_atomic writes it.
Result<void> write_private_json(const std::filesystem::path& target, const json::Json& value);

}  // namespace tarvek::platform
