// The job loop's pieces its tests reach: the loop with a stop flag, its steps, and the rules of
// one job's run apart from the worker, its pipes and the clock (run_one_job only waits for lines,
// looks at the worker and the cancel flag, and carries out what these give back).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/stop.hpp"
#include "src/node/job_loop.hpp"
#include "src/node/worker_line.hpp"
#include "src/worker/worker.hpp"

namespace tarvek::node {

// The job loop, left between two steps once `stop` is set.
void run_job_loop(JobRunner& runner, const NodeTiming& timing, const StopFlag& stop);

// ---- Its steps ----

// What one job's run came to: the worker's result, or the failure.
struct JobOutcome {
  std::optional<json::Json> result;  // set on success
  Error error;                       // on failure
};

struct JobEnd {
  JobState state;                    // Done, Failed or Cancelled
  json::Json result;                 // null unless done
  std::optional<std::string> error;  // null when done
};

// The end of a job from its outcome and whether it was cancelled while it ran. A result nested
// too deep to be stored and read back ends the job "failed" instead.
JobEnd job_end(const JobOutcome& outcome, bool cancelled);

// The job file of a job: "jobs" in the node folder, the trimmed, sanitised id with ".json".
std::filesystem::path job_file_path(const std::filesystem::path& data, const std::string& id);
// A folder name the scratch removal may use: not empty, no "/", "\", ":" or NUL, not "." or "..".
bool is_single_path_component(const std::string& name);
// The worker's scratch folder of a job, or none when the site or the id is not a single path
// component.
std::optional<std::filesystem::path> scratch_folder(const std::filesystem::path& data, const Job& job);

// Puts back what a previous run left: kills a stale worker, returns "running" jobs to the queue.
void start_job_loop(JobRunner& runner);
// Marks the chosen job, the first queued record with the id, "running" under the jobs.json
// lock; false (nothing changed) when no record with the id is queued any more (cancelled after
// the loop chose it). Fails when jobs.json could not be read or stored: the job must not start.
Result<bool> mark_job_running(JobRunner& runner, const std::string& id);
// Stores a job's end in the record the loop marked running (else the first with the id).
Result<void> store_job_end(JobRunner& runner, const std::string& id, const JobEnd& end);
// Runs one job in the worker to its end (the cancel flag may stop it on the way).
JobOutcome run_one_job(JobRunner& runner, const Job& job, const NodeTiming& timing);

// ---- The rules of one job's run ----

using JobClock = std::chrono::steady_clock;

// What the run has learnt from the worker so far.
struct JobRun {
  std::string id;
  bool committing = false;           // the worker said it commits: a cancel no longer stops it
  std::optional<json::Json> result;  // its result line, the last one when it wrote several
};

struct NodeEventOut {
  std::string kind;
  json::Json detail;
};

// What one worker line asks of the shell: a stage to show, an event to record.
struct LineActions {
  std::optional<json::Json> stage;
  std::optional<NodeEventOut> event;
};
LineActions on_worker_line(JobRun& run, WorkerLine line);

// Before each wait for a line: a cancel stops a running worker until it has said it commits.
bool stop_worker_now(const JobRun& run, bool cancel_requested, bool worker_running);

// After a wait for a line that brought none.
enum class EmptyWait {
  WaitAgain,    // the worker runs and may still write
  WaitOutRest,  // it closed its output and runs on: sleep until `until`, then wait again
  Drain,        // it has ended: take what it wrote until `until`, then end the run
};
struct EmptyWaitStep {
  EmptyWait what = EmptyWait::WaitAgain;
  JobClock::time_point until{};
};
EmptyWaitStep on_empty_wait(bool worker_running, bool output_ended, JobClock::time_point waited_from,
                            JobClock::time_point now, const NodeTiming& timing);

// The outcome of a worker that has ended: its result when it wrote one and exited well, else
// "cancelled" when the cancel flag was set, else what the exit says.
JobOutcome run_outcome(JobRun run, const worker::WorkerExit& exit, bool cancel_requested);

// Whether an idle loop checks the held frame groups again (times in Unix seconds).
bool gap_check_due(std::uint64_t last_check, std::uint64_t now, const NodeTiming& timing);
// The event that tells a job's end: "stack_done" or "stack_failed".
const char* job_end_event(const JobEnd& end);

}  // namespace tarvek::node
