// The files program and the night-log schedule: two background duties the station loop keeps
// going, on its own thread, while the agent keeps the journal and the capture program's hello
// handed the files program over, both while the capture program runs and while it sleeps.
//
// The files program is started from time to time, not while the capture program reports busy
// work, and reports events, an upload summary and when it wants to run again. The night log is
// uploaded on a thread of its own (night_log_schedule.hpp), at most one at a time.
//
// Every decision takes `now` from the caller, so the schedule is tested without waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "src/station/loop_state.hpp"
#include "src/station/night_log_schedule.hpp"
#include "src/station/timing.hpp"
#include "src/worker/input_queue.hpp"
#include "src/worker/worker.hpp"
#include "tarvek-station/src/station/journal/journal.hpp"

namespace tarvek::station {

inline constexpr std::string_view FILES_PID_FILE = "files.pid";

struct FilesSupervisor {
  std::optional<worker::WorkerProcess> process;  // the running files program
  worker::InputQueue input;                      // what waits for room in its input
  std::filesystem::path pid_path;                // "files.pid" in the station folder
  std::optional<std::filesystem::path> program;  // chosen through agent-files.json; none: the capture program
  Instant next_start;                            // earliest next start of the files program
  std::optional<std::string> last_busy;          // the current work seen at the previous call
  Instant next_night_log;                        // earliest next night-log run
  std::shared_ptr<std::atomic<bool>> night_log_running = std::make_shared<std::atomic<bool>>(false);
  NightLogErrors::Sender night_log_errors_tx;    // every night-log thread gets a copy
  NightLogErrors::Receiver night_log_errors;
  std::chrono::milliseconds night_log_period{120'000};  // least time between two night-log starts
  FilesTiming timing;
};

// The schedule's parameters: neither the first files program start nor the first night-log run
// comes earlier than `first_run_delay` after the loop started.
struct FilesSchedule {
  std::chrono::milliseconds first_run_delay{60'000};
  std::chrono::milliseconds night_log_period{120'000};
};

// The files supervisor of a loop that started at `loop_start`: nothing running, both schedules
// due `first_run_delay` later.
FilesSupervisor make_files_supervisor(const std::filesystem::path& station_dir,
                                      std::optional<std::filesystem::path> program, Instant loop_start,
                                      const FilesSchedule& schedule = {}, const FilesTiming& timing = {});

// What one call needs besides the supervisor.
struct FilesCall {
  Journal& journal;
  std::filesystem::path capture_program;  // run as the files program when none was chosen
  std::string config_text;
  std::optional<std::string> work_busy;   // the capture program's current work; none while it sleeps
  Guarded<json::Json>& uploads;
  SharedNightLog night_log;               // none: no night-log runs
};

// Collects a files program that has ended, starts one when due, tells a running one when the
// capture program's work changes, starts a due night-log run and records the night-log
// failures sent back meanwhile. Never waits for a child and never fails: what goes wrong
// becomes a journal event.
void supervise_files_program(FilesSupervisor& files, const FilesCall& call, Instant now);

// Takes every value the files program has printed so far, without waiting: events are
// recorded, an upload summary replaces `uploads`, an "again_in" moves `next_start`.
void drain_files_output(worker::WorkerProcess& process, Journal& journal, Guarded<json::Json>& uploads,
                        Instant& next_start, Instant now, const FilesTiming& timing);

// The end of the loop: a running files program gets its input closed and `stop_grace` to end,
// then its last output is taken and "files_ended" is recorded (without a journal, it is only
// stopped and collected).
void stop_files_program(FilesSupervisor& files, Journal* journal, Guarded<json::Json>& uploads);

}  // namespace tarvek::station
