// Setup's component step: the station's software components installed one after the other,
// each with its progress and outcome on the console. One component's failure never stops the
// others; its error stands as its outcome.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "tarvek-station/src/components/release_install.hpp"

namespace tarvek::station::components {

// Console text, UTF-8 bytes as they are.
using ConsoleWrite = std::function<void(std::string_view)>;

struct StepOptions {
  InstallOptions install;
  ConsoleWrite print;  // empty: standard output
};

using ComponentOutcome = std::pair<std::string, Result<ComponentInstallResult>>;

// The last tenth printed for one component.
struct DownloadProgress {
  unsigned counter = 0;
};

// "  10%" to "  100%", each once as files arrive; nothing for components of 20 files or fewer.
void print_download_progress(std::size_t done, std::size_t total, DownloadProgress& state, const ConsoleWrite& print);

// The summary's value for one outcome: the result itself, or {"error": chain}.
json::Json component_result_json(const Result<ComponentInstallResult>& outcome);

// For each name: fetch the index, install the first release of that name. Never fails as a whole.
std::vector<ComponentOutcome> install_components_step(const std::string& downloads_base,
                                                      const std::filesystem::path& storage,
                                                      const std::vector<std::string>& names,
                                                      const StepOptions& options);

// The six names setup installs; the sixth is the large star database for a deep-sky station.
std::vector<std::string> station_component_names(bool deep);

// The active version of every component that "component:" texts in station.json refer to;
// nothing when the file is missing, none when it does not read as JSON.
std::optional<std::set<VersionPair>> versions_in_use(const std::filesystem::path& storage,
                                                     const std::filesystem::path& station_json);

// Setup's component step from the hub origin. Before anything is pruned, the active version of
// every component that station.json refers to counts as in use; a station.json that exists but
// does not read as JSON stops all pruning for this run.
std::vector<ComponentOutcome> install_station_components(const std::filesystem::path& storage,
                                                         const std::string& origin, bool deep,
                                                         const std::filesystem::path& station_json,
                                                         StepOptions options);

}  // namespace tarvek::station::components
