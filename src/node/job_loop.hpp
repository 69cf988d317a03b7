// The node's one job runner: takes the queued jobs of jobs.json one at a time, runs each in the
// stack worker program, turns the worker's lines into the stage and journal events, and stores
// each job's end. While nothing is queued it checks, now and then, whether held frame groups
// can be stacked.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/stop.hpp"
#include "src/node/jobs.hpp"
#include "src/node/node_context.hpp"

namespace tarvek::node {

inline constexpr const char* WORKER_PROGRAM = "tarvek-node";

// The thread body: never returns. Spawns the workers, so it must run on a thread that lives as
// long as they should (a worker dies with it).
[[noreturn]] void run_job_loop(JobRunner& runner, const NodeTiming& timing = {});
// The same loop, left between two steps once `stop` is set (for tests).
void run_job_loop(JobRunner& runner, const NodeTiming& timing, const StopFlag& stop);

// ---- The steps, for the tests ----

// What one job's run came to: the worker's result, or the failure.
struct JobOutcome {
  std::optional<json::Json> result;  // set on success
  Error error;                       // on failure
};

struct JobEnd {
  std::string state;                 // "done", "failed" or "cancelled"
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
// The worker's scratch folder of a job, or none when the site or the id is not a single path component.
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

}  // namespace tarvek::node
