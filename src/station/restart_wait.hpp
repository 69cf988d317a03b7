// The wait before the capture program is started again, and the back-off that sets its length.
// Hub commands are answered meanwhile, so the hub is never left without a reply while the
// capture program is down.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "async/blocking_queue.hpp"
#include "src/agent/outbound.hpp"
#include "src/station/loop_state.hpp"
#include "tarvek-link/src/wire/records.hpp"
#include "tarvek-station/src/station/journal/journal.hpp"

namespace tarvek::station {

using CommandReceiver = async::BlockingQueue<link::Command>::Receiver;

// The answer to everything the agent cannot answer while the capture program restarts.
inline constexpr std::string_view RESTARTING_TEXT = "拍摄程序正在重启，请稍后重试 (capture program restarting)";

// The next back-off, in whole seconds, from the one before: 5 after a short one (below 3),
// else twice the one before, at most 60. From 0: 5, 10, 20, 40, 60, 60, ...
std::uint32_t next_restart_delay(std::uint32_t previous);

// Answers hub commands until `deadline`: "station.events" from the journal when there is one,
// "stop" from the last axes event of the loop, anything else "failed" with RESTARTING_TEXT.
// Nothing is checked, recorded or forwarded. Waits at least 1 ms; a command queue that has
// ended is slept out to the deadline.
void wait_serving_commands(CommandReceiver& commands, const agent::OutboundSender& outbound, Journal* journal,
                           const PendingEvent& last_axes_event, Instant deadline);

// The reply to a hub "stop" that the agent answers from an axes stop already made: "done" with
// "axes_stopped_by_agent" when that stop succeeded, else "failed" with its error.
void answer_stop_from_axes_event(const agent::OutboundSender& outbound, const link::Command& command,
                                 const PendingEvent& axes_event);

}  // namespace tarvek::station
