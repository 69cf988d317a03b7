/*
 * Turns the station's configuration into the values its start-up needs: first the link's options
 * and TLS settings, then the paths and the supervisor's parameters. prepare_station comes first,
 * because the other functions work from the configuration and link section it has checked.
 * station_paths must have succeeded before supervisor_params is called, which copies its paths and
 * builds the night-log job from them. A failing step returns its error at once, so no half-filled
 * result is handed out.
 */
#include "src/station/run_station.hpp"

#include <chrono>
#include <system_error>
#include <utility>

#include "platform/fs.hpp"
#include "src/station/stop_axes.hpp"
#include "src/worker/worker.hpp"
#include "tarvek-link/src/pfx/identity.hpp"
#include "tarvek-link/src/wire/ids.hpp"

namespace tarvek::station {

Result<StationStart> prepare_station(json::Json document) {
  TRY(StationConfig config, station_config_from_document(std::move(document)));
  if (!config.link) return fail("station.json has no link");
  const LinkConfig& link = *config.link;
  // The site id becomes a topic level of every subscription and publication.
  if (!link::is_valid_site_id(link.site)) return fail("station.json link.site is not a valid site id");
  TRY(link::SiteIdentity identity, link::load_site_identity(link.identity));
  // No anchors of our own: the hub's router is trusted through the built-in web roots.
  TRY(link::TlsClientConfigPtr tls, link::link_tls_config(std::nullopt, std::move(identity)));
  link::LinkOptions options;
  options.host = link.host;
  options.port = link.port;
  options.user_name = "station:" + link.site;
  // link is a reference into config, so the link section has to be copied here, before the next
  // statement moves config into the result.
  StationLink station_link{link, std::move(options), std::move(tls)};
  return StationStart{std::move(config), std::move(station_link)};
}

Result<StationPaths> station_paths(const std::string& config_path, const StationConfig& config) {
  StationPaths paths;
  // With an error_code, a failing path lookup comes back as a value that can be returned as an
  // ordinary error instead of an exception.
  std::error_code ec;
  paths.config_path = std::filesystem::absolute(config_path, ec);
  if (ec) return fail(platform::os_error(ec.value()));
  TRY(paths.default_capture_program, worker::worker_program_path(std::nullopt, "tarvek-capture"));
  paths.journal_dir = config.site.storage / "station";
  paths.events_path = paths.journal_dir / "events.jsonl";
  paths.night_log_path = paths.journal_dir / "night-log.json";
  return paths;
}

NightLogJob night_log_job(const StationPaths& paths, const StationConfig& config, const LinkConfig& link) {
  return NightLogJob{paths.events_path, paths.night_log_path, link.host, link.site, link.identity,
                     config.site.longitude_east};
}

SupervisorParams supervisor_params(const StationPaths& paths, const StationConfig& config, const LinkConfig& link) {
  SupervisorParams params;
  params.config_path = paths.config_path;
  params.journal_dir = paths.journal_dir;
  params.default_capture_program = paths.default_capture_program;
  params.stop_answer_timeout = std::chrono::seconds(10);
  params.stop_grace = std::chrono::seconds(330);
  params.night_log_period = std::chrono::seconds(120);
  params.first_run_delay = std::chrono::seconds(60);
  params.idle_sleep_after = std::chrono::seconds(600);
  // The action gets the absolute path, so a later change of the working folder does not alter
  // which configuration file it names.
  params.stop_axes = make_stop_axes(paths.config_path);
  params.night_log = night_log_call(night_log_job(paths, config, link));
  return params;
}

}  // namespace tarvek::station
