// Opening the mount that the station configuration names.
#include "tarvek-station/src/config/station_config.hpp"
#include "tarvek-station/src/mount/mount.hpp"

namespace tarvek::station::mount {

Result<Mount> open_configured_mount(const StationConfig& station, const MountOptions& options) {
  return open_station_mount(station.devices.mount, station.site.storage, options);
}

}  // namespace tarvek::station::mount
