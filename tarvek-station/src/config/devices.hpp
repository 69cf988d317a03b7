// The "devices" section: one optional record per device of the station.
#pragma once

#include <optional>
#include <string_view>
#include <tuple>

#include "common/record.hpp"
#include "tarvek-station/src/config/device_config.hpp"
#include "tarvek-station/src/config/mount_config.hpp"

namespace tarvek::station {

// A member is absent when its key is missing or null: the station has no such device.
struct Devices {
  std::optional<MountConfig> mount;
  std::optional<CameraConfig> main;
  std::optional<CameraConfig> guide;
  std::optional<FocuserConfig> focuser;
  std::optional<WheelConfig> filter_wheel;
  std::optional<CoverConfig> cover;

  friend bool operator==(const Devices&, const Devices&) = default;

  static constexpr std::string_view record_name = "struct Devices";
  static auto record_fields() {
    using R = Devices;
    return std::tuple{json::opt("mount", &R::mount),     json::opt("main", &R::main),
                      json::opt("guide", &R::guide),     json::opt("focuser", &R::focuser),
                      json::opt("filter_wheel", &R::filter_wheel), json::opt("cover", &R::cover)};
  }
};

}  // namespace tarvek::station

// The record reading, except that a short array form reports at least two elements given.
template <>
struct tarvek::json::Reader<tarvek::station::Devices> {
  static Result<tarvek::station::Devices> read(const Ctx& c, const Node& n);
};
