#include "tarvek-station/src/components/setup_step.hpp"

#include <set>
#include <system_error>

#include "platform/json_file.hpp"
#include "platform/console.hpp"
#include "tarvek-station/src/components/index.hpp"
#include "tarvek-station/src/config/components.hpp"

namespace fs = std::filesystem;

namespace tarvek::station::components {

namespace {

constexpr std::size_t QUIET_UP_TO = 20;

void write(const ConsoleWrite& print, std::string_view text) {
  if (print) print(text);
  else platform::write_stdout(text);
}

// Names of the components that "component:NAME/..." texts anywhere in the value refer to.
void referenced_components(const json::Json& value, std::set<std::string>& out) {
  // Only a string that starts with the prefix counts. The name runs to the first slash, or to the
  // end of the text when there is none; an invalid name is skipped silently.
  if (value.is_string()) {
    std::string_view text = value.get_ref<const std::string&>();
    if (!text.starts_with(COMPONENT_PREFIX)) return;
    text.remove_prefix(COMPONENT_PREFIX.size());
    std::string_view name = text.substr(0, text.find('/'));
    if (is_valid_component_name(name, MAX_COMPONENT_NAME)) out.emplace(name);
    return;
  }
  if (value.is_object() || value.is_array()) {
    // Iterating an object visits its member values, so keys are not examined.
    for (const auto& member : value) referenced_components(member, out);
  }
}

// A driver component whose driver step found no driver tool.
bool drivers_skipped(const ComponentInstallResult& result) {
  const auto drivers = result.find("drivers");
  return drivers != result.end() && drivers->is_object() && drivers->contains("skipped");
}

}  // namespace

void print_download_progress(std::size_t done, std::size_t total, DownloadProgress& state, const ConsoleWrite& print) {
  // This also keeps a total of zero away from the division below.
  if (total <= QUIET_UP_TO) return;
  // Integer division rounds down: of 25 files, the third gives 30 / 25 = 1 and prints 10%, the
  // fourth gives 1 again and prints nothing, the fifth gives 2 and prints 20%.
  const auto k = static_cast<unsigned>(done * 10 / total);
  if (k > state.counter) {
    state.counter = k;
    write(print, "  " + std::to_string(k * 10) + "%\n");
  }
}

json::Json component_result_json(const Result<ComponentInstallResult>& outcome) {
  if (outcome) return *outcome;
  return json::Json{{"error", error_chain_text(outcome.error())}};
}

std::vector<ComponentOutcome> install_components_step(const std::string& downloads_base, const fs::path& storage,
                                                      const std::vector<std::string>& names,
                                                      const StepOptions& options) {
  std::vector<ComponentOutcome> out;
  const std::size_t n = names.size();
  const StopFlag never_cancelled;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& name = names[i];
    write(options.print,
          "正在安装组件 " + name + "（" + std::to_string(i + 1) + "/" + std::to_string(n) + "）……\n");
    Result<ComponentInstallResult> outcome = [&]() -> Result<ComponentInstallResult> {
      TRY(IndexedRelease indexed, fetch_components_index(downloads_base, name, std::nullopt));
      DownloadProgress state;
      const std::string files_base = indexed.files_base;
      return install_component_release(
          storage, indexed.release,
          [files_base](const std::string& sha256, std::uint64_t bytes, const fs::path& target) {
            return download_component_file(files_base, sha256, bytes, target);
          },
          [&](std::size_t done, std::size_t total) { print_download_progress(done, total, state, options.print); },
          never_cancelled, options.install);
    }();
    if (!outcome) {
      write(options.print, "  组件 " + name + " 未装好：" + error_chain_text(outcome.error()) +
                               "（稍后可重新运行本程序）\n");
    } else if (drivers_skipped(*outcome)) {
      write(options.print, "  组件 " + name + " 的驱动无需安装：本系统没有驱动工具 " + options.install.driver_tool + "\n");
    }
    out.emplace_back(name, std::move(outcome));
  }
  return out;
}

std::optional<std::set<VersionPair>> versions_in_use(const fs::path& storage, const fs::path& station_json) {
  std::set<VersionPair> out;
  std::error_code ec;
  // Anything but a plain absence is read: a station.json that cannot be looked at counts as
  // one that does not read.
  if (fs::symlink_status(station_json, ec).type() == fs::file_type::not_found) return out;
  auto config = read_json_file<json::Json>(station_json);
  if (!config) return std::nullopt;
  std::set<std::string> referenced;
  referenced_components(*config, referenced);
  for (const auto& name : referenced) {
    // A referenced component whose active release cannot be read adds nothing to the set.
    if (auto active = read_active_release(storage, name)) out.emplace(name, active->version);
  }
  return out;
}

std::vector<std::string> station_component_names(bool deep) {
  return {"zwo-sdk", "zwo-camera-driver", "qhy-sdk", "prolific-pl2303", "wch-ch340", deep ? "astap-d80" : "guide-k100"};
}

std::vector<ComponentOutcome> install_station_components(const fs::path& storage, const std::string& origin,
                                                         bool deep, const fs::path& station_json,
                                                         StepOptions options) {
  std::string base = origin;
  while (base.ends_with('/')) base.pop_back();
  base += "/downloads/station/v3/";

  // This must run before the install step, which changes the active versions. An empty set still
  // allows pruning; only a missing result turns it off.
  if (auto in_use = versions_in_use(storage, station_json)) {
    options.install.also_in_use.insert(in_use->begin(), in_use->end());
  } else {
    // What the configuration uses is unknown: keep every version this time.
    options.install.prune = false;
  }
  return install_components_step(base, storage, station_component_names(deep), options);
}

}  // namespace tarvek::station::components
