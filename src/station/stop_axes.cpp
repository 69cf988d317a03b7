#include "src/station/stop_axes.hpp"

#include <cmath>
#include <optional>
#include <thread>
#include <utility>

#include "common/clock.hpp"
#include "tarvek-station/src/config/station_config.hpp"

namespace tarvek::station {

Result<json::Json> stop_mount_axes(const std::filesystem::path& config_path, const StopAxesOptions& options) {
  TRY(StationConfig config, load_station_config(config_path));
  if (!config.devices.mount) return json::Json("no mount");

  std::optional<mount::Mount> opened;
  std::optional<Error> last;
  for (int attempt = 0; attempt < options.open_attempts; ++attempt) {
    auto m = mount::open_configured_mount(config, options.mount);
    if (m) {
      opened.emplace(std::move(*m));
      break;
    }
    // With the defaults, five failures cost five waits of 1 s, about 5 s on top of the openings.
    last = std::move(m.error());
    // The wait follows the last failure too: a caller that retries at once meets a settled port.
    std::this_thread::sleep_for(options.open_retry_wait);
  }
  if (!opened) {
    // `last` is empty only when open_attempts is zero or less, so that the loop never ran.
    if (!last) return fail("open the mount to stop it");
    return fail(std::move(*last).context("open the mount to stop it"));
  }
  // `opened` closes the port when it goes out of scope, whatever happens below.
  TRY_VOID(mount::stop_mount_now(*opened->state));
  return mount::mount_status(*opened);
}

StopAxes make_stop_axes(std::filesystem::path config_path, StopAxesOptions options) {
  return [config_path = std::move(config_path), options = std::move(options)]() {
    return stop_mount_axes(config_path, options);
  };
}

PendingEvent stop_axes_event(const StopAxes& stop_axes, const std::string& why) {
  Result<json::Json> outcome = stop_axes ? stop_axes() : Result<json::Json>(fail("no stop-axes action"));
  const double now = unix_seconds_now();
  json::Json detail = json::Json::object();
  detail["at"] = std::isfinite(now) ? json::Json(now) : json::Json(nullptr);
  detail["by"] = "agent";
  detail["why"] = why;
  if (outcome) {
    detail["state"] = std::move(*outcome);
    return {"axes_stopped", std::move(detail)};
  }
  detail["error"] = error_chain_text(outcome.error());
  return {"axes_stop_failed", std::move(detail)};
}

}  // namespace tarvek::station
