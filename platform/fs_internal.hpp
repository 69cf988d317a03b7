// A fault for tests: a folder flush that fails as a file system would make it fail.
#pragma once

#include <filesystem>

namespace tarvek::platform {

// Makes the next folder flush fail with the error `err`, once, on whichever thread it happens.
// With `folder` given, the next flush of that folder (the path as the flush is asked for it).
// `err` 0 takes back a fault that has not struck yet.
void fail_next_folder_flush(int err, const std::filesystem::path& folder = {});

}  // namespace tarvek::platform
