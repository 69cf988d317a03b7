// The station's supervisor: starts the capture program, learns from its hello whether the agent
// keeps the journal, relays hub commands and the link state to it, ends and restarts it with a
// back-off, and leaves when a stop is asked for or the capture program asks for a service
// restart.
#pragma once

#include "common/stop.hpp"
#include "src/station/link_status.hpp"
#include "src/agent/outbound.hpp"
#include "src/station/restart_wait.hpp"
#include "src/station/supervisor_params.hpp"
#include "src/station/timing.hpp"

namespace tarvek::station {

// Runs until a stop is asked for; true when the capture program asked for a service restart.
bool station_loop(const SupervisorParams& params, CommandReceiver& commands, LinkStatus& link_status,
                  agent::OutboundSender outbound, StopFlag stop, StopReporter reporter,
                  const SupervisorTiming& timing = {});

}  // namespace tarvek::station
