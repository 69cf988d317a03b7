#include "tarvek-station/src/components/release_install.hpp"

#include <system_error>

#include "platform/json_file.hpp"
#include "common/text.hpp"
#include "platform/crypto.hpp"
#include "platform/file_handle.hpp"
#include "platform/fs.hpp"
#include "tarvek-station/src/components/index.hpp"
#include "tarvek-station/src/components/tar_reader.hpp"
#include "tarvek-station/src/config/components.hpp"
#include "tarvek-station/src/station/web/request.hpp"

namespace fs = std::filesystem;

namespace tarvek::station::components {

namespace {

constexpr std::string_view ARCHIVE_SUFFIX = ".tar.gz";
// Added to the archive's full name: "lib/a.tar.gz" leaves "lib/a.tar.gz.unpacked", holding the
// SHA-256 the release lists for it.
constexpr std::string_view MARKER_SUFFIX = ".unpacked";

// Returns a view into the given text, so that text must outlive the result; blank text gives an
// empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(ws);
  return s.substr(first, last - first + 1);
}

Error fs_error(const std::error_code& ec) { return platform::os_error(ec.value()); }

// Present as anything at all: a folder, a file, a link (even a dangling one).
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  // The link itself is looked at, not its target, so a dangling link in the version's place is
  // moved aside like an old folder instead of being taken for a free name.
  auto st = fs::symlink_status(p, ec);
  return !ec && fs::exists(st);
}

fs::path marker_path(const fs::path& folder, const ComponentFile& f) {
  fs::path p = component_file_path(folder, f.path);
  p += std::string(MARKER_SUFFIX);
  return p;
}

// The suffix is compared exactly; "a.TAR.GZ" is installed as a plain file.
bool is_archive(const ComponentFile& f) { return std::string_view(f.path).ends_with(ARCHIVE_SUFFIX); }

// Size and lowercase SHA-256 of a file.
Result<std::pair<std::uint64_t, std::string>> measure(const fs::path& p) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  if (ec) return fail(fs_error(ec));
  TRY(auto digest, platform::sha256_file(p));
  return std::pair{static_cast<std::uint64_t>(size), hex_lower(digest)};
}

bool matches(const ComponentFile& f, const std::pair<std::uint64_t, std::string>& m) {
  // Exact text: a hash published in upper case never matches the lowercase digest.
  return m.first == f.bytes && m.second == f.sha256;
}

bool file_intact(const fs::path& version_folder, const ComponentFile& f) {
  if (is_archive(f)) {
    // The archive itself is gone; its marker vouches for what was unpacked.
    auto text = read_file_bytes(marker_path(version_folder, f));
    // A marker that is missing, unreadable or holds another hash means not intact, which leads to
    // a new download rather than an error.
    return text && is_valid_utf8(*text) && trim(*text) == f.sha256;
  }
  // Plain files are hashed in full on each check, and one that cannot be measured counts as
  // changed.
  auto m = measure(component_file_path(version_folder, f.path));
  return m && matches(f, *m);
}

bool version_intact(const fs::path& version_folder, const Release& release) {
  for (const auto& f : release.files)
    if (!file_intact(version_folder, f)) return false;
  return true;
}

Result<void> write_marker(const fs::path& p, std::string_view text) {
  TRY(auto file, platform::FileHandle::create_truncate(p));
  std::size_t done = 0;
  // A write may take only part of the text, so the loop goes on from where it stopped. Zero bytes
  // written is turned into an error, as the loop would otherwise never end.
  while (done < text.size()) {
    TRY(std::size_t n, file.write_some(text.data() + done, text.size() - done));
    if (n == 0) return fail(platform::os_error(EIO));
    done += n;
  }
  return file.sync();
}

Result<void> rename_entry(const InstallOptions& options, const fs::path& from, const fs::path& to) {
  // A rename function given in the options replaces the file system's own, for both directions of
  // the swap.
  if (options.rename_folder) return options.rename_folder(from, to);
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return fail(fs_error(ec));
  return {};
}

// The staging and aside folders lie next to the version folder, so putting them in place is a
// rename within one parent folder. For version "1.2" the name is ".1.2-" and a random UUID, which
// keeps separate attempts apart.
fs::path fresh_hidden_name(const fs::path& component_folder, const std::string& version) {
  return component_folder / ("." + version + "-" + platform::random_uuid_v4());
}

// Every file downloaded, verified and (archives) unpacked under `staging`.
Result<void> fill_staging(const fs::path& staging, const Release& release, const DownloadFile& download,
                          const InstallProgress& progress, const StopFlag& cancel) {
  const std::size_t total = release.files.size();
  for (std::size_t i = 0; i < total; ++i) {
    const ComponentFile& f = release.files[i];
    // Looked at before each file only: a request made during the last file no longer stops the
    // installation here.
    if (cancel.requested()) return fail("cancelled");
    const fs::path target = component_file_path(staging, f.path);
    std::error_code ec;
    // The first pass also creates the staging folder and, for a new component, the component
    // folder above it.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(fs_error(ec));
    TRY_VOID(download(f.sha256, f.bytes, target));
    // The file is measured again on disk, so the check does not depend on what the given download
    // function verified.
    TRY(auto m, measure(target));
    if (!matches(f, m)) return fail(f.path + ": size or SHA-256 differs");
    if (is_archive(f)) {
      // Unpacked beside the archive: "lib/a.tar.gz" spills into "lib".
      auto unpacked = extract_tar_gz(target, target.parent_path());
      if (!unpacked) return fail(std::move(unpacked.error()).context("unpack " + f.path));
      fs::remove(target, ec);
      if (ec) return fail(fs_error(ec));
      // Written last, once the unpacking and the removal of the archive have succeeded, since a
      // later check goes by the marker alone.
      TRY_VOID(write_marker(marker_path(staging, f), f.sha256));
    }
    if (progress) progress(i + 1, total);
  }
  return {};
}

// Puts the staging folder in the version folder's place. An old version folder is moved aside
// first and put back when the staging folder cannot take its place, so a failed swap never
// loses the version that was there; a leftover aside folder is pruned later.
Result<void> swap_in(const fs::path& staging, const fs::path& version_folder, const fs::path& component_folder,
                     const std::string& version, const InstallOptions& options) {
  if (!entry_exists(version_folder)) {
    TRY_VOID(rename_entry(options, staging, version_folder));
  } else {
    const fs::path aside = fresh_hidden_name(component_folder, version);
    TRY_VOID(rename_entry(options, version_folder, aside));
    auto in = rename_entry(options, staging, version_folder);
    if (!in) {
      (void)rename_entry(options, aside, version_folder);
      return in;
    }
    std::error_code ec;
    fs::remove_all(aside, ec);  // what stays is pruned with the next installation
  }
  platform::sync_dir_after_change(component_folder);
  return {};
}

// "a\r\n\n b" gives "a" and "b". Text that ends with a newline runs the loop once more on an empty
// rest, which is dropped.
std::vector<std::string> nonblank_trimmed_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = trim(text.substr(start, end - start));
    if (!line.empty()) out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

std::vector<std::string> prune(const fs::path& component_folder, const PruneRules& rules) {
  // The names are collected before anything is deleted, so the removals do not disturb the folder
  // listing.
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(component_folder, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  std::vector<std::string> pruned;
  for (const auto& entry : entries)
    if (auto name = prune_old_version(entry, rules)) pruned.push_back(std::move(*name));
  return pruned;
}

}  // namespace

// Joins segment by segment, which gives the platform's own separators; the step at k ==
// path.size() closes the last segment. It does not check the path, so the release has to be
// validated first.
fs::path component_file_path(const fs::path& folder, std::string_view path) {
  fs::path out = folder;
  std::size_t start = 0;
  for (std::size_t k = 0; k <= path.size(); ++k) {
    if (k == path.size() || path[k] == '/') {
      out /= std::string(path.substr(start, k - start));
      start = k + 1;
    }
  }
  return out;
}

// Gives the name of a folder it removed, and nothing when the entry was kept or could not be
// removed completely. Staging and aside folders left from earlier runs go this way too, as their
// hidden names match none of the kept versions.
std::optional<std::string> prune_old_version(const fs::path& entry, const PruneRules& rules) {
  std::error_code ec;
  auto st = fs::symlink_status(entry, ec);
  // Links are left alone, and so are plain files such as active.json.
  if (ec || fs::is_symlink(st) || !fs::is_directory(st)) return std::nullopt;
  std::string name = entry.filename().string();
  if (!is_valid_utf8(name)) return std::nullopt;
  if (name == rules.active || (rules.previous && name == *rules.previous)) return std::nullopt;
  // Versions in use stay even when they are neither active nor previous.
  if (rules.in_use.contains(VersionPair{rules.component, name})) return std::nullopt;
  fs::remove_all(entry, ec);
  if (ec) return std::nullopt;
  return name;
}

Result<json::Json> install_drivers(const fs::path& version_folder, const InstallOptions& options) {
  // The pattern together with /subdirs covers .inf files at any depth of the version folder.
  const std::vector<std::string> args{"/add-driver", (version_folder / "*.inf").string(), "/subdirs", "/install"};
  TRY(auto ran, options.runner.run(options.driver_tool, args, ""));
  const std::string text = lossy_utf8(ran.out);
  if (ran.status.signalled) {
    // No exit code to show: the way it ended stands in its place.
    return fail("pnputil failed (" + ran.status.text() + "): " + std::string(trim(text)));
  }
  const int code = ran.status.code;
  // 259 and 3010 are accepted like 0; the code is passed on as "exit", so the caller can still
  // tell them apart.
  if (code != 0 && code != 259 && code != 3010) {
    return fail("pnputil failed (" + std::to_string(code) + "): " + std::string(trim(text)));
  }
  json::Json drivers = json::Json::object();
  drivers["exit"] = code;
  drivers["output"] = nonblank_trimmed_lines(text);
  return drivers;
}

Result<void> download_component_file(const std::string& files_base, const std::string& sha256, std::uint64_t bytes,
                                     const fs::path& target) {
  // The hash is the file's name on the server and is appended directly, so files_base must end
  // with "/".
  return web::download_to_file(files_base + sha256, target, bytes);
}

// The order of the steps matters: active.json is written only after the files, release.json and
// the drivers have succeeded, so a failure before that leaves the earlier choice of version in
// force.
Result<ComponentInstallResult> install_component_release(const fs::path& storage, const Release& release,
                                                         const DownloadFile& download,
                                                         const InstallProgress& progress, const StopFlag& cancel,
                                                         const InstallOptions& options) {
  TRY_VOID(validate_release(release));
  const fs::path component_folder = components_dir(storage) / release.name;
  const fs::path version_folder = component_folder / release.version;

  std::size_t fetched = 0;
  // Repair is all or nothing: one damaged file causes the whole release to be fetched again, and
  // fetched_files is either 0 or the full count.
  if (!entry_exists(version_folder) || !version_intact(version_folder, release)) {
    const fs::path staging = fresh_hidden_name(component_folder, release.version);
    auto placed = fill_staging(staging, release, download, progress, cancel);
    if (placed) placed = swap_in(staging, version_folder, component_folder, release.version, options);
    if (!placed) {
      std::error_code ec;
      // Also reached when the swap succeeded and only the folder sync failed; staging has then
      // been renamed away and there is nothing left to remove.
      fs::remove_all(staging, ec);
      return fail(std::move(placed.error()));
    }
    fetched = release.files.size();
  }

  // Rewritten even when no file was fetched, so changed notes or a new signature still reach the
  // disk.
  TRY_VOID(write_json_atomic(version_folder / "release.json", release_record(release)));

  json::Json drivers = nullptr;
  // Runs on each installation of a driver component, including one whose files were already
  // intact.
  if (release.kind == ComponentKind::Driver) {
    TRY(drivers, install_drivers(version_folder, options));
  }

  // Has to be read before active.json is overwritten below. With 2.0 active and 1.0 before it,
  // installing 3.0 records 2.0 as previous, while installing 2.0 again keeps 1.0.
  std::optional<std::string> previous;
  if (auto current = read_active_release(storage, release.name)) {
    // Installing the version in force again keeps the one before it.
    previous = current->version == release.version ? current->previous : std::optional(current->version);
  }
  json::OrderedJson active = json::OrderedJson::object();
  active["version"] = release.version;
  active["previous"] = previous ? json::OrderedJson(*previous) : json::OrderedJson(nullptr);
  TRY_VOID(write_json_atomic(component_folder / "active.json", active));

  std::vector<std::string> pruned;
  if (options.prune) {
    PruneRules rules{release.name, release.version, previous, ComponentsInUse::instance().snapshot()};
    // The rules follow what active.json says at this moment; if it cannot be read, the values
    // worked out above stand.
    if (auto now = read_active_release(storage, release.name)) {
      rules.active = now->version;
      rules.previous = now->previous;
    }
    // The caller's own list is added to the snapshot, so a version named in either is kept.
    rules.in_use.insert(options.also_in_use.begin(), options.also_in_use.end());
    pruned = prune(component_folder, rules);
  }

  json::Json result = json::Json::object();
  result["name"] = release.name;
  result["version"] = release.version;
  result["previous"] = previous ? json::Json(*previous) : json::Json(nullptr);
  result["fetched_files"] = fetched;
  result["drivers"] = std::move(drivers);
  result["pruned"] = pruned;
  result["takes_effect"] = release.kind == ComponentKind::Driver ? "now" : "at the next station start";
  return result;
}

}  // namespace tarvek::station::components
