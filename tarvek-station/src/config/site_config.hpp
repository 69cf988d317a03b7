// The "site" section: where the station stands and keeps its data, how it centres, its optics,
// its guiding and ephemeris settings and its time servers. The agent itself uses storage and
// longitude_east; the rest is for the capture program and is only checked here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/record.hpp"
#include "tarvek-station/src/config/clock_quality.hpp"
#include "tarvek-station/src/config/ephemeris_config.hpp"
#include "tarvek-station/src/config/guide_config.hpp"

namespace tarvek::station {

inline std::uint64_t default_centre_frames() { return 5; }
inline double default_storage_reserve_gb() { return 20.0; }

struct SiteConfig {
  double longitude_east = 0;          // degrees, east positive
  std::filesystem::path storage;      // the station's data folder
  double centering_tolerance_px = 0;  // pixels
  std::uint64_t centre_frames = default_centre_frames();
  double calibration_nudge_degrees = 0;
  double recentre_fraction = 0;
  std::optional<GuideSolve> guide;          // absent or null: none
  std::optional<EphemerisConfig> ephemeris;  // absent or null: none
  std::vector<Source> clock_sources;        // absent: default_clock_sources(); null is refused
  double storage_reserve_gb = default_storage_reserve_gb();
  std::optional<double> focal_length_mm;
  std::optional<double> focal_ratio;
  std::optional<double> guide_focal_length_mm;
  std::optional<std::int32_t> focus_backlash;

  friend bool operator==(const SiteConfig&, const SiteConfig&) = default;

  static constexpr std::string_view record_name = "struct Site";
  static auto record_fields() {
    using R = SiteConfig;
    return std::tuple{json::req("longitude_east", &R::longitude_east),
                      json::req("storage", &R::storage),
                      json::req("centering_tolerance_px", &R::centering_tolerance_px),
                      json::def("centre_frames", &R::centre_frames, &default_centre_frames),
                      json::req("calibration_nudge_degrees", &R::calibration_nudge_degrees),
                      json::req("recentre_fraction", &R::recentre_fraction),
                      json::opt("guide", &R::guide),
                      json::opt("ephemeris", &R::ephemeris),
                      json::def("clock_sources", &R::clock_sources, &default_clock_sources),
                      json::def("storage_reserve_gb", &R::storage_reserve_gb, &default_storage_reserve_gb),
                      json::opt("focal_length_mm", &R::focal_length_mm),
                      json::opt("focal_ratio", &R::focal_ratio),
                      json::opt("guide_focal_length_mm", &R::guide_focal_length_mm),
                      json::opt("focus_backlash", &R::focus_backlash)};
  }
};

}  // namespace tarvek::station
