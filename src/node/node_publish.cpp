/*
 * Builds the state document from the job runner and the shared context, and queues it for the hub
 * both on a timer and on link changes. Journal events take the same outbound queue.
 */
#include "src/node/node_publish.hpp"

#include <thread>
#include <utility>

#include "src/agent/version.hpp"
#include "src/node/node_status.hpp"

namespace tarvek::agent {

json::Json build_node_snapshot(const NodeHandle& handle) {
  json::Json doc = node::build_node_status(*handle.runner);
  doc["agent"] = {{"version", agent::VERSION}, {"role", handle.context->config.role}};
  doc["link"] = handle.context->link_up.load();
  return doc;
}

void publish_state(const NodeHandle& handle) { (void)handle.outbound.send(Outbound::state(build_node_snapshot(handle))); }

void run_status_pump(NodeHandle handle, std::chrono::milliseconds interval) {
  for (;;) {
    // Sleeping first means the first timed snapshot comes one full interval after the thread
    // starts.
    std::this_thread::sleep_for(interval);
    publish_state(handle);
  }
}

void on_node_link_change(const NodeHandle& handle, bool up, const std::optional<std::string>& text) {
  // Stored before the publish below, since the snapshot reads this flag for its "link" value.
  handle.context->link_up.store(up);
  const json::Json said = text ? json::Json(*text) : json::Json(nullptr);
  if (up) {
    node::record_node_event(*handle.context, std::nullopt, "link_connected", {{"host", said}});
  } else {
    node::record_node_event(*handle.context, std::nullopt, "link_lost", {{"error", said}});
  }
  publish_state(handle);
}

// The listener owns its sender, so it can outlive the caller's.
station::EventListener forward_event(OutboundSender outbound) {
  return [outbound = std::move(outbound)](const link::Event& event) {
    (void)outbound.send(Outbound::event(event.to_generic()));
  };
}

}  // namespace tarvek::agent
