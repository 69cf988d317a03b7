// Ephemeris files and the observing site used to convert coordinates; settings of the capture
// program, checked here so that a file it could not use is refused at load.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/record.hpp"

namespace tarvek::station {

struct ConversionSite {
  double longitude_degrees = 0;  // east positive
  double latitude_degrees = 0;
  double height_m = 0;

  friend bool operator==(const ConversionSite&, const ConversionSite&) = default;

  static constexpr std::string_view record_name = "struct Site";
  static auto record_fields() {
    using R = ConversionSite;
    return std::tuple{json::req("longitude_degrees", &R::longitude_degrees),
                      json::req("latitude_degrees", &R::latitude_degrees), json::req("height_m", &R::height_m)};
  }
};

// Coordinate-conversion settings: required in the ephemeris section, optional in the guide one.
struct ConversionConfig {
  ConversionSite site;

  friend bool operator==(const ConversionConfig&, const ConversionConfig&) = default;

  static constexpr std::string_view record_name = "struct Config";
  static auto record_fields() { return std::tuple{json::req("site", &ConversionConfig::site)}; }
};

// A file named together with the SHA-256 digest expected of it (neither is checked here).
struct EphemerisFile {
  std::filesystem::path path;
  std::string sha256;

  friend bool operator==(const EphemerisFile&, const EphemerisFile&) = default;

  static constexpr std::string_view record_name = "struct File";
  static auto record_fields() {
    using R = EphemerisFile;
    return std::tuple{json::req("path", &R::path), json::req("sha256", &R::sha256)};
  }
};

struct EphemerisConfig {
  std::filesystem::path kernel_path;
  std::string kernel_sha256;
  std::optional<EphemerisFile> planets;  // absent or null: none
  ConversionConfig conversion;

  friend bool operator==(const EphemerisConfig&, const EphemerisConfig&) = default;

  static constexpr std::string_view record_name = "struct Config";
  static auto record_fields() {
    using R = EphemerisConfig;
    return std::tuple{json::req("kernel_path", &R::kernel_path), json::req("kernel_sha256", &R::kernel_sha256),
                      json::opt("planets", &R::planets), json::req("conversion", &R::conversion)};
  }
};

}  // namespace tarvek::station
