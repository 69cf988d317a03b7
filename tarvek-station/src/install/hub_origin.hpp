// The hub origin setup is given: "https://" and a host (with an optional ":port").
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvek::station {

// The origin without its trailing "/" characters; what remains must be "https://" followed by
// at least one character and no further "/". Error: "origin must be https://HOST".
Result<std::string> normalize_origin(std::string_view origin);

// The host of a normalized origin: the part after "https://" without a ":port".
std::string origin_host(std::string_view normalized_origin);

}  // namespace tarvek::station
