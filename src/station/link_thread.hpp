// The station's link thread: the agent loop on a runtime of its own, so that the station loop
// may block freely. Commands go to the station loop on a queue; the link's ups and downs go to
// the shared LinkStatus.
#pragma once

#include <memory>
#include <string>

#include "async/blocking_queue.hpp"
#include "src/agent/agent_loop.hpp"
#include "src/station/link_status.hpp"
#include "src/agent/outbound.hpp"
#include "tarvek-link/src/wire/records.hpp"

namespace tarvek::station {

// Hub commands on their way to the station loop, which is their only receiver.
using CommandQueue = async::BlockingQueue<link::Command>;

// The station's hooks: a link change is written to `status`; a command is put on `commands`
// and dropped when the station loop no longer receives.
agent::AgentHooks station_hooks(CommandQueue::Sender commands, std::shared_ptr<LinkStatus> status);

// Runs the agent loop with the station's hooks on the calling thread under a single-threaded
// runtime. Returns at once when that runtime cannot be built (then `status` stays as it was),
// and otherwise only if something the loop cannot handle escaped it (reported with "link: ").
// Meant for a detached thread that lives until the process ends: it owns everything it uses.
void link_thread(link::LinkOptions options, std::string site_id, link::TlsClientConfigPtr tls,
                 agent::OutboundReceiver outbound, CommandQueue::Sender commands, std::shared_ptr<LinkStatus> status,
                 agent::AgentLoopTiming timing = {});

}  // namespace tarvek::station
