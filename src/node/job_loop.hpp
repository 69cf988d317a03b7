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

}  // namespace tarvek::node
