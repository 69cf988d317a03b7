// The node's own ops, run on a command thread: "stop", "stack.run", "stack.list",
// "stack.cancel" and "stack.compose". Two of them queue a stacking job; "stack.run" first asks
// the hub which frames of the project were uploaded.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "src/node/node_context.hpp"
#include "src/node/refusal.hpp"
#include "tarvek-link/src/wire/records.hpp"
#include "tarvek-station/src/config/node_config.hpp"

namespace tarvek::node {

inline constexpr const char* RAW_FETCH_PATH = "/api/v1/stations/raw/fetch";
inline constexpr std::uint64_t DEFAULT_LIST_LIMIT = 30;

// Runs one op (matched byte for byte). A refusal on the merits of the request is a
// NodeRefusal; anything else that goes wrong is a failure.
OpResult<json::Json> handle_node_command(JobRunner& runner, const link::Command& command);

// The frames the hub lists as uploaded for a project of a site: the "frames" array of a 200
// answer ([] when it has none); any other status is an error.
Result<json::Json> fetch_originals(const station::NodeConfig& config, const std::string& site,
                                   const std::string& project);

// Frames that are objects with "type" exactly "LIGHT".
std::uint64_t count_lights(const json::Json& frames);
// The "bytes" of every frame that has a non-negative integer there.
std::uint64_t sum_frame_bytes(const json::Json& frames);
// An object whose "exclude" and "references" are arrays of portable file names.
bool is_valid_plan(const json::Json& plan);
// The portable file name characters only, A-Z, a-z, 0-9, "-", "_" and "." (the empty text too):
// a name that stays itself when trimmed and sanitised.
bool is_portable_file_name(std::string_view name);

}  // namespace tarvek::node
