#include "common/error.hpp"
#include "platform/console.hpp"
#include "platform/json_file.hpp"
#include "platform/service.hpp"
#include "src/roles.hpp"
#include "tarvek-station/src/config/station_config.hpp"

namespace tarvek::agent {

Result<void> run_station(const std::string& config_path, StopFlag stop, StopReporter reporter) {
  TRY(json::Json document, read_json_file<json::Json>(config_path));
  return run_station(config_path, std::move(document), std::move(stop), std::move(reporter));
}

Result<void> run_station(const std::string& config_path, json::Json document, StopFlag stop,
                         StopReporter reporter) {
  (void)config_path;
  (void)stop;
  (void)reporter;
  TRY(station::StationConfig config, station::station_config_from_document(std::move(document)));
  if (!config.link) return fail("station.json has no link");
  // Supervising the capture program and owning the hub link are not part of this build yet.
  return fail("the station role is not available in this build");
}

int service_main(platform::ServiceContext& ctx, const StationRun& station) {
  auto outcome = station(ctx.stop, ctx.report_stopping);
  if (!outcome) {
    platform::write_stderr("错误：" + error_chain_text(outcome.error()) + "\n");
    return 1;
  }
  return ctx.stop.requested() ? 0 : 1;
}

Result<int> run_service(const std::string& config_path) {
  return platform::run_service_dispatcher("TarvekStation", [&](platform::ServiceContext& ctx) {
    return service_main(ctx, [&](StopFlag stop, StopReporter reporter) {
      return run_station(config_path, std::move(stop), std::move(reporter));
    });
  });
}

}  // namespace tarvek::agent
