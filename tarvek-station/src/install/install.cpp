#include "tarvek-station/src/install/install.hpp"

namespace tarvek::station {

Result<SetupSummary> install_station(const std::filesystem::path& root, const std::string& hub_origin) {
  (void)root;
  (void)hub_origin;
  // The setup steps (enrollment, verified downloads, services) are not part of this build yet.
  return fail("the installer is not available in this build");
}

}  // namespace tarvek::station
