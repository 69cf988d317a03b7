// The station's two services: "TarvekStation" runs the agent's "service" command with
// station.json, "TarvekMaintenanceTunnel" the tunnel program with its config.json. An existing
// service that runs anything else is never changed; the report says so and setup starts nothing.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "platform/service_manager.hpp"
#include "tarvek-station/src/install/settings.hpp"

namespace tarvek::station {

inline constexpr std::string_view STATION_SERVICE = "TarvekStation";
inline constexpr std::string_view TUNNEL_SERVICE = "TarvekMaintenanceTunnel";

// What one setup action found or did: {"step": kind, ...}.
using InstallStep = json::Json;
// {"ok": no step is a mismatch, "steps": [...]}.
using ServicesReport = json::Json;

using Sleep = std::function<void(std::chrono::milliseconds)>;

// The service manager and how setup waits on it.
struct ServiceControl {
  platform::ServiceManager& manager;
  SetupTiming timing;
  Sleep sleep;  // empty: the thread sleeps
};

// "service", "--config", the configuration path.
std::vector<std::string> service_arguments(const std::filesystem::path& config);
platform::ServiceDefinition service_definition(std::string_view name, const std::filesystem::path& program,
                                               const std::filesystem::path& config);

// A path as the text the reports and files hold; a path that is not Unicode text is refused.
Result<std::string> path_unicode_text(const std::filesystem::path& path);

// Creates the service or checks the one there: "created", "verified" (it runs exactly this
// program with this configuration), or "mismatch" (left as it is). Created and verified
// services get their failure actions and are enabled.
Result<InstallStep> ensure_service(ServiceControl& sc, std::string_view name, const std::filesystem::path& program,
                                   const std::filesystem::path& config);

// Loads station.json, locks its folder, makes the storage folder, then ensures both services.
Result<ServicesReport> register_services(ServiceControl& sc, const std::filesystem::path& agent_program,
                                         const std::filesystem::path& station_json,
                                         const std::filesystem::path& tunnel_program,
                                         const std::filesystem::path& tunnel_config);

// Starts the service unless it runs; with `restart` a running one is stopped first. Waits for
// each state: a look, then up to timing.service_polls more, timing.service_poll apart.
// Error: "service NAME did not reach Running" (or Stopped).
Result<void> start_service_and_wait(ServiceControl& sc, std::string_view name, bool restart);

bool actions_all_match(const std::vector<InstallStep>& steps);
bool step_was_created(const InstallStep& step);

}  // namespace tarvek::station
