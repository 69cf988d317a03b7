// Installing one published release into the component store and making it the component's
// active version: an intact version folder is kept, otherwise every file is downloaded into a
// staging folder, verified, archives unpacked, and the staging folder swapped in; then
// release.json, the driver tool for drivers, active.json, and pruning of folders no longer
// needed.
//
// Store: STORAGE/station/components/NAME/{active.json, VERSION/, .VERSION-UUID/ (staging)}.
#pragma once

#include <cstddef>
#include <cstdint>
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
#include "common/stop.hpp"
#include "platform/command_runner.hpp"
#include "tarvek-station/src/components/records.hpp"

namespace tarvek::station::components {

// Fetches the file published under `sha256` into `target`, at most `bytes` long.
using DownloadFile =
    std::function<Result<void>(const std::string& sha256, std::uint64_t bytes, const std::filesystem::path& target)>;
// (files done, files total) after each downloaded file, done counting from 1.
using InstallProgress = std::function<void(std::size_t done, std::size_t total)>;
// Renames a folder entry; the store's swap goes through it.
using RenameFolder = std::function<Result<void>(const std::filesystem::path& from, const std::filesystem::path& to)>;

// {"name", "version", "previous", "fetched_files", "drivers", "pruned", "takes_effect"}.
using ComponentInstallResult = json::Json;

// (component name, version)
using VersionPair = std::pair<std::string, std::string>;

inline constexpr std::string_view DEFAULT_DRIVER_TOOL = "pnputil";

struct InstallOptions {
  explicit InstallOptions(platform::CommandRunner& r) : runner(r) {}

  platform::CommandRunner& runner;  // starts the driver tool
  std::string driver_tool = std::string(DEFAULT_DRIVER_TOOL);
  // Versions kept by pruning beside those the loaded configuration uses.
  std::set<VersionPair> also_in_use;
  bool prune = true;
  RenameFolder rename_folder;  // empty: the file system's rename
};

Result<ComponentInstallResult> install_component_release(const std::filesystem::path& storage,
                                                         const Release& release, const DownloadFile& download,
                                                         const InstallProgress& progress, const StopFlag& cancel,
                                                         const InstallOptions& options);

// GET files_base + sha256 into target, limited to `bytes`, flushed to the disk.
Result<void> download_component_file(const std::string& files_base, const std::string& sha256, std::uint64_t bytes,
                                     const std::filesystem::path& target);

// folder / segment / segment ... for each "/"-separated segment of `path`.
std::filesystem::path component_file_path(const std::filesystem::path& folder, std::string_view path);

// What pruning keeps of one component folder.
struct PruneRules {
  std::string component;
  std::string active;
  std::optional<std::string> previous;
  std::set<VersionPair> in_use;
};

// Removes one entry of a component folder unless the rules keep it; symbolic links, files and
// names that are not valid UTF-8 are never touched. The name when the entry was removed.
std::optional<std::string> prune_old_version(const std::filesystem::path& entry, const PruneRules& rules);

// The driver tool's outcome: {"exit": code, "output": [non-empty trimmed lines]} for exit codes
// 0, 259 and 3010; "pnputil failed (CODE): OUTPUT" otherwise. A tool named without a "/" that is
// not on this system installs nothing and gives {"skipped": "no driver tool NAME on this system"}.
Result<json::Json> install_drivers(const std::filesystem::path& version_folder, const InstallOptions& options);

}  // namespace tarvek::station::components
