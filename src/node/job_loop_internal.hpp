// The job loop's pieces its tests reach: the loop with a stop flag, and its steps.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/stop.hpp"
#include "src/node/job_loop.hpp"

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

}  // namespace tarvek::node
