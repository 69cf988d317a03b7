/*
 * Sorts a worker's line by the first member that fits and copies out the part its kind needs. A
 * line that fits none, even a bare number, becomes an event with defaults for what it lacks.
 */
#include "src/node/worker_line.hpp"

#include "src/node/summary.hpp"

namespace tarvek::node {

WorkerLine classify_worker_line(const json::Json& line) {
  WorkerLine out;
  if (line.is_object()) {
    // Presence alone decides, so {"result": null} is a result too.
    if (auto it = line.find("result"); it != line.end()) {
      out.kind = LineKind::Result;
      out.value = *it;
      return out;
    }
    // {"commit": false} does not match and goes on to the progress test.
    if (auto it = line.find("commit"); it != line.end() && it->is_boolean() && it->get<bool>()) {
      out.kind = LineKind::Commit;
      return out;
    }
    if (auto it = line.find("progress"); it != line.end()) {
      out.kind = LineKind::Progress;
      out.value = *it;
      return out;
    }
  }
  const json::Json& event = member_or_null(line, "event");
  const json::Json& kind = member_or_null(event, "kind");
  out.kind = LineKind::Event;
  out.event_kind = kind.is_string() ? kind.get<std::string>() : "stack_note";
  out.value = member_or_null(event, "detail");
  return out;
}

}  // namespace tarvek::node
