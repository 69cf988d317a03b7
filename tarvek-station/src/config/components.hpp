// "component:NAME/PATH" references in station.json: each names a file or folder inside the
// active version of a component installed in the component store, and is replaced by that
// path while the configuration loads.
//
// Store layout: STORAGE/station/components/NAME/active.json names the active VERSION, whose
// folder is STORAGE/station/components/NAME/VERSION. NAME, VERSION and every PATH segment are
// single path segments of a small character set, never "." or "..", so a reference cannot
// reach outside the store.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/record.hpp"

namespace tarvek::station {

inline constexpr std::string_view COMPONENT_PREFIX = "component:";
inline constexpr std::size_t MAX_COMPONENT_NAME = 40;
inline constexpr std::size_t MAX_COMPONENT_SEGMENT = 120;

// A component's active.json, as the component store writes it.
struct Active {
  std::string version;                  // folder name of the active version
  std::optional<std::string> previous;  // the version before it, if any

  static constexpr std::string_view record_name = "struct Active";
  static constexpr json::Unknown record_unknown = json::Unknown::Skip;
  static auto record_fields() {
    using R = Active;
    return std::tuple{json::req("version", &R::version), json::opt("previous", &R::previous)};
  }
};

// (component name, version) pairs that the configuration loads of this process resolved; the
// component store keeps those versions when it prunes. Only grows.
class ComponentsInUse {
 public:
  using Entry = std::pair<std::string, std::string>;

  static ComponentsInUse& instance();

  void add(const std::string& name, const std::string& version);
  // A copy, ordered by name and then version.
  std::set<Entry> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::set<Entry> entries_;
};

// 1 to `max` characters of A-Z a-z 0-9 "-" "." "_", not starting with ".".
bool is_valid_component_name(std::string_view text, std::size_t max);
// Segments split at "/", each a valid name of up to 120 characters, or one after spaces are
// read as "_"; empty segments are invalid.
bool is_valid_component_path(std::string_view path);

// STORAGE/station/components.
std::filesystem::path components_dir(const std::filesystem::path& storage);

// The component's active.json, or none when it is missing, unreadable or not an `Active`.
std::optional<Active> read_active_release(const std::filesystem::path& storage, std::string_view name);

// The path a reference stands for; it must exist. Records the version in ComponentsInUse.
Result<std::filesystem::path> resolve_component_reference(const std::filesystem::path& storage,
                                                          std::string_view reference);

// Replaces, depth first and with object members in ascending key order, every text that starts
// with "component:" by its path. Stops at the first failure (replacements before it stay).
Result<void> resolve_component_references(json::Json& value, const std::filesystem::path& storage);

}  // namespace tarvek::station
