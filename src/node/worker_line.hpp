// What one line of the stack worker's standard output means to the node. The reader of the
// worker's output has already dropped lines that are not JSON.
#pragma once

#include <string>

#include "common/json.hpp"

namespace tarvek::node {

enum class LineKind { Result, Commit, Progress, Event };

struct WorkerLine {
  LineKind kind = LineKind::Event;
  // Result: the result; Progress: the progress value; Event: the event's detail; Commit: null.
  json::Json value;
  std::string event_kind;  // Event only: the worker's kind, else "stack_note"
};

// The kinds are tried in order: an object with "result", then "commit" being the boolean true,
// then an object with "progress", and every other value is an event line.
WorkerLine classify_worker_line(const json::Json& line);

}  // namespace tarvek::node
