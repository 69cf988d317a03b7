// The mount configuration the mount tests start from: a northern site, a German equatorial mount
// with two corridors and both side windows, parked at [90, 90] inside the first corridor.
#pragma once

#include <string>
#include <utility>

#include "tarvek-station/src/config/mount_config.hpp"

namespace tarvek::test {

// The USB serial number of the mount's adapter.
inline constexpr const char* MOUNT_SERIAL = "MNT0042";

inline station::Region mount_region(station::Pair primary, station::Pair secondary) {
  station::Region r;
  r.primary_degrees = primary;
  r.secondary_degrees = secondary;
  return r;
}

inline station::SideWindows side_windows(station::Pair east, station::Pair west) {
  station::SideWindows w;
  w.east = east;
  w.west = west;
  return w;
}

inline station::MountControllerConfig good_mount_config(std::string port = "COM7") {
  station::MountControllerConfig c;
  c.port = std::move(port);
  c.baud = 115200;
  c.usb_serial = MOUNT_SERIAL;
  c.latitude = 47.5;
  c.minimum_altitude = 25;
  c.park_minimum_altitude = 25;
  c.primary_degrees = {-0.5, 184.0};
  c.secondary_degrees = {-0.5, 181.0};
  c.park_degrees = {90.0, 90.0};
  c.home_envelope_degrees = 10;
  c.home_search_degrees = 100;
  c.arrival_tolerance_counts = 10;
  c.corridors = {mount_region({89.5, 184.0}, {-0.5, 92.5}), mount_region({-0.5, 100.5}, {87.5, 181.0})};
  c.side_hour_angles = side_windows({0.0, 6.0}, {-6.0, 0.25});
  return c;
}

}  // namespace tarvek::test
