// The agent's own stop of the mount's axes: at the role's start, after every capture program
// run, when the journal cannot be opened, and for a hub "stop" while the capture program sleeps.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "src/station/loop_state.hpp"
#include "src/station/supervisor_params.hpp"
#include "tarvek-station/src/mount/mount.hpp"

namespace tarvek::station {

struct StopAxesOptions {
  // How the mount is opened (the port listing among it).
  mount::MountOptions mount;
  // Openings tried before giving up, and the wait after each failed one.
  int open_attempts = 5;
  std::chrono::milliseconds open_retry_wait{1'000};
};

// Reloads the configuration, and when it names a mount, opens it, stops both axes and reports
// the mount's status; "no mount" (a JSON text) without one. The port is closed on every return.
Result<json::Json> stop_mount_axes(const std::filesystem::path& config_path, const StopAxesOptions& options = {});

// The action as the supervisor holds it: stop_mount_axes on that configuration path.
StopAxes make_stop_axes(std::filesystem::path config_path, StopAxesOptions options = {});

// Calls the action and turns its outcome into an event: "axes_stopped" {"at", "by", "state",
// "why"} or "axes_stop_failed" {"at", "by", "error", "why"}. Never fails.
PendingEvent stop_axes_event(const StopAxes& stop_axes, const std::string& why);

}  // namespace tarvek::station
