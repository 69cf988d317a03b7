#include "tarvek-station/src/components/archive.hpp"

namespace tarvek::station::components {

Result<void> unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& folder) {
  (void)archive;
  (void)folder;
  // The tar reader is not in this build yet; an archive component fails rather than being
  // installed unpacked.
  return fail("archive unpacking is not available in this build");
}

}  // namespace tarvek::station::components
