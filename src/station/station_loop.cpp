#include "src/station/station_loop.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "platform/console.hpp"
#include "platform/process.hpp"
#include "src/station/capture_messages.hpp"
#include "src/station/end_run.hpp"
#include "src/station/program_choice.hpp"
#include "src/station/protocol.hpp"
#include "src/station/sleep_mode.hpp"
#include "src/station/stop_axes.hpp"
#include "src/station/supervise.hpp"

namespace tarvek::station {

namespace {

using Clock = std::chrono::steady_clock;

// What is printed may hold outside text (a program path the capture program chose): escaped, so
// that a diagnostic stays one line.
void print_line(const std::string& text) { platform::write_stderr("agent: " + quoted_input(text) + "\n"); }

// Must run before anything is spawned: start_run hands the same worker.pid to spawn_worker, so a
// later call could find the new process there instead of an old one.
void end_orphans(Supervisor& s) {
  if (auto pid = worker::kill_stale_worker(s.params.journal_dir / "worker.pid")) {
    s.state.pending_events.push_back({"worker_orphan_ended", json::Json{{"pid", *pid}}});
  }
  if (auto pid = worker::kill_stale_worker(s.params.journal_dir / "files.pid")) {
    s.state.pending_events.push_back({"files_orphan_ended", json::Json{{"pid", *pid}}});
  }
}

void wait_before_restart(Supervisor& s, std::uint32_t delay_seconds, Journal* journal) {
  // The delay counts units of backoff_second, so a timing with a shorter unit shortens every
  // back-off in proportion.
  wait_serving_commands(s.commands, s.outbound, journal, s.last_axes_event,
                        Clock::now() + delay_seconds * s.timing.backoff_second);
}

void back_off(Supervisor& s, Journal* journal) {
  // Stored before waiting, so failed starts in a row keep lengthening the wait; a run that lasts
  // at least long_run sets it back to 0 in station_loop.
  s.restart_delay = next_restart_delay(s.restart_delay);
  wait_before_restart(s, s.restart_delay, journal);
}

// What the wait for the first value of a run found.
struct FirstValue {
  std::optional<json::Json> value;  // none when the output ended or the hello time passed first
  bool stop_asked = false;          // the wait was cut short by a stop request
};

// The first value of the run, awaited for the hello time; a stop request ends the wait within
// a pass wait.
FirstValue first_value(Supervisor& s, Run& run) {
  const Instant deadline = Clock::now() + s.timing.hello_wait;
  for (;;) {
    if (s.stop.requested()) return {std::nullopt, true};
    const Instant now = Clock::now();
    if (now >= deadline) return {};
    auto taken = run.worker.stdout_values.take_until(std::min(deadline, now + s.timing.pass_wait));
    if (auto* value = std::get_if<json::Json>(&taken)) return {std::move(*value), false};
    if (std::holds_alternative<async::Ended>(taken)) return {};
  }
}

// Starts the capture program and takes its hello. None when this cycle is over without a run
// (the start failed, or the journal handed over could not be opened).
std::optional<Run> start_run(Supervisor& s, std::optional<json::Json>& held) {
  const std::filesystem::path program = read_worker_choice(s.params.journal_dir, s.params.default_capture_program);
  const Instant started = Clock::now();
  auto spawned = worker::spawn_worker(program, capture_arguments(s.config_text, s.agent_program), false,
                                      s.params.journal_dir / "worker.pid");
  if (!spawned) {
    const std::string error = error_chain_text(spawned.error());
    print_line(error);
    s.state.pending_events.push_back(
        {"worker_start_failed", json::Json{{"program", path_text(program)}, {"error", error}}});
    flush_pending_events(s.journal_ptr(), s.state.pending_events);
    back_off(s, s.journal_ptr());
    return std::nullopt;
  }

  Run run;
  run.worker = std::move(*spawned);
  run.worker.stdout_values.notify_also(s.wakeup);
  run.started = started;
  run.input = worker::InputQueue(s.timing.worker.input_write);
  run.info = CaptureRun{s.params.journal_dir, s.agent_program, program, run.worker.process.pid(), s.restarts};

  FirstValue first_taken = first_value(s, run);
  // A hello wait a stop cut short says nothing of the journal: it stays as the last hello left
  // it, and the first pass ends the run.
  if (first_taken.stop_asked) return run;
  std::optional<json::Json> first = std::move(first_taken.value);
  const Hello hello = read_hello(first);
  if (hello.keeps_journal) {
    if (!s.journal) {
      auto opened = open_journal(s.params.journal_dir, event_forwarder(s.outbound));
      if (!opened) {
        s.state.pending_events.push_back({"journal_unavailable", json::Json{{"error", error_chain_text(opened.error())}}});
        worker::stop_worker(run.worker, std::chrono::milliseconds(0), s.timing.worker);
        (void)worker::wait_worker(std::move(run.worker), s.timing.worker);
        s.stop_axes("journal_unavailable");
        back_off(s, nullptr);
        return std::nullopt;
      }
      s.journal.emplace(std::move(*opened));
    }
    s.state.runs_files_program = hello.runs_files_program;
  } else {
    s.journal.reset();
    s.state.runs_files_program = false;
  }
  if (!hello.consumed) held = std::move(first);
  return run;
}

// The first messages of a run: the link state, then the events made since the last one.
void greet(Supervisor& s, Run& run) {
  // The status is copied once and the copy is both kept and sent, so link_sent matches what this
  // run was told.
  run.link_sent = s.link_status.copy();
  (void)run.send(link_message(run.link_sent));
  if (s.journal) {
    flush_pending_events(s.journal_ptr(), s.state.pending_events);
    return;
  }
  // The capture program keeps the journal: the events are its now, or lost with its input.
  for (const auto& e : s.state.pending_events) (void)run.send(event_message(e.kind, e.detail));
  s.state.pending_events.clear();
}

// Sleep mode, until a stop is asked for or a hub command wakes the capture program.
SleepEnd sleep(Supervisor& s) {
  // An event made since the last run (a switch rolled back just now) is recorded before
  // sleeping rather than held until the next run, which may be days away.
  flush_pending_events(s.journal_ptr(), s.state.pending_events);
  const SupervisorParams& params = s.params;
  // The journal is dereferenced here, so the caller must have made sure that one is open, as
  // station_loop does. The lambda keeps a reference to params, which outlives this call.
  SleepInputs in{s.stop,
                 s.commands,
                 s.outbound,
                 *s.journal,
                 s.state,
                 s.files,
                 s.wake_queue,
                 params.journal_dir,
                 params.default_capture_program,
                 s.agent_program,
                 s.config_text,
                 s.restarts,
                 s.asleep_since,
                 params.night_log,
                 [&params](std::string_view why) { return stop_axes_event(params.stop_axes, std::string(why)); },
                 s.timing.sleep};
  return sleep_until_woken(in, s.asleep);
}

}  // namespace

bool station_loop(const SupervisorParams& params, CommandReceiver& commands, LinkStatus& link_status,
                  agent::OutboundSender outbound, StopFlag stop, StopReporter reporter,
                  const SupervisorTiming& timing) {
  Supervisor s(params, timing, commands, link_status, std::move(outbound), std::move(stop), std::move(reporter));
  s.config_text = config_text(params.config_path);

  end_orphans(s);
  s.files = make_files_supervisor(params.journal_dir, read_files_choice(params.journal_dir), Clock::now(),
                                  FilesSchedule{params.first_run_delay, params.night_log_period}, timing.files);
  s.stop_axes("agent_started");
  if (auto exe = platform::current_executable()) s.agent_program = path_text(*exe);

  while (!s.stop.requested()) {
    if (auto check = check_switch_deadline(params.journal_dir, unix_seconds_now());
        check.event) {
      s.state.pending_events.push_back(std::move(*check.event));
    }
    if (s.asleep && s.journal) {
      if (sleep(s) == SleepEnd::StopAsked) break;
    }
    s.asleep = false;

    std::optional<json::Json> held;
    std::optional<Run> started = start_run(s, held);
    if (!started) continue;
    Run& run = *started;

    greet(s, run);
    s.state.in_flight.clear();
    s.state.stop_deadlines.clear();
    s.state.state_requests.clear();
    run.last_switch_check = Clock::now();
    run.last_checks = run.last_switch_check;
    if (held) handle_capture_message(*held, s.state, s.journal_ptr(), s.outbound, run.info);

    std::optional<std::string> reason;
    while (!(reason = run_pass(s, run))) {
    }
    RunEnd end = end_run(s, std::move(*started), *reason);
    if (end.next == AfterRun::Leave) break;
    if (end.next == AfterRun::Sleep) {
      enter_sleep(s.asleep, s.asleep_since, s.state, std::chrono::system_clock::now());
      continue;
    }
    s.restarts += 1;
    const std::uint32_t delay = end.length >= timing.long_run ? 0 : next_restart_delay(s.restart_delay);
    s.restart_delay = delay;
    wait_before_restart(s, delay, s.journal_ptr());
  }

  // A command held for a capture program that is not started any more (a stop came with the
  // command that woke it) was neither run nor begun: it is refused like one that comes while
  // the program restarts, and may be sent again.
  for (const link::Command& held : std::exchange(s.wake_queue, {})) {
    send_reply(s.outbound, held, link::Status::Failed, nullptr, std::string(RESTARTING_TEXT));
  }
  stop_files_program(s.files, s.journal_ptr(), s.state.uploads);
  for (const auto& e : s.state.pending_events) print_line(e.kind + " " + json::to_compact(e.detail));
  return s.state.restart_requested.load();
}

}  // namespace tarvek::station
