#include "src/station/supervise.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/clock.hpp"
#include "src/agent/command_gate.hpp"
#include "src/station/program_choice.hpp"
#include "src/station/sleep_mode.hpp"
#include "src/station/snapshots.hpp"
#include "src/station/stop_axes.hpp"

namespace tarvek::station {

namespace {

using Clock = std::chrono::steady_clock;

std::optional<link::Command> take_command(Supervisor& s) {
  if (!s.wake_queue.empty()) {
    link::Command c = std::move(s.wake_queue.front());
    s.wake_queue.pop_front();
    return c;
  }
  return s.commands.try_value();
}

std::size_t commands_waiting(Supervisor& s) { return s.wake_queue.size() + s.commands.size(); }
bool command_waiting(Supervisor& s) { return commands_waiting(s) > 0; }

void handle(Supervisor& s, Run& run, const json::Json& message) {
  handle_capture_message(message, s.state, s.journal_ptr(), s.outbound, run.info);
}

// The answer to a command whose line could not be written. While the agent keeps the journal it
// is given only to a command still in flight, so that none is answered twice.
void answer_not_reachable(Supervisor& s, const link::Command& command) {
  if (Journal* journal = s.journal_ptr()) {
    if (s.state.in_flight.erase(command.id) == 0) return;
    link::Reply reply;
    reply.id = command.id;
    reply.status = link::Status::Failed;
    reply.error = std::string(NOT_REACHABLE_TEXT);
    (void)finish_command(*journal, reply);
  }
  send_reply(s.outbound, command, link::Status::Failed, nullptr, std::string(NOT_REACHABLE_TEXT));
}

// Commands whose lines have reached the program are done with; once the input has closed, the
// rest are answered.
void settle_unwritten(Supervisor& s, Run& run) {
  while (!run.unwritten.empty() && run.unwritten.front().end <= run.input.written()) run.unwritten.pop_front();
  if (run.unwritten.empty() || run.worker.stdin.is_open()) return;
  for (const Unwritten& u : std::exchange(run.unwritten, {})) answer_not_reachable(s, u.command);
}

}  // namespace

Supervisor::Supervisor(const SupervisorParams& p, const SupervisorTiming& t, CommandReceiver& c,
                       LinkStatus& l, agent::OutboundSender o, StopFlag f, StopReporter r)
    : params(p), timing(t), commands(c), link_status(l), outbound(std::move(o)), stop(std::move(f)),
      reporter(std::move(r)) {
  commands.notify_also(wakeup);
}

void Supervisor::stop_axes(const std::string& why) {
  last_axes_event = stop_axes_event(params.stop_axes, why);
  state.pending_events.push_back(last_axes_event);
}

bool Run::send(const json::Json& message) {
  WorkerInput in(worker.stdin, input);
  return send_message(in, message);
}

void push_input(Supervisor& s, Run& run) {
  if (!run.input.waiting() && run.unwritten.empty()) return;
  (void)run.input.flush(run.worker.stdin);
  settle_unwritten(s, run);
}

void close_input(Supervisor& s, Run& run) {
  run.input.close(run.worker.stdin);
  settle_unwritten(s, run);
}

bool Run::ended() {
  auto status = worker.process.try_wait();
  return !status || status->has_value();
}

void route_command(Supervisor& s, Run& run, const link::Command& command) {
  Journal* journal = s.journal_ptr();
  if (journal) {
    agent::GateDecision gate = agent::gate_command(*journal, command, agent::STATION_GATE);
    if (gate.verdict != agent::GateVerdict::New) {
      send_reply(s.outbound, command, std::move(gate.reply));
      return;
    }
    s.state.in_flight[command.id] = InFlight{command.client, command.op};
  }
  if (command.op == "stop") {
    s.state.stop_deadlines.push_back({command.id, Clock::now() + s.params.stop_answer_timeout});
  } else if (command.op == "station.state") {
    s.state.state_requests.insert(command.id);
  }
  const bool sent = run.send(command_message(command));
  // Lines waiting before this one that failed with it are answered first, in their order.
  settle_unwritten(s, run);
  if (!sent) {
    answer_not_reachable(s, command);
  } else if (run.input.written() < run.input.handed()) {
    run.unwritten.push_back({run.input.handed(), command});
  }
}

Awaited await_capture_message(Supervisor& s, Run& run, Instant deadline) {
  bool exit_watched = false;
  for (;;) {
    push_input(s, run);
    const std::uint64_t seen = s.wakeup->generation();
    auto taken = run.worker.stdout_values.try_take();
    if (auto* value = std::get_if<json::Json>(&taken)) {
      handle(s, run, *value);
      return Awaited::Value;
    }
    if (command_waiting(s)) return Awaited::Command;
    if (Clock::now() >= deadline) return Awaited::Nothing;
    if (std::holds_alternative<async::Ended>(taken) && !exit_watched) {
      // The output ends a moment before the program does: look for the exit briefly, so that a
      // crash is seen at once, then sleep out the rest (nothing more can come from it).
      exit_watched = true;
      auto ended = run.worker.process.wait_for(
          std::min(s.timing.exit_watch,
                   std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now())));
      if (!ended || *ended) return Awaited::Nothing;
      continue;
    }
    // While bytes wait for room in the program's input, the wait looks for room now and then.
    s.wakeup->wait_until(seen, run.input.waiting() ? std::min(deadline, Clock::now() + s.timing.input_retry) : deadline);
  }
}

std::optional<std::string> run_pass(Supervisor& s, Run& run) {
  push_input(s, run);
  // A burst of commands goes first, but only what was queued when the checks fell due: a feed
  // that keeps the queue full cannot put them (a stop among them) off for good.
  const bool checks_due = Clock::now() - run.last_checks >= s.timing.pass_wait;
  if (checks_due && !run.burst_left) run.burst_left = commands_waiting(s);
  if (!checks_due || *run.burst_left > 0) {
    if (auto command = take_command(s)) {
      if (checks_due) --*run.burst_left;
      s.state.idle_seconds.store(0);
      route_command(s, run, *command);
      return std::nullopt;
    }
  }
  // A command that arrives while waiting ends the wait, not the pass: the checks below run
  // first, and the next pass takes it.
  (void)await_capture_message(s, run, Clock::now() + s.timing.pass_wait);
  run.last_checks = Clock::now();
  run.burst_left.reset();

  if (auto chosen = s.state.pending_files_program.take()) s.files.program = std::move(*chosen);
  if (s.state.runs_files_program && s.journal) {
    supervise_files_program(s.files,
                            FilesCall{*s.journal, run.info.worker, s.config_text, s.state.work_busy.copy(),
                                      s.state.uploads, s.params.night_log},
                            Clock::now());
  }
  if (idle_long_enough(s.state, s.params.idle_sleep_after)) return std::string(stop_reason::IDLE);

  json::Json link = s.link_status.copy();
  if (link != run.link_sent) {
    (void)run.send(link_message(link));
    settle_unwritten(s, run);
    run.link_sent = std::move(link);
  }

  if (s.stop.requested()) return std::string(stop_reason::SERVICE_STOP);
  if (s.state.restart_requested.load()) return std::string(stop_reason::SERVICE_RESTART);
  const Instant now = Clock::now();
  if (std::any_of(s.state.stop_deadlines.begin(), s.state.stop_deadlines.end(),
                  [&](const StopDeadline& d) { return d.deadline <= now; })) {
    return std::string(stop_reason::STOP_NOT_ANSWERED);
  }
  if (now - run.last_switch_check > s.timing.switch_check) {
    run.last_switch_check = now;
    auto check = check_switch_deadline(s.params.journal_dir, unix_seconds_now());
    if (check.event) s.state.pending_events.push_back(std::move(*check.event));
    if (check.previous_chosen) return std::string(stop_reason::SWITCH_NOT_CONFIRMED);
  }
  if (run.ended()) return std::string(stop_reason::ENDED);
  return std::nullopt;
}

}  // namespace tarvek::station
