// station.json: the station's devices, site, link to the hub and transfer settings, and its
// loader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/error.hpp"
#include "common/record.hpp"
#include "tarvek-station/src/config/devices.hpp"
#include "tarvek-station/src/config/site_config.hpp"
#include "tarvek-station/src/config/url.hpp"

namespace tarvek::station {

// How the station reaches the hub.
struct LinkConfig {
  std::string host;        // the hub router's host name
  std::uint16_t port = 0;  // the hub router's port
  std::string site;        // site id
  std::string identity;    // path of identity.json

  friend bool operator==(const LinkConfig&, const LinkConfig&) = default;

  static constexpr std::string_view record_name = "struct LinkConfig";
  static auto record_fields() {
    using R = LinkConfig;
    return std::tuple{json::req("host", &R::host), json::req("port", &R::port), json::req("site", &R::site),
                      json::req("identity", &R::identity).with(&json::read_path_text)};
  }
};

// Transfer settings: the agent uses none, but a relay_url that is no absolute URL refuses the
// configuration.
struct TransferConfig {
  std::optional<Url> relay_url;
  bool loopback = false;

  friend bool operator==(const TransferConfig&, const TransferConfig&) = default;

  static constexpr std::string_view record_name = "struct Config";
  static auto record_fields() {
    using R = TransferConfig;
    return std::tuple{json::def("relay_url", &R::relay_url), json::def("loopback", &R::loopback)};
  }
};

struct StationConfig {
  Devices devices;
  SiteConfig site;
  std::optional<LinkConfig> link;          // absent or null: none (the station role needs one)
  std::optional<TransferConfig> transfer;  // absent or null: none

  friend bool operator==(const StationConfig&, const StationConfig&) = default;

  static constexpr std::string_view record_name = "struct Config";
  static auto record_fields() {
    using R = StationConfig;
    return std::tuple{json::req("devices", &R::devices), json::req("site", &R::site), json::opt("link", &R::link),
                      json::opt("transfer", &R::transfer)};
  }
};

// Reads station.json anew: the file as a generic value, its site.storage (a text, else
// "configuration has no site.storage"), every "component:" reference replaced by its path in
// the component store, then the typed record (errors without positions). Resolved component
// versions stay in ComponentsInUse even when a later step fails.
Result<StationConfig> load_station_config(const std::filesystem::path& path);
// The same steps after the file is read, on station.json's generic value (as "run" has read it
// to choose the role); the value is dropped when the record is made.
Result<StationConfig> station_config_from_document(json::Json doc);

}  // namespace tarvek::station
