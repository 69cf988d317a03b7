// The station role's start-up: what is read and checked before any thread starts, and the
// paths the supervisor is given once the link thread runs.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "tarvek-link/src/client/link_client.hpp"
#include "tarvek-link/src/pfx/tls_config.hpp"
#include "src/station/supervisor_params.hpp"
#include "tarvek-station/src/config/station_config.hpp"
#include "tarvek-station/src/station/nightlog/night_log.hpp"

namespace tarvek::station {

// Everything the link thread needs, read from station.json and the site identity.
struct StationLink {
  LinkConfig config;             // as written in the configuration
  link::LinkOptions options;     // host and port of link, user "station:" + site, no password
  link::TlsClientConfigPtr tls;  // built-in anchors, the site's certificate
};

struct StationStart {
  StationConfig config;
  StationLink link;
};

// The configuration's record from station.json's generic value, with a link section whose site
// id is one the hub's topics can carry (a "+" or "#" would subscribe to other sites' commands),
// the site identity and the link's TLS settings. Fails before anything is started:
// the loader's error, "station.json has no link", "station.json link.site is not a valid site
// id", or the identity's or the TLS settings' error, each unchanged.
Result<StationStart> prepare_station(json::Json document);

// The paths of the supervisor, taken after the link thread has started.
struct StationPaths {
  std::filesystem::path config_path;              // absolute, links not resolved
  std::filesystem::path default_capture_program;  // "tarvek-capture" beside the running agent
  std::filesystem::path journal_dir;              // site.storage / "station"
  std::filesystem::path events_path;              // journal_dir / "events.jsonl"
  std::filesystem::path night_log_path;           // journal_dir / "night-log.json"
};

// `config_path` as it was typed, made absolute against the current working folder.
Result<StationPaths> station_paths(const std::string& config_path, const StationConfig& config);

// One night-log upload of this station: its journal files, link.host, link.site and
// link.identity as written, and site.longitude_east.
NightLogJob night_log_job(const StationPaths& paths, const StationConfig& config, const LinkConfig& link);

// The supervisor's fixed inputs with the system's waits, the stop-axes action on the absolute
// configuration path and the night-log upload.
SupervisorParams supervisor_params(const StationPaths& paths, const StationConfig& config, const LinkConfig& link);

}  // namespace tarvek::station
