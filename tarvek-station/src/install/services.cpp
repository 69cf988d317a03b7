#include "tarvek-station/src/install/services.hpp"

#include <system_error>
#include <thread>

#include "common/text.hpp"
#include "platform/fs.hpp"
#include "tarvek-station/src/config/station_config.hpp"
#include "tarvek-station/src/install/locks.hpp"

namespace tarvek::station {

namespace fs = std::filesystem;

namespace {

Result<fs::path> absolute_path(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  if (ec) return fail(platform::os_error(ec.value()).context("absolute path of " + path_text(p)));
  return a;
}

Result<void> make_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return fail(platform::os_error(ec.value()).context("create " + path_text(p)));
  return {};
}

// Reads the state once at the start and once after each wait. With service_polls at 3 it waits
// three times and reads four times before it fails; with 0 it reads once.
Result<void> wait_for_state(ServiceControl& sc, std::string_view name, platform::ServiceState wanted) {
  TRY(platform::ServiceState now, sc.manager.state(name));
  for (unsigned polls = 0; now != wanted; ++polls) {
    if (polls == sc.timing.service_polls) {
      return fail("service " + std::string(name) + " did not reach " + std::string(platform::service_state_name(wanted)));
    }
    if (sc.sleep) {
      sc.sleep(sc.timing.service_poll);
    } else {
      std::this_thread::sleep_for(sc.timing.service_poll);
    }
    TRY(now, sc.manager.state(name));
  }
  return {};
}

}  // namespace

// Both the new definition and the comparison in ensure_service take their arguments from here, so
// a change reaches both. Services registered with the old arguments then show as "mismatch".
std::vector<std::string> service_arguments(const fs::path& config) { return {"service", "--config", config.native()}; }

platform::ServiceDefinition service_definition(std::string_view name, const fs::path& program, const fs::path& config) {
  // The station's stop may take minutes (a capture program has 330 s to end) and says so.
  return platform::ServiceDefinition{std::string(name), program, service_arguments(config), name == STATION_SERVICE};
}

Result<std::string> path_unicode_text(const fs::path& path) {
  // A path may hold any bytes but JSON text must be UTF-8, so such a path is refused instead of
  // being altered in a report.
  if (!is_valid_utf8(path.native())) return fail("path is not valid Unicode: " + path_text(path));
  return path.native();
}

Result<InstallStep> ensure_service(ServiceControl& sc, std::string_view name, const fs::path& program,
                                   const fs::path& config) {
  // Both texts are made first, so an unusable path fails before the manager is asked to create
  // anything.
  TRY(std::string program_text, path_unicode_text(program));
  TRY(std::string config_text, path_unicode_text(config));
  const auto def = service_definition(name, program, config);
  TRY(bool exists, sc.manager.exists(name));
  std::string action;
  if (!exists) {
    TRY_VOID(sc.manager.create(def));
    action = "created";
  } else {
    TRY(std::optional<std::string> exec, sc.manager.exec_start(name));
    // The expected words are the program, "service", "--config" and the configuration path. They
    // are compared one by one, so their order and letter case count.
    std::vector<std::string> expected{program_text};
    expected.insert(expected.end(), def.arguments.begin(), def.arguments.end());
    std::optional<std::vector<std::string>> words;
    if (exec) words = platform::parse_exec_words(*exec);
    // A service without a command line, or with one that gives no words, is a mismatch too.
    // Returning here also keeps set_failure_actions away from a service that was set up
    // differently.
    if (!words || *words != expected) {
      InstallStep step = json::Json::object();
      step["step"] = "service";
      step["service"] = std::string(name);
      step["action"] = "mismatch";
      step["configured"] = exec ? lossy_utf8(*exec) : std::string();
      step["expected"] = json::Json::array({program_text, config_text});
      return step;
    }
    action = "verified";
  }
  // Applies to a verified service as well as a new one, so a repeated run sets the failure actions
  // again.
  TRY_VOID(sc.manager.set_failure_actions(name));
  InstallStep step = json::Json::object();
  step["step"] = "service";
  step["service"] = std::string(name);
  step["action"] = action;
  step["program"] = program_text;
  step["config"] = config_text;
  return step;
}

Result<ServicesReport> register_services(ServiceControl& sc, const fs::path& agent_program,
                                         const fs::path& station_json, const fs::path& tunnel_program,
                                         const fs::path& tunnel_config) {
  // The path goes into the service's command line, and the service may run in another working
  // folder than the installer, so it must be absolute.
  TRY(fs::path config, absolute_path(station_json));
  // Loaded before any change, so a configuration that cannot be read stops the run with no folder
  // or service touched.
  TRY(StationConfig loaded, load_station_config(config));
  const fs::path config_dir = config.parent_path();
  if (config_dir.empty()) return fail("configuration has no directory");
  TRY_VOID(make_dirs(config_dir));
  TRY_VOID(restrict_acl(config_dir, FOLDER_LOCK));
  TRY_VOID(make_dirs(loaded.site.storage));

  std::vector<InstallStep> steps;
  InstallStep dirs = json::Json::object();
  dirs["step"] = "directories";
  TRY(dirs["root"], path_unicode_text(config_dir));
  TRY(dirs["storage"], path_unicode_text(loaded.site.storage));
  dirs["acl"] = std::string(LOCK_REPORT);
  steps.push_back(std::move(dirs));

  TRY(InstallStep station, ensure_service(sc, STATION_SERVICE, agent_program, config));
  steps.push_back(std::move(station));

  TRY(fs::path tunnel_exe, absolute_path(tunnel_program));
  TRY(fs::path tunnel_json, absolute_path(tunnel_config));
  TRY(InstallStep tunnel, ensure_service(sc, TUNNEL_SERVICE, tunnel_exe, tunnel_json));
  // Must be read before the next line moves the step away.
  const bool created = step_was_created(tunnel);
  steps.push_back(std::move(tunnel));
  // The tunnel's folder is created and locked only along with a new service; for a verified or
  // mismatched one it is left alone.
  if (created) {
    const fs::path tunnel_dir = tunnel_json.parent_path();
    if (tunnel_dir.empty()) return fail("tunnel configuration has no directory");
    TRY_VOID(create_private_dir(tunnel_dir));
    InstallStep locked = json::Json::object();
    locked["step"] = "tunnel_directory";
    locked["acl"] = std::string(LOCK_REPORT);
    steps.push_back(std::move(locked));
  }

  ServicesReport report = json::Json::object();
  // Must come before `steps` is moved into the report. A mismatch only sets "ok" to false; the
  // call itself still succeeds.
  report["ok"] = actions_all_match(steps);
  report["steps"] = json::Json(std::move(steps));
  return report;
}

Result<void> start_service_and_wait(ServiceControl& sc, std::string_view name, bool restart) {
  TRY(platform::ServiceState now, sc.manager.state(name));
  // A restart waits for Stopped before it starts again, so the later wait for Running cannot be
  // met by the old process.
  if (restart && now != platform::ServiceState::Stopped) {
    TRY_VOID(sc.manager.stop(name));
    TRY_VOID(wait_for_state(sc, name, platform::ServiceState::Stopped));
    now = platform::ServiceState::Stopped;
  }
  // Without `restart`, any state other than Running leads to a start request, and a running
  // service is left alone.
  if (now != platform::ServiceState::Running) {
    TRY_VOID(sc.manager.start(name));
    TRY_VOID(wait_for_state(sc, name, platform::ServiceState::Running));
  }
  return {};
}

// Steps without an "action", such as "directories", count as matching, and an empty list gives
// true.
bool actions_all_match(const std::vector<InstallStep>& steps) {
  for (const auto& s : steps) {
    if (s.is_object()) {
      auto a = s.find("action");
      if (a != s.end() && a->is_string() && a->get<std::string>() == "mismatch") return false;
    }
  }
  return true;
}

bool step_was_created(const InstallStep& step) {
  if (!step.is_object()) return false;
  auto a = step.find("action");
  // Checks that the entry is there and is text before reading it, so a step without an "action"
  // gives false and no exception.
  return a != step.end() && a->is_string() && a->get<std::string>() == "created";
}

}  // namespace tarvek::station
