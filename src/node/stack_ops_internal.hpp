// The checks of "stack.run" and its choice of kind, apart from the fetch of the frame list: the
// op reads the request, asks the hub for the list, and queues what these give back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "src/node/refusal.hpp"
#include "src/node/stack_ops.hpp"

namespace tarvek::node {

// What "stack.run" asks for.
struct StackRunRequest {
  std::string site;
  std::string project;
  json::Json plan;                  // null when not given
  std::optional<std::string> kind;  // when given as a text
};
// Reads the args with the checks that need no request to the hub, so a request that cannot be
// run makes none. `own_site` is the node's own, never a station to stack for.
OpResult<StackRunRequest> read_stack_run(const json::Json& args, const std::string& own_site);

struct StackChoice {
  std::string kind;          // "lights" or "masters"
  std::uint64_t frames = 0;  // the listed frames of that kind
};
// The kind to stack, from the one asked for or else from the frames the hub listed, and the
// checks that need the list.
OpResult<StackChoice> choose_stack_kind(const StackRunRequest& request, const json::Json& frames);

}  // namespace tarvek::node
