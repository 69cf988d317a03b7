// What the node publishes about itself: its state document, every recorded event, and the
// news of its hub link.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "src/node/node_role.hpp"
#include "tarvek-station/src/station/journal/journal.hpp"

namespace tarvek::agent {

// The node's status with {"agent": {"role", "version"}} and "link" (whether the link is up).
json::Json build_node_snapshot(const NodeHandle& handle);

// Queues a snapshot for the state topic; dropped when nothing receives any more.
void publish_state(const NodeHandle& handle);

// The status thread: publishes a snapshot after every interval, forever.
[[noreturn]] void run_status_pump(NodeHandle handle, std::chrono::milliseconds interval);

// The link hook: stores whether the link is up, records "link_connected" {"host"} or
// "link_lost" {"error"} (null for an absent text), and publishes the state.
void on_node_link_change(const NodeHandle& handle, bool up, const std::optional<std::string>& text);

// The journal's listener: every recorded event goes to the hub's event topic.
station::EventListener forward_event(OutboundSender outbound);

}  // namespace tarvek::agent
