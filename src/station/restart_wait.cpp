/*
 * Computes the back-off between starts of the capture program and keeps replying to hub commands
 * while that back-off runs. The wait loop takes one command at a time from the queue and picks the
 * answer by its op. A stop is answered from an event the caller passes in, so no axes are touched
 * here and the same event answers each stop of one wait.
 */
#include "src/station/restart_wait.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <thread>

#include "src/station/capture_messages.hpp"
#include "src/station/protocol.hpp"
#include "src/station/snapshots.hpp"

namespace tarvek::station {

std::uint32_t next_restart_delay(std::uint32_t previous) {
  if (previous < 3) return 5;
  // Capping before doubling keeps the result within 60 and rules out overflow: 20 gives 40, while
  // 40 is cut to 30 and gives 60.
  return 2 * std::min<std::uint32_t>(previous, 30);
}

void answer_stop_from_axes_event(const agent::OutboundSender& outbound, const link::Command& command,
                                 const PendingEvent& axes_event) {
  if (axes_event.kind == "axes_stopped") {
    send_reply(outbound, command, link::Status::Done,
               json::Json{{"cancelled", json::Json::array()}, {"axes_stopped_by_agent", true}}, std::nullopt);
    return;
  }
  // The stop made at the end of the run failed: say so rather than claim the axes are still.
  std::optional<std::string> error;
  if (const json::Json* e = find_member(axes_event.detail, "error"); e && e->is_string()) {
    error = e->get<std::string>();
  }
  send_reply(outbound, command, link::Status::Failed, nullptr, std::move(error));
}

void wait_serving_commands(CommandReceiver& commands, const agent::OutboundSender& outbound, Journal* journal,
                           const PendingEvent& last_axes_event, Instant deadline) {
  for (;;) {
    const Instant now = std::chrono::steady_clock::now();
    // With a zero delay the deadline has already passed; the extra millisecond still gives a
    // waiting command a chance to be answered.
    const Instant until = std::max(deadline, now + std::chrono::milliseconds(1));
    auto taken = commands.take_until(until);
    if (std::holds_alternative<async::Ended>(taken)) {
      // Nobody can send again: sleep out the wait instead of asking an empty queue in a loop.
      std::this_thread::sleep_until(until);
      return;
    }
    auto* command = std::get_if<link::Command>(&taken);
    if (!command) {
      // No command arrived, so the clock is read again: the wait ends only if the real deadline
      // has passed.
      if (std::chrono::steady_clock::now() >= deadline) return;
      continue;
    }
    if (command->op == "station.events" && journal) {
      answer_station_events(outbound, *journal, *command);
    } else if (command->op == "stop") {
      answer_stop_from_axes_event(outbound, *command, last_axes_event);
    } else {
      send_reply(outbound, *command, link::Status::Failed, nullptr, std::string(RESTARTING_TEXT));
    }
  }
}

}  // namespace tarvek::station
