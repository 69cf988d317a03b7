// The mount's device record: the equatorial mount driven through its serial motor controller.
//
// Reading checks only presence, JSON types and the ranges of the types; how the values relate
// (limits in order, the park position inside them, ...) is checked by the mount code when it
// opens the mount.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/record.hpp"

namespace tarvek::station {

// Two numbers: lowest then highest position, or primary then secondary axis position.
using Pair = std::array<double, 2>;

// A region of positions of both axes, in degrees.
struct Region {
  Pair primary_degrees{};
  Pair secondary_degrees{};

  friend bool operator==(const Region&, const Region&) = default;

  static constexpr std::string_view record_name = "struct Region";
  static auto record_fields() {
    using R = Region;
    return std::tuple{json::req("primary_degrees", &R::primary_degrees),
                      json::req("secondary_degrees", &R::secondary_degrees)};
  }
};

// "Region { primary_degrees: [-10.0, 10.0], secondary_degrees: [0.0, 30.0] }": how messages
// name a corridor.
std::string region_text(const Region& r);

// The hour-angle windows of the two pier sides: lowest, then highest hour angle, hours.
struct SideWindows {
  Pair east{};
  Pair west{};

  friend bool operator==(const SideWindows&, const SideWindows&) = default;

  static constexpr std::string_view record_name = "struct SideWindows";
  static auto record_fields() {
    using R = SideWindows;
    return std::tuple{json::req("east", &R::east), json::req("west", &R::west)};
  }
};

// The "skywatcher-gs" mount: the serial link to its motor controller and the axis geometry.
struct MountControllerConfig {
  std::string port;                  // serial port of the controller's USB serial adapter ("COM7")
  std::uint32_t baud = 0;            // line speed
  std::string usb_serial;            // USB serial number of that adapter
  double latitude = 0;               // site latitude, degrees, north positive
  double minimum_altitude = 0;       // degrees
  double park_minimum_altitude = 0;  // degrees
  Pair primary_degrees{};            // limits of axis 1: lowest, highest, degrees
  Pair secondary_degrees{};          // limits of axis 2
  Pair park_degrees{};               // park position: axis 1, axis 2
  double home_envelope_degrees = 0;  // home search angles, degrees
  double home_search_degrees = 0;
  std::int32_t arrival_tolerance_counts = 0;  // how far from its target an axis may stop, motor counts
  std::vector<Region> corridors;              // absent: none
  std::optional<SideWindows> side_hour_angles;  // absent or null: none

  friend bool operator==(const MountControllerConfig&, const MountControllerConfig&) = default;

  static constexpr std::string_view record_name = "struct Config";
  static auto record_fields() {
    using R = MountControllerConfig;
    return std::tuple{json::req("port", &R::port),
                      json::req("baud", &R::baud),
                      json::req("usb_serial", &R::usb_serial),
                      json::req("latitude", &R::latitude),
                      json::req("minimum_altitude", &R::minimum_altitude),
                      json::req("park_minimum_altitude", &R::park_minimum_altitude),
                      json::req("primary_degrees", &R::primary_degrees),
                      json::req("secondary_degrees", &R::secondary_degrees),
                      json::req("park_degrees", &R::park_degrees),
                      json::req("home_envelope_degrees", &R::home_envelope_degrees),
                      json::req("home_search_degrees", &R::home_search_degrees),
                      json::req("arrival_tolerance_counts", &R::arrival_tolerance_counts),
                      json::def("corridors", &R::corridors),
                      json::def("side_hour_angles", &R::side_hour_angles)};
  }
};

// The variant of tag "skywatcher-gs" is the controller record itself.
using SkywatcherGs = MountControllerConfig;

// The "mount" member of the devices section.
struct MountConfig {
  using Variant = std::variant<SkywatcherGs>;
  Variant driver;

  friend bool operator==(const MountConfig&, const MountConfig&) = default;

  static constexpr std::string_view record_name = "internally tagged enum MountConfig";
  static constexpr std::string_view tag_key = "driver";
  static constexpr std::array<std::string_view, 1> tags = {"skywatcher-gs"};
};

}  // namespace tarvek::station

template <>
struct tarvek::json::Reader<tarvek::station::MountConfig> {
  static Result<tarvek::station::MountConfig> read(const Ctx& c, const Node& n);
};
