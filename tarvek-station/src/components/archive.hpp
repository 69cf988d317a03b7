// Unpacking a downloaded .tar.gz component file into the folder that holds it.
#pragma once

#include <filesystem>

#include "common/error.hpp"

namespace tarvek::station::components {

// Writes the archive's files and folders under `folder` only; any entry that would land
// outside it fails the whole unpacking.
Result<void> unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& folder);

}  // namespace tarvek::station::components
