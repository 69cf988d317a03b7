// The node's requests to the hub's HTTPS interface.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "tarvek-station/src/config/node_config.hpp"

namespace tarvek::node {

struct HubReply {
  std::uint16_t status = 0;
  json::Json answer;  // null when the body is not JSON
};

inline constexpr std::uint64_t HUB_ANSWER_LIMIT = 16 * 1024 * 1024;

// POSTs the body as compact JSON to https://{host}{path}, presenting the site's identity (read
// afresh for every request). Any status is returned; the caller judges it.
Result<HubReply> post_json(const station::NodeConfig& config, const std::string& path, const json::Json& body);

}  // namespace tarvek::node
