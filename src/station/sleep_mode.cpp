/*
 * Runs the agent's turn-by-turn loop while no capture program is running, and decides when that
 * state begins and ends. run_sleep_mode looks for a stop, publishes state when due, gives the
 * files supervisor its turn and then waits for one hub command. handle_command either settles that
 * command here or puts it in the shared wake queue, which ends the loop. Replies pass through the
 * journal's ledger before they go out, and sleep_until_woken turns the loop's result into the
 * caller's `asleep` flag.
 */
#include "src/station/sleep_mode.hpp"

#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "common/clock.hpp"
#include "src/agent/command_gate.hpp"
#include "src/station/capture_messages.hpp"
#include "src/station/program_choice.hpp"
#include "src/station/protocol.hpp"
#include "src/station/snapshots.hpp"
#include "src/station/supervise.hpp"

namespace tarvek::station {

namespace {

using Clock = std::chrono::steady_clock;

json::Json asleep_snapshot(SleepInputs& in) {
  AsleepInputs a;
  a.agent_program = in.agent_program;
  a.station_dir = in.station_dir;
  a.default_capture_program = in.default_capture_program;
  a.restarts = in.restarts;
  a.asleep_since = in.asleep_since;
  a.now_unix = unix_seconds_now();
  return build_asleep_snapshot(in.state, in.journal, a);
}

// The switch check comes first, so the snapshot reads the program choice and the journal's last
// number after any event the check records.
void periodic_duties(SleepInputs& in) {
  if (auto check = check_switch_deadline(in.station_dir, unix_seconds_now()); check.event) {
    record_event(in.journal, std::nullopt, std::move(check.event->kind), std::move(check.event->detail));
  }
  in.outbound.send(agent::Outbound::state(asleep_snapshot(in)));
}

// Expects "station.state" or "stop" only, as handle_command ensures: any other op that got here
// would stop the axes.
link::Reply answer_asleep(SleepInputs& in, const link::Command& command) {
  link::Reply reply;
  reply.id = command.id;
  if (command.op == "station.state") {
    reply.status = link::Status::Done;
    reply.result = asleep_snapshot(in);
    return reply;
  }
  PendingEvent axes = in.stop_axes("stop_while_asleep");
  const bool stopped = axes.kind == "axes_stopped";
  std::optional<std::string> error;
  // The error is copied out before the detail is moved into the journal below. Without a text
  // "error" the reply is still Failed, with no error text.
  if (!stopped) {
    if (const json::Json* e = find_member(axes.detail, "error"); e && e->is_string()) error = e->get<std::string>();
  }
  record_event(in.journal, command.id, std::move(axes.kind), std::move(axes.detail));
  if (stopped) {
    reply.status = link::Status::Done;
    reply.result = asleep_stop_result();
  } else {
    reply.status = link::Status::Failed;
    reply.error = std::move(error);
  }
  return reply;
}

// What one command does while asleep; true when it wakes the capture program.
bool handle_command(SleepInputs& in, link::Command command) {
  // A reply from the gate settles the command before it can wake the capture program.
  if (auto gate = agent::check_command(in.journal, command, agent::STATION_GATE)) {
    send_reply(in.outbound, command, std::move(gate->reply));
    return false;
  }
  if (command.op != "station.state" && command.op != "stop") {
    // Checked against the ledger by the run that takes it.
    in.wake_queue.push_back(std::move(command));
    return true;
  }
  // Only a New command goes on. Any other verdict is answered with the gate's reply, so the axes
  // are not stopped for it.
  if (auto gate = agent::enter_ledger(in.journal, command); gate.verdict != agent::GateVerdict::New) {
    send_reply(in.outbound, command, std::move(gate.reply));
    return false;
  }
  link::Reply reply = answer_asleep(in, command);
  // The outcome is stored before the reply is sent. When storing fails, that becomes an event and
  // the hub still gets its answer.
  if (auto stored = finish_command(in.journal, reply); !stored) {
    record_event(in.journal, command.id, "ledger_write_failed", {{"error", error_chain_text(stored.error())}});
  }
  send_reply(in.outbound, command, reply.status, std::move(reply.result), std::move(reply.error));
  return false;
}

}  // namespace

json::Json asleep_stop_result() {
  return {{"asleep", true}, {"axes_stopped_by_agent", true}, {"cancelled", json::Json::array()}};
}

bool idle_long_enough(const LoopState& state, std::optional<std::chrono::milliseconds> idle_sleep_after) {
  if (!state.runs_files_program || !state.in_flight.empty() || !state.stop_deadlines.empty()) return false;
  if (!idle_sleep_after) return false;
  // Whole seconds only: 600.9 s asks for 600 s of reported idleness.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(*idle_sleep_after).count();
  // The sign is tested before the cast, which would turn a negative count into a huge one. A limit
  // of 999 ms becomes 0 s, which any count meets.
  return whole >= 0 && state.idle_seconds.load() >= static_cast<std::uint64_t>(whole);
}

bool run_end_leads_to_sleep(std::string_view reason, bool exit_success, bool keeps_journal) {
  return reason == "idle" && exit_success && keeps_journal;
}

// The idle count must go back to 0: a stale one could satisfy idle_long_enough early in the next
// run.
void enter_sleep(bool& asleep, double& asleep_since, LoopState& state, std::chrono::system_clock::time_point now) {
  asleep_since = unix_seconds(now);
  state.idle_seconds.store(0);
  state.work_busy.replace(std::nullopt);
  asleep = true;
}

SleepEnd sleep_until_woken(SleepInputs& in, bool& asleep) {
  const SleepEnd end = run_sleep_mode(in);
  // A stop asked for while the waking command came wins: the capture program is not started
  // only to be stopped again.
  if (end == SleepEnd::Woken && in.stop.requested()) return SleepEnd::StopAsked;
  if (end == SleepEnd::Woken && !in.wake_queue.empty()) {
    record_event(in.journal, std::nullopt, "capture_woken", {{"by", in.wake_queue.front().op}});
    asleep = false;
  }
  return end;
}

SleepEnd run_sleep_mode(SleepInputs& in) {
  std::optional<Clock::time_point> last_periodic;
  for (;;) {
    if (in.stop.requested()) return SleepEnd::StopAsked;

    const auto now = Clock::now();
    // Empty at first, so the first turn publishes at once. The interval is measured from the start
    // of the previous duties, and is only tested once a turn.
    if (!last_periodic || now - *last_periodic >= in.timing.periodic) {
      last_periodic = now;
      periodic_duties(in);
    }

    // Read on each turn, so a changed choice reaches the files supervisor during sleep.
    const std::filesystem::path capture_program = read_worker_choice(in.station_dir, in.default_capture_program);
    supervise_files_program(
        in.files, FilesCall{in.journal, capture_program, in.config_text, std::nullopt, in.state.uploads, in.night_log},
        Clock::now());

    // Taken after the duties, so their duration does not shorten the wait. A stop request is seen
    // only when the next turn begins.
    const auto deadline = Clock::now() + in.timing.pass;
    auto taken = in.commands.take_until(deadline);
    if (std::holds_alternative<async::Ended>(taken)) {
      // Nobody sends commands any more: sleep out the pass rather than spin.
      std::this_thread::sleep_until(deadline);
      continue;
    }
    auto* command = std::get_if<link::Command>(&taken);
    if (!command) continue;
    if (handle_command(in, std::move(*command))) return SleepEnd::Woken;
  }
}

}  // namespace tarvek::station
