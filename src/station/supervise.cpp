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
#include "src/station/supervise_internal.hpp"

namespace tarvek::station {

namespace {

using Clock = std::chrono::steady_clock;

// Commands held during sleep come before the live queue, which keeps them in order of arrival.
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
  Journal* journal = s.journal_ptr();
  const bool was_in_flight = journal && s.state.in_flight.erase(command.id) > 0;
  const NotReachableAnswer answer = not_reachable_answer(journal != nullptr, was_in_flight);
  if (answer == NotReachableAnswer::None) return;
  if (answer == NotReachableAnswer::StoreAndReply) {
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

CommandRoute route_for(std::string_view op, std::optional<agent::GateVerdict> verdict, Instant now,
                       std::chrono::milliseconds stop_answer_timeout) {
  CommandRoute route;
  if (verdict && *verdict != agent::GateVerdict::New) return route;
  route.relay = true;
  route.in_flight = verdict.has_value();
  // The bookkeeping of "stop" and "station.state" holds whether or not the journal is kept.
  if (op == "stop") {
    route.stop_deadline = now + stop_answer_timeout;
  } else if (op == "station.state") {
    route.state_request = true;
  }
  return route;
}

Delivery delivery(bool sent, std::uint64_t written, std::uint64_t handed) {
  if (!sent) return Delivery::NotReachable;
  return written < handed ? Delivery::Waiting : Delivery::Written;
}

NotReachableAnswer not_reachable_answer(bool keeps_journal, bool was_in_flight) {
  if (!keeps_journal) return NotReachableAnswer::Reply;
  return was_in_flight ? NotReachableAnswer::StoreAndReply : NotReachableAnswer::None;
}

PassChoice choose_pass(Instant now, Instant last_checks, std::optional<std::size_t> burst_left, std::size_t waiting,
                       std::chrono::milliseconds pass_wait) {
  PassChoice choice{false, burst_left};
  const bool checks_due = now - last_checks >= pass_wait;
  if (checks_due && !choice.burst_left) choice.burst_left = waiting;
  if (waiting == 0 || (checks_due && *choice.burst_left == 0)) return choice;
  if (checks_due) --*choice.burst_left;
  choice.forward = true;
  return choice;
}

std::optional<std::string_view> reason_to_end(Instant now, const StopFacts& facts, std::chrono::milliseconds switch_check,
                                              const StopProbes& probes) {
  if (facts.stop_requested) return stop_reason::SERVICE_STOP;
  if (facts.restart_requested) return stop_reason::SERVICE_RESTART;
  if (std::any_of(facts.stop_deadlines.begin(), facts.stop_deadlines.end(),
                  [&](const StopDeadline& d) { return d.deadline <= now; })) {
    return stop_reason::STOP_NOT_ANSWERED;
  }
  if (now - facts.last_switch_check > switch_check && probes.switch_rolled_back()) {
    return stop_reason::SWITCH_NOT_CONFIRMED;
  }
  if (probes.ended()) return stop_reason::ENDED;
  return std::nullopt;
}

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
  std::optional<agent::GateDecision> gate;
  if (Journal* journal = s.journal_ptr()) gate = agent::gate_command(*journal, command, agent::STATION_GATE);
  const CommandRoute route = route_for(command.op, gate ? std::optional(gate->verdict) : std::nullopt, Clock::now(),
                                       s.params.stop_answer_timeout);
  if (!route.relay) {
    send_reply(s.outbound, command, std::move(gate->reply));
    return;
  }
  if (route.in_flight) s.state.in_flight[command.id] = InFlight{command.client, command.op};
  if (route.stop_deadline) s.state.stop_deadlines.push_back({command.id, *route.stop_deadline});
  if (route.state_request) s.state.state_requests.insert(command.id);
  const bool sent = run.send(command_message(command));
  // Lines waiting before this one that failed with it are answered first, in their order.
  settle_unwritten(s, run);
  switch (delivery(sent, run.input.written(), run.input.handed())) {
    case Delivery::NotReachable:
      answer_not_reachable(s, command);
      break;
    case Delivery::Waiting:
      run.unwritten.push_back({run.input.handed(), command});
      break;
    case Delivery::Written:
      break;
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
  // Commands first, but a feed that keeps the queue full cannot put the checks off for good.
  const PassChoice choice =
      choose_pass(Clock::now(), run.last_checks, run.burst_left, commands_waiting(s), s.timing.pass_wait);
  run.burst_left = choice.burst_left;
  if (choice.forward) {
    if (auto command = take_command(s)) {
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

  // After the idle rule and the link relay, the reasons to end the run.
  const StopFacts facts{s.stop.requested(), s.state.restart_requested.load(), s.state.stop_deadlines,
                        run.last_switch_check};
  const Instant now = Clock::now();
  const StopProbes probes{[&] {
                            run.last_switch_check = now;
                            auto check = check_switch_deadline(s.params.journal_dir, unix_seconds_now());
                            if (check.event) s.state.pending_events.push_back(std::move(*check.event));
                            return check.previous_chosen;
                          },
                          [&] { return run.ended(); }};
  if (auto reason = reason_to_end(now, facts, s.timing.switch_check, probes)) return std::string(*reason);
  return std::nullopt;
}

}  // namespace tarvek::station
