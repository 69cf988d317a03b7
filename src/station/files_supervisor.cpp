#include "src/station/files_supervisor.hpp"

#include <algorithm>
#include <utility>

#include "common/text.hpp"
#include "src/station/protocol.hpp"

namespace tarvek::station {

FilesSupervisor make_files_supervisor(const std::filesystem::path& station_dir,
                                      std::optional<std::filesystem::path> program, Instant loop_start,
                                      const FilesSchedule& schedule, const FilesTiming& timing) {
  FilesSupervisor f;
  f.pid_path = station_dir / FILES_PID_FILE;
  f.program = std::move(program);
  f.next_start = loop_start + schedule.first_run_delay;
  f.next_night_log = loop_start + schedule.first_run_delay;
  f.night_log_period = schedule.night_log_period;
  auto [tx, rx] = NightLogErrors::make();
  f.night_log_errors_tx = std::move(tx);
  f.night_log_errors = std::move(rx);
  f.timing = timing;
  return f;
}

namespace {

void handle_files_value(const json::Json& value, Journal& journal, Guarded<json::Json>& uploads,
                        Instant& next_start, Instant now, const FilesTiming& timing) {
  const FilesMessage m = recognise_files_message(value);
  switch (m.kind) {
    case FilesMessage::Kind::Event: {
      ChildEvent e = read_child_event(*find_member(value, "event"), FILES_NOTE);
      record_event(journal, std::move(e.id), std::move(e.kind), std::move(e.detail));
      break;
    }
    case FilesMessage::Kind::Uploads:
      uploads.replace(*find_member(value, "uploads"));
      break;
    case FilesMessage::Kind::AgainIn: {
      // Clamped before it becomes a duration, so that a huge count cannot overflow.
      const auto asked = std::chrono::seconds(
          static_cast<std::chrono::seconds::rep>(std::min<std::uint64_t>(m.again_in, timing.again_in_max.count())));
      next_start = now + std::max(asked, timing.again_in_min);
      break;
    }
    case FilesMessage::Kind::Ignored: break;
  }
}

// After the program has ended: everything up to the end of its output. The reader may still be
// on the last lines when the end is seen; without this a summary printed just before the exit
// would be lost. Bounded like the wait for the standard-error reader.
void drain_to_end(worker::WorkerProcess& process, Journal* journal, Guarded<json::Json>& uploads,
                  Instant& next_start, Instant now, const FilesTiming& timing) {
  const auto limit = std::chrono::steady_clock::now() + timing.worker.stderr_drain;
  for (;;) {
    auto taken = process.stdout_values.take_until(limit);
    auto* value = std::get_if<json::Json>(&taken);
    if (!value) return;
    if (journal) handle_files_value(*value, *journal, uploads, next_start, now, timing);
  }
}

}  // namespace

void drain_files_output(worker::WorkerProcess& process, Journal& journal, Guarded<json::Json>& uploads,
                        Instant& next_start, Instant now, const FilesTiming& timing) {
  while (auto value = process.stdout_values.try_value()) {
    handle_files_value(*value, journal, uploads, next_start, now, timing);
  }
}

namespace {

bool has_ended(worker::WorkerProcess& process) {
  auto ended = process.process.try_wait();
  return !ended || ended->has_value();  // a state that cannot be read counts as ended
}

void collect_ended(FilesSupervisor& files, const FilesCall& call, Instant now) {
  drain_to_end(*files.process, &call.journal, call.uploads, files.next_start, now, files.timing);
  worker::WorkerProcess process = std::move(*files.process);
  files.process.reset();
  const worker::WorkerExit exit = worker::wait_worker(std::move(process), files.timing.worker);
  if (exit.success) return;
  record_event(call.journal, std::nullopt, "files_failed", {{"error", exit.error}, {"status", exit.status}});
  files.next_start = std::max(files.next_start, now + files.timing.hold_off);
}

void start_when_due(FilesSupervisor& files, const FilesCall& call, const std::filesystem::path& program,
                    Instant now) {
  if (call.work_busy || now < files.next_start) return;
  // Set before the start is tried, so that a program that cannot start is tried once per hold-off.
  files.next_start = now + files.timing.hold_off;
  auto started =
      worker::spawn_worker(program, files_arguments(call.config_text), true, files.pid_path);
  if (!started) {
    record_event(call.journal, std::nullopt, "files_failed",
                 {{"error", error_chain_text(started.error())}, {"program", path_text(program)}});
    return;
  }
  files.process.emplace(std::move(*started));
  files.input = worker::InputQueue(files.timing.worker.input_write);
}

void tell_busy(FilesSupervisor& files, const std::optional<std::string>& work_busy) {
  if (files.process) {
    platform::Pipe& input = files.process->stdin;
    // What found no room before goes on now. A failed write closes the input for good: that
    // program gets no more busy messages.
    (void)files.input.flush(input);
    if (work_busy != files.last_busy) (void)files.input.write(input, message_line(busy_message(work_busy)));
  }
  files.last_busy = work_busy;
}

void night_log_when_due(FilesSupervisor& files, const FilesCall& call, Instant now) {
  if (!call.night_log || now < files.next_night_log) return;
  if (!start_night_log_thread(call.night_log, files.night_log_errors_tx, files.night_log_running)) return;
  files.next_night_log = now + files.night_log_period;
}

}  // namespace

void supervise_files_program(FilesSupervisor& files, const FilesCall& call, Instant now) {
  const std::filesystem::path program = files.program ? *files.program : call.capture_program;

  if (files.process) {
    drain_files_output(*files.process, call.journal, call.uploads, files.next_start, now, files.timing);
    // One that has just ended is not started again in the same call.
    if (has_ended(*files.process)) collect_ended(files, call, now);
  } else {
    start_when_due(files, call, program, now);
  }

  tell_busy(files, call.work_busy);
  night_log_when_due(files, call, now);

  while (auto text = files.night_log_errors.try_value()) {
    record_event(call.journal, std::nullopt, "night_log_failed", {{"error", std::move(*text)}});
  }
}

void stop_files_program(FilesSupervisor& files, Journal* journal, Guarded<json::Json>& uploads) {
  if (!files.process) return;
  worker::stop_worker(*files.process, files.timing.stop_grace, files.timing.worker);
  drain_to_end(*files.process, journal, uploads, files.next_start, std::chrono::steady_clock::now(), files.timing);
  worker::WorkerProcess process = std::move(*files.process);
  files.process.reset();
  const worker::WorkerExit exit = worker::wait_worker(std::move(process), files.timing.worker);
  if (journal) {
    record_event(*journal, std::nullopt, "files_ended",
                 {{"error", exit.error}, {"status", exit.status}, {"why", "service_stop"}});
  }
}

}  // namespace tarvek::station
