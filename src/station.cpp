#include "common/error.hpp"
#include "platform/console.hpp"
#include "platform/service.hpp"
#include "src/roles.hpp"
#include "tarvek-station/src/config/station_config.hpp"

namespace tarvek::agent {

Result<void> run_station(const std::string& config_path, std::shared_ptr<std::atomic<bool>> stop,
                         StopReporter reporter) {
  (void)stop;
  (void)reporter;
  TRY(station::StationConfig config, station::load_station_config(config_path));
  if (!config.link) return fail("station.json has no link");
  // Supervising the capture program and owning the hub link are not part of this build yet.
  return fail("the station role is not available in this build");
}

Result<void> run_service(const std::string& config_path) {
  auto code = platform::run_service_dispatcher("TarvekStation", [&](platform::ServiceContext& ctx) {
    auto stop = std::shared_ptr<std::atomic<bool>>(ctx.stop, [](std::atomic<bool>*) {});
    auto r = run_station(config_path, stop, ctx.report_stopping);
    if (r) return 0;
    // The service reports its own failure; it does not come back to the caller.
    platform::write_stderr("错误：" + error_chain_text(r.error()) + "\n");
    return 1;
  });
  if (!code) return fail(std::move(code.error()));
  if (*code != 0) std::exit(*code);  // the exit code is how this platform's manager learns of it
  return {};
}

}  // namespace tarvek::agent
