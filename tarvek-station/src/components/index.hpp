// The hub's component index, components.json, read up to the one release that is wanted, and
// the rules a release must meet before anything of it touches the disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "tarvek-station/src/components/records.hpp"

namespace tarvek::station::components {

// The index is never read past this many bytes.
inline constexpr std::uint64_t INDEX_LIMIT = 16ull * 1024 * 1024;

struct IndexedRelease {
  Release release;
  std::string files_base;  // URL prefix of the files, each named by its SHA-256
};

// The first release named `name` (and, when given, of that version); comparisons byte for byte.
std::optional<Release> find_release(const std::vector<Release>& releases, std::string_view name,
                                    const std::optional<std::string>& version);

// From a generic value: a repeated member was already dropped by the value, so releases are
// checked for repeats only by the text form below.
Result<Release> parse_components_index(const json::Json& index, std::string_view name,
                                       const std::optional<std::string>& version);
// From the index's text: every release is read strictly, repeated members refused, errors with
// their line and column.
Result<Release> parse_components_index_text(std::string_view text, std::string_view name,
                                            const std::optional<std::string>& version);

// GETs downloads_base + "components.json" (no client identity) and finds the release in it.
Result<IndexedRelease> fetch_components_index(const std::string& downloads_base, std::string_view name,
                                              const std::optional<std::string>& version);

// The files base named by the index, or downloads_base + "components/"; it must start with
// "https://" and end with "/".
Result<std::string> index_files_base(const json::Json& index, const std::string& downloads_base);

// What installation requires of a release: "invalid component release" for its name, version
// or an empty file list, "invalid component file list" for a file's path or SHA-256.
Result<void> validate_release(const Release& release);

}  // namespace tarvek::station::components
