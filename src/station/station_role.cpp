#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "async/spawn.hpp"
#include "common/error.hpp"
#include "platform/console.hpp"
#include "platform/json_file.hpp"
#include "platform/service.hpp"
#include "src/roles.hpp"
#include "src/station/link_thread.hpp"
#include "src/station/run_station.hpp"
#include "src/station/station_loop.hpp"
#include "tarvek-station/src/config/station_config.hpp"

namespace tarvek::agent {

Result<void> run_station(const std::string& config_path, StopFlag stop, StopReporter reporter) {
  TRY(json::Json document, read_json_file<json::Json>(config_path));
  return run_station(config_path, std::move(document), std::move(stop), std::move(reporter));
}

Result<void> run_station(const std::string& config_path, json::Json document, StopFlag stop,
                         StopReporter reporter) {
  TRY(station::StationStart start, station::prepare_station(std::move(document)));

  auto [outbound_tx, outbound_rx] = OutboundQueue::make();
  auto [commands_tx, commands_rx] = station::CommandQueue::make();
  auto link_status = std::make_shared<station::LinkStatus>();
  // Detached: nothing waits for the link or stops it; it lives until the process ends. It holds
  // a sender of its own, so the Outbound queue stays open when this function returns: closed,
  // the loop would end the link and print "link: agent ended" after the role's last report.
  try {
    async::spawn_thread("link", "link thread",
        [options = start.link.options, site = start.link.config.site, tls = start.link.tls,
         outbound = std::move(outbound_rx), keep_open = outbound_tx, commands = std::move(commands_tx),
         status = link_status]() mutable {
          station::link_thread(std::move(options), std::move(site), std::move(tls), std::move(outbound),
                               std::move(commands), std::move(status));
          (void)keep_open;
        })
        .detach();
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }

  TRY(station::StationPaths paths, station::station_paths(config_path, start.config));
  const station::SupervisorParams params = station::supervisor_params(paths, start.config, start.link.config);
  // The journal is opened by the loop, when the capture program hands it over.
  const bool restart = station::station_loop(params, commands_rx, *link_status, std::move(outbound_tx),
                                             std::move(stop), std::move(reporter));
  if (restart) return fail("restarting for a new service program");
  return {};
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
