// The node role: what "run" starts for a node configuration. It builds the role's shared
// state, opens the journal, records that the node started, starts the job loop and the status
// thread, and runs the hub link loop on the calling thread until the process ends.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "src/agent/outbound.hpp"
#include "src/node/node_context.hpp"
#include "tarvek-link/src/client/link_client.hpp"
#include "tarvek-link/src/pfx/tls_config.hpp"

namespace tarvek::agent {

// What every thread of the role holds: the shared context, the job runner and a way to the
// hub. Copies share all three; they live until the process ends.
struct NodeHandle {
  std::shared_ptr<node::NodeContext> context;
  std::shared_ptr<node::JobRunner> runner;
  OutboundSender outbound;
};

// The role once it has started up, before any of its threads runs.
struct NodeStartup {
  NodeHandle handle;
  OutboundReceiver receiver;
  link::TlsClientConfigPtr tls;
  link::LinkOptions options;
};

// The start-up up to its threads: reads the configuration text, refuses a site that is no site
// id, opens the journal "node" in the data folder with the event forwarder as its listener,
// loads the identity and the link's TLS settings, and records "started". A failure before the
// identity and TLS settings are ready records nothing.
Result<NodeStartup> start_node(const std::string& config_path, std::string_view text);

}  // namespace tarvek::agent
