// The installer's entry: prepares this machine as a station in one interactive run.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "platform/service_manager.hpp"
#include "tarvek-station/src/install/console.hpp"
#include "tarvek-station/src/install/enrollment.hpp"
#include "tarvek-station/src/install/services.hpp"
#include "tarvek-station/src/install/settings.hpp"

namespace tarvek::station {

// The JSON object install_station returns: "capture", "components", "config", "endpoint_id",
// "install", "program", "site", "ssh".
using SetupSummary = json::Json;

inline constexpr std::string_view DEEP_SKY_QUESTION = "这台是深空台站吗？深空台站会下载 1.2 GB 的 D80 星库（y/N）";
inline constexpr std::string_view NOT_ADMINISTRATOR = "需要管理员权限：请右键单击本程序，选择“以管理员身份运行”";
inline constexpr std::uint64_t RELEASES_LIMIT = 1024 * 1024;

// The component step: installs the station's components into `storage` and returns the
// summary's "components" object (name to result or {"error": ...}). It never fails. Without
// one, setup runs the component store's own step with the context's runner and console.
using ComponentStep = std::function<json::Json(const std::filesystem::path& storage, const std::string& origin,
                                               bool deep, const std::filesystem::path& station_json)>;

// What setup talks to.
struct SetupContext {
  SetupContext(Console& c, platform::CommandRunner& r, SetupSettings s)
      : console(c), runner(r), settings(std::move(s)) {}

  Console& console;
  platform::CommandRunner& runner;
  SetupSettings settings;
  ComponentStep components;
  std::function<bool()> is_administrator;                   // empty: the effective user is root
  Sleep sleep;                                              // empty: the thread sleeps
  EnvLookup env = process_environment();
  std::function<Result<std::filesystem::path>()> own_program;  // empty: the running executable
};

// Every step in order; the first failure is returned and what was done stays. A later run skips
// what left its file behind and repeats the rest.
Result<SetupSummary> install_station(const std::filesystem::path& root, const std::string& hub_origin,
                                     SetupContext& ctx);

}  // namespace tarvek::station
