// The node's status document: what it has queued, what runs, and whether its data disk is
// usable. Built fresh on every request by any thread.
#pragma once

#include "common/json.hpp"
#include "src/node/jobs.hpp"
#include "src/node/node_context.hpp"

namespace tarvek::node {

// {"data", "node", "queue", "running", "stage", "station"}. Reads jobs.json without its lock
// (the file is only ever replaced whole), runs the data disk check (which creates the data
// folder when it may) and asks for the free space; never fails.
json::Json build_node_status(const JobRunner& runner);
// The same from a job list the caller has just loaded the same way.
json::Json build_node_status(const JobRunner& runner, const JobList& jobs);

}  // namespace tarvek::node
