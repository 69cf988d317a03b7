/*
 * Turns "component:" texts in a configuration into real paths. The recursive walk hands each
 * matching string to the resolver, which splits off the component name, reads that component's
 * active version, builds the path and accepts it only if it exists and, links followed, lies
 * inside the components folder. Only then does the version enter the process-wide registry, which
 * one mutex guards and which is read by copy. Names and segments are checked as text before they
 * become parts of a path.
 */
#include "tarvek-station/src/config/components.hpp"

#include <system_error>
#include <vector>

#include "platform/json_file.hpp"
#include "common/text.hpp"

namespace tarvek::station {

ComponentsInUse& ComponentsInUse::instance() {
  // Built on the first call; the language makes that first construction safe when several threads
  // arrive at once.
  static ComponentsInUse registry;
  return registry;
}

void ComponentsInUse::add(const std::string& name, const std::string& version) {
  std::lock_guard lock(mutex_);
  // The whole pair is the key: a repeated pair changes nothing, while two versions of one
  // component both stay.
  entries_.emplace(name, version);
}

std::set<ComponentsInUse::Entry> ComponentsInUse::snapshot() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

bool is_valid_component_name(std::string_view text, std::size_t max) {
  // The empty test must come first, as front() on an empty view is undefined. Refusing a leading
  // dot also rules out "." and "..".
  if (text.empty() || text.size() > max || text.front() == '.') return false;
  for (char ch : text) {
    bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
              ch == '.' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

bool is_valid_segment(std::string_view segment) {
  if (is_valid_component_name(segment, MAX_COMPONENT_SEGMENT)) return true;
  if (segment.find(' ') == std::string_view::npos) return false;
  // The copy serves the test alone, so the path keeps its spaces: "dark frames" is checked as
  // "dark_frames" but looked up as written.
  std::string spaced(segment);
  for (char& ch : spaced)
    if (ch == ' ') ch = '_';
  return is_valid_component_name(spaced, MAX_COMPONENT_SEGMENT);
}

std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Runs one step past the last character so that the end closes the last segment: "a/b" gives "a"
  // and "b", "a/" gives "a" and an empty one, and an empty path gives one empty segment.
  for (std::size_t k = 0; k <= path.size(); ++k) {
    if (k == path.size() || path[k] == '/') {
      out.push_back(path.substr(start, k - start));
      start = k + 1;
    }
  }
  return out;
}

}  // namespace

bool is_valid_component_path(std::string_view path) {
  for (auto segment : split_segments(path))
    if (!is_valid_segment(segment)) return false;
  return true;
}

std::filesystem::path components_dir(const std::filesystem::path& storage) {
  return storage / "station" / "components";
}

namespace {

// Compares whole path parts, not characters, so a sibling "components2" does not pass as inside
// "components". A path that cannot be resolved counts as outside.
bool inside_store(const std::filesystem::path& resolved, const std::filesystem::path& store) {
  std::error_code ec;
  const auto real = std::filesystem::canonical(resolved, ec);
  if (ec) return false;
  const auto root = std::filesystem::canonical(store, ec);
  if (ec) return false;
  auto r = real.begin();
  for (auto part = root.begin(); part != root.end(); ++part, ++r) {
    if (r == real.end() || *r != *part) return false;
  }
  return true;
}

}  // namespace

std::optional<Active> read_active_release(const std::filesystem::path& storage, std::string_view name) {
  // The name is joined unchecked, so callers must validate it first, as the resolver below does.
  auto active = read_json_file<Active>(components_dir(storage) / std::string(name) / "active.json");
  if (!active) return std::nullopt;
  return std::move(*active);
}

Result<std::filesystem::path> resolve_component_reference(const std::filesystem::path& storage,
                                                          std::string_view reference) {
  if (reference.size() < COMPONENT_PREFIX.size() || !reference.starts_with(COMPONENT_PREFIX)) {
    return fail("not a component reference");
  }
  std::string_view rest = reference.substr(COMPONENT_PREFIX.size());
  std::string_view name = rest;
  std::optional<std::string_view> path;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    name = rest.substr(0, slash);
    // A slash with nothing after it leaves the path unset, so "component:NAME/" means the version
    // folder, like "component:NAME".
    if (slash + 1 < rest.size()) path = rest.substr(slash + 1);
  }
  if (!is_valid_component_name(name, MAX_COMPONENT_NAME) || (path && !is_valid_component_path(*path))) {
    return fail("invalid component reference " + quoted_input(reference));
  }

  auto active = read_active_release(storage, name);
  // The version names a folder: anything but one plain segment (an absolute path, "..", a
  // separator) would lead out of the store, so it counts as no installed version at all.
  if (!active || !is_valid_segment(active->version)) {
    return fail("component " + std::string(name) + " is not installed");
  }

  std::filesystem::path resolved = components_dir(storage) / std::string(name) / active->version;
  if (path) {
    // Appending an absolute path would discard everything before it; the segment check above has
    // already excluded separators.
    for (auto segment : split_segments(*path)) resolved /= std::string(segment);
  }
  std::error_code ec;
  auto status = std::filesystem::status(resolved, ec);
  if (ec || !std::filesystem::exists(status)) return fail("component file " + quoted_input(path_text(resolved)) + " missing");
  // A link inside the store (a version folder, a file) may point anywhere: what the reference
  // names, links followed, must still be inside the components folder, or it names nothing
  // that was installed.
  if (!inside_store(resolved, components_dir(storage))) {
    return fail("component " + std::string(name) + " is not installed");
  }

  ComponentsInUse::instance().add(std::string(name), active->version);
  return resolved;
}

Result<void> resolve_component_references(json::Json& value, const std::filesystem::path& storage) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() >= COMPONENT_PREFIX.size() && text.starts_with(COMPONENT_PREFIX)) {
      // The text refers into the value itself, so it must be resolved before the assignment below
      // overwrites it.
      TRY(auto resolved, resolve_component_reference(storage, text));
      value = path_text(resolved);
    }
    return {};
  }
  if (value.is_object() || value.is_array()) {
    // A generic object keeps its keys ascending, so this walks members in key order.
    for (auto& member : value) TRY_VOID(resolve_component_references(member, storage));
  }
  return {};
}

}  // namespace tarvek::station
