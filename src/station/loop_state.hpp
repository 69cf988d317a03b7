// The state the station loop shares with its pieces: the handler of capture program messages,
// the snapshot builders, the files supervisor and the routing of hub commands.
//
// The loop's thread owns all of it. The values that other threads may read (the snapshot of the
// last capture state, the upload report, the current work, a newly chosen files program) sit
// behind small mutexes held only to copy or replace them; the idle time and the restart request
// are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace tarvek::station {

// A value replaced or copied whole under its own mutex.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T copy() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void replace(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // The value, leaving an empty one behind.
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }
  // Runs f on the value with the mutex held (for reading two guarded values together).
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

using Instant = std::chrono::steady_clock::time_point;

// A hub command handed to the capture program and not yet answered.
struct InFlight {
  std::optional<std::string> client;
  std::string op;
  bool operator==(const InFlight&) const = default;
};

// A forwarded hub "stop" and the instant by which its answer must have come.
struct StopDeadline {
  std::string id;
  Instant deadline;
  bool operator==(const StopDeadline&) const = default;
};

// An event the agent made and has not recorded yet.
struct PendingEvent {
  std::string kind;
  json::Json detail;
  bool operator==(const PendingEvent&) const = default;
};

struct LoopState {
  // Of the current run of the capture program; emptied when a run starts.
  std::map<std::string, InFlight> in_flight;  // only while the agent keeps the journal
  std::vector<StopDeadline> stop_deadlines;
  std::set<std::string> state_requests;

  // Of the whole loop.
  std::vector<PendingEvent> pending_events;
  Guarded<json::Json> last_state;                    // the capture program's last state, as received
  Guarded<std::optional<std::string>> work_busy;     // its current work, while it reports one
  std::atomic<std::uint64_t> idle_seconds{0};        // its last reported idle time
  Guarded<json::Json> uploads;                       // the files program's last upload report
  bool runs_files_program = false;                   // the hello handed the files program over
  std::atomic<bool> restart_requested{false};        // the capture program asked for a service restart
  Guarded<std::optional<std::filesystem::path>> pending_files_program;  // chosen, not yet taken over
};

}  // namespace tarvek::station
