#include "src/station/end_run.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "src/station/capture_messages.hpp"
#include "src/station/sleep_mode.hpp"
#include "src/station/stop_axes.hpp"

namespace tarvek::station {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

void handle(Supervisor& s, Run& run, const json::Json& message) {
  handle_capture_message(message, s.state, s.journal_ptr(), s.outbound, run.info);
}

// The input of a program asked to end: what still waits for room goes on, and the input closes
// behind it, or once its write has failed.
void finish_input(Supervisor& s, Run& run) {
  if (!run.worker.stdin.is_open()) return;
  push_input(s, run);
  if (!run.input.waiting()) close_input(s, run);
}

// Takes messages, each waited for up to `wait`, until one such wait passes without one or
// `until` has come, however fast they come. Returns false once the output has ended. Meanwhile
// the input of a program asked to end is finished.
bool take_messages(Supervisor& s, Run& run, milliseconds wait, Instant until) {
  Instant quiet_until = std::min(until, Clock::now() + wait);
  for (;;) {
    finish_input(s, run);
    const Instant now = Clock::now();
    if (now >= until) return true;
    const Instant slice = run.input.waiting() ? std::min(quiet_until, now + s.timing.input_retry) : quiet_until;
    auto taken = run.worker.stdout_values.take_until(slice);
    if (auto* value = std::get_if<json::Json>(&taken)) {
      handle(s, run, *value);
      quiet_until = std::min(until, Clock::now() + wait);
      continue;
    }
    if (std::holds_alternative<async::Ended>(taken)) return false;
    if (Clock::now() >= quiet_until) return true;
  }
}

// The input is closed, as the request to end, once the messages already handed over have gone
// (they were forwarded before the stop; a program that does not read them fails their write
// at its bound, and the grace bounds it all).
void graceful_stop(Supervisor& s, Run& run, bool report) {
  const Instant deadline = Clock::now() + s.params.stop_grace;
  for (;;) {
    finish_input(s, run);
    if (run.ended()) break;
    const Instant now = Clock::now();
    if (now >= deadline) break;
    // An idle stop that a service stop overtakes is the service stop's now: the manager hears of it.
    if ((report || s.stop.requested()) && s.reporter) {
      s.reporter(std::chrono::ceil<milliseconds>(deadline - now) + STOP_HINT_MARGIN);
    }
    if (!take_messages(s, run, s.timing.stop_round, deadline)) {
      // Nothing more can be read: the round is spent waiting for the exit instead.
      (void)run.worker.process.wait_for(
          std::min(run.input.waiting() ? s.timing.input_retry : s.timing.stop_round,
                   std::chrono::ceil<milliseconds>(deadline - Clock::now())));
    }
  }
  close_input(s, run);
  worker::stop_worker(run.worker, milliseconds(0), s.timing.worker);
}

link::Reply settle_reply(const std::string& id, const InFlight& command, const PendingEvent& axes) {
  link::Reply reply;
  reply.id = id;
  // A "stop" counts as done when the agent stopped the axes itself, since its purpose was reached
  // without the program. Everything else is interrupted.
  if (command.op == "stop" && axes.kind == "axes_stopped") {
    reply.status = link::Status::Done;
    reply.result = json::Json{{"cancelled", json::Json::array()}, {"axes_stopped_by_agent", true}};
  } else {
    reply.status = link::Status::Interrupted;
    reply.error = std::string(RUN_ENDED_TEXT);
  }
  return reply;
}

AfterRun decide(const std::string& reason, bool exit_success, bool keeps_journal) {
  // Tested first, so a run ended for the service neither sleeps nor restarts, whatever its exit
  // was.
  if (reason.starts_with("service")) return AfterRun::Leave;
  // An idle program that failed on its way out is restarted like any other that ended.
  if (run_end_leads_to_sleep(reason, exit_success, keeps_journal)) return AfterRun::Sleep;
  return AfterRun::Restart;
}

}  // namespace

RunEnd end_run(Supervisor& s, Run run, const std::string& reason) {
  if (reason == stop_reason::IDLE) {
    graceful_stop(s, run, false);
  } else if (reason == stop_reason::SERVICE_STOP || reason == stop_reason::SERVICE_RESTART) {
    graceful_stop(s, run, true);
  } else {
    // Outside a graceful stop, whatever still waits for room in the program's input never
    // reaches it: those commands failed to be written, and are answered so before the end
    // settles the rest.
    close_input(s, run);
    if (reason == stop_reason::STOP_NOT_ANSWERED) {
      worker::stop_worker(run.worker, milliseconds(0), s.timing.worker);
    } else if (reason == stop_reason::SWITCH_NOT_CONFIRMED) {
      worker::stop_worker(run.worker, s.timing.switch_grace, s.timing.worker);
    }
  }

  // Bounded too: whatever else still holds the output open cannot keep the end from coming.
  (void)take_messages(s, run, s.timing.drain_wait, Clock::now() + s.timing.drain_limit);

  RunEnd end;
  end.length = std::max(Clock::duration::zero(), Clock::now() - run.started);
  end.seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(end.length).count());
  const std::string program = path_text(run.info.worker);
  end.exit = worker::wait_worker(std::move(run.worker), s.timing.worker);

  s.last_axes_event = stop_axes_event(s.params.stop_axes, reason);

  if (Journal* journal = s.journal_ptr()) {
    auto in_flight = std::exchange(s.state.in_flight, {});
    for (const auto& [id, command] : in_flight) {
      link::Reply reply = settle_reply(id, command, s.last_axes_event);
      (void)finish_command(*journal, reply);
      record_event(*journal, id, "interrupted", json::Json{{"why", reason}});
      if (command.client) s.outbound.send(agent::Outbound::reply(*command.client, reply.to_generic()));
    }
  }

  json::Json ended = json::Json::object();
  ended["at"] = unix_seconds_now();
  ended["why"] = reason;
  ended["program"] = program;
  ended["status"] = end.exit.status;
  ended["success"] = end.exit.success;
  ended["error"] = end.exit.error;
  ended["seconds"] = end.seconds;
  s.state.pending_events.push_back({"worker_ended", std::move(ended)});
  s.state.pending_events.push_back(s.last_axes_event);
  flush_pending_events(s.journal_ptr(), s.state.pending_events);

  s.state.in_flight.clear();
  s.state.state_requests.clear();
  s.state.stop_deadlines.clear();

  end.next = decide(reason, end.exit.success, s.journal.has_value());
  return end;
}

}  // namespace tarvek::station
