// The rules of one job's run, apart from the worker, its pipes and the clock: run_one_job only
// waits for lines, looks at the worker and the cancel flag, and carries out what these give back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "src/node/job_loop.hpp"
#include "src/node/worker_line.hpp"
#include "src/worker/worker.hpp"

namespace tarvek::node {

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
