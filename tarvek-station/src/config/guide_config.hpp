// Guiding and plate-solving settings of the site section; settings of the capture program,
// checked here so that a file it could not use is refused at load.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/record.hpp"
#include "tarvek-station/src/config/ephemeris_config.hpp"

namespace tarvek::station {

// How stars are extracted from a guide camera image.
struct ExtractionOptions {
  std::uint64_t binning = 0;        // reduction factor before extraction
  double minimum_hfd_binned = 0;    // smallest half-flux diameter, binned pixels
  std::uint64_t maximum_stars = 0;  // most stars kept from one image

  friend bool operator==(const ExtractionOptions&, const ExtractionOptions&) = default;

  static constexpr std::string_view record_name = "struct Options";
  static auto record_fields() {
    using R = ExtractionOptions;
    return std::tuple{json::req("binning", &R::binning), json::req("minimum_hfd_binned", &R::minimum_hfd_binned),
                      json::req("maximum_stars", &R::maximum_stars)};
  }
};

// How extracted stars are matched against the catalogue.
struct MatchingSettings {
  double tolerance = 0;
  std::uint64_t maximum_quads = 0;
  std::uint64_t maximum_quad_matches = 0;
  std::uint64_t maximum_hypotheses = 0;
  std::vector<double> catalogue_fractions;
  double solution_agreement_arcsec = 0;

  friend bool operator==(const MatchingSettings&, const MatchingSettings&) = default;

  static constexpr std::string_view record_name = "struct Settings";
  static auto record_fields() {
    using R = MatchingSettings;
    return std::tuple{json::req("tolerance", &R::tolerance),
                      json::req("maximum_quads", &R::maximum_quads),
                      json::req("maximum_quad_matches", &R::maximum_quad_matches),
                      json::req("maximum_hypotheses", &R::maximum_hypotheses),
                      json::req("catalogue_fractions", &R::catalogue_fractions),
                      json::req("solution_agreement_arcsec", &R::solution_agreement_arcsec)};
  }
};

inline double default_minimum_scale_arcsec() { return 0.15; }
inline double default_maximum_scale_arcsec() { return 0.3; }
inline double default_maximum_axis_scale_ratio() { return 1.05; }
inline std::uint64_t default_minimum_matches() { return 6; }
inline double default_maximum_rms_arcsec() { return 3.0; }
inline std::uint64_t default_timeout_ms() { return 120000; }

// The limits a solution must meet; every one has a default.
struct SolveLimits {
  double minimum_scale_arcsec = default_minimum_scale_arcsec();  // arcseconds per pixel
  double maximum_scale_arcsec = default_maximum_scale_arcsec();
  double maximum_axis_scale_ratio = default_maximum_axis_scale_ratio();
  std::uint64_t minimum_matches = default_minimum_matches();
  double maximum_rms_arcsec = default_maximum_rms_arcsec();
  std::uint64_t timeout_ms = default_timeout_ms();  // one solve

  friend bool operator==(const SolveLimits&, const SolveLimits&) = default;

  static constexpr std::string_view record_name = "struct Options";
  static auto record_fields() {
    using R = SolveLimits;
    return std::tuple{json::def("minimum_scale_arcsec", &R::minimum_scale_arcsec, &default_minimum_scale_arcsec),
                      json::def("maximum_scale_arcsec", &R::maximum_scale_arcsec, &default_maximum_scale_arcsec),
                      json::def("maximum_axis_scale_ratio", &R::maximum_axis_scale_ratio,
                                &default_maximum_axis_scale_ratio),
                      json::def("minimum_matches", &R::minimum_matches, &default_minimum_matches),
                      json::def("maximum_rms_arcsec", &R::maximum_rms_arcsec, &default_maximum_rms_arcsec),
                      json::def("timeout_ms", &R::timeout_ms, &default_timeout_ms)};
  }
};

struct SolveSettings {
  SolveLimits limits;
  ExtractionOptions extraction;
  MatchingSettings matching;

  friend bool operator==(const SolveSettings&, const SolveSettings&) = default;

  static constexpr std::string_view record_name = "struct Settings";
  static auto record_fields() {
    using R = SolveSettings;
    return std::tuple{json::req("limits", &R::limits), json::req("extraction", &R::extraction),
                      json::req("matching", &R::matching)};
  }
};

// The guide camera's exposure.
struct Exposure {
  std::uint64_t exposure_us = 0;
  std::int64_t gain = 0;

  friend bool operator==(const Exposure&, const Exposure&) = default;

  static constexpr std::string_view record_name = "struct Exposure";
  static auto record_fields() {
    using R = Exposure;
    return std::tuple{json::req("exposure_us", &R::exposure_us), json::req("gain", &R::gain)};
  }
};

// The guide section.
struct GuideSolve {
  SolveSettings settings;
  std::filesystem::path catalogue;        // the star catalogue the solver matches against
  Exposure exposure;
  std::array<double, 2> main_center_in_guide{};  // where the main image's centre falls in the guide image
  std::optional<ConversionConfig> conversion;    // absent or null: none
  std::optional<std::string> optics_revision;    // absent or null: none

  friend bool operator==(const GuideSolve&, const GuideSolve&) = default;

  static constexpr std::string_view record_name = "struct GuideSolve";
  static auto record_fields() {
    using R = GuideSolve;
    return std::tuple{json::req("settings", &R::settings),
                      json::req("catalogue", &R::catalogue),
                      json::req("exposure", &R::exposure),
                      json::req("main_center_in_guide", &R::main_center_in_guide),
                      json::opt("conversion", &R::conversion),
                      json::opt("optics_revision", &R::optics_revision)};
  }
};

}  // namespace tarvek::station
