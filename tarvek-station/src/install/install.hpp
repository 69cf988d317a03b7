// The installer's entry: prepares this machine as a station.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tarvek::station {

// The JSON object install_station returns; "site" holds the site id.
using SetupSummary = json::Json;

Result<SetupSummary> install_station(const std::filesystem::path& root, const std::string& hub_origin);

}  // namespace tarvek::station
