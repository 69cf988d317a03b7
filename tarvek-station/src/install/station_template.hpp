// The starting station.json that setup writes when the install root has none: site, identity,
// storage and hub filled in, no devices.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tarvek::station {

// The link's port on the hub.
inline constexpr std::uint16_t HUB_LINK_PORT = 14568;

// The template for the install root, site id and identity.json path, for the hub at `origin`
// ("https://HOST" or "https://HOST:PORT", trailing "/" allowed): link.host is HOST, relay_url
// the origin followed by "/". The result reads as a station configuration record.
// Errors: "template site", "origin must be https://HOST", a path that is not Unicode text, or
// the record reader's error.
Result<json::Json> build_station_template(const std::filesystem::path& root, std::string_view site_id,
                                          const std::filesystem::path& identity_json, std::string_view origin);

// The built-in complete example the template starts from.
std::string_view station_example_text();

}  // namespace tarvek::station
