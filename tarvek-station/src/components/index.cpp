/*
 * Picks one release out of the hub's component index and checks what an installation will rely on.
 * The generic form and the text form both build a node tree and then share the same path: locate
 * the list, read all of it, search it. They differ in the context they pass along, which decides
 * whether errors can point into the text. Checking the chosen release is a separate step that the
 * search does not perform.
 */
#include "tarvek-station/src/components/index.hpp"

#include "tarvek-station/src/config/components.hpp"

namespace tarvek::station::components {

namespace {

// The whole list is read before the search, so one malformed release makes the lookup fail even
// when the wanted one is well formed.
Result<Release> pick(const json::Ctx& c, const json::Node& list, std::string_view name,
                     const std::optional<std::string>& version) {
  auto releases = json::read<std::vector<Release>>(c, list);
  if (!releases) return fail(std::move(releases.error()).context("invalid components.json"));
  auto found = find_release(*releases, name, version);
  if (!found) {
    return fail("component " + std::string(name) + " " + (version ? *version : std::string("(any version)")) +
                " is not published");
  }
  return std::move(*found);
}

// The index's "components" member, none when the index is no object or lacks it. A repeated
// member counts with its last value, as the generic reading of the index has it.
const json::Node* components_member(const json::Node& index) {
  const json::Node* out = nullptr;
  if (index.kind != json::Node::Kind::Object) return out;
  for (const auto& m : index.members)
    if (m.key == "components") out = &m.value;
  return out;
}

Result<Release> pick_member(const json::Ctx& c, const json::Node& index, std::string_view name,
                            const std::optional<std::string>& version) {
  if (const json::Node* list = components_member(index)) return pick(c, *list, name, version);
  // A missing member reads as null, which has no place in the text to point at.
  return pick(json::Ctx{{}, false}, json::Node{}, name, version);
}

bool is_hex_digit(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// Checks the form only: 64 hex digits, the 32 bytes of a SHA-256, in either case.
bool is_sha256_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (char ch : text)
    if (!is_hex_digit(ch)) return false;
  return true;
}

}  // namespace

// Returns a copy, so the result does not depend on the list. Without a version the list's order
// decides: with 2.0 listed before 1.0 under the same name, 2.0 is taken.
std::optional<Release> find_release(const std::vector<Release>& releases, std::string_view name,
                                    const std::optional<std::string>& version) {
  for (const auto& r : releases) {
    if (r.name == name && (!version || r.version == *version)) return r;
  }
  return std::nullopt;
}

Result<Release> parse_components_index(const json::Json& index, std::string_view name,
                                       const std::optional<std::string>& version) {
  // The value no longer knows its source text, hence the empty context without positions.
  json::Node root = json::node_from_json(index);
  return pick_member(json::Ctx{{}, false}, root, name, version);
}

Result<Release> parse_components_index_text(std::string_view text, std::string_view name,
                                            const std::optional<std::string>& version) {
  json::Node root = json::parse_located(text);
  return pick_member(json::Ctx{text, true}, root, name, version);
}

Result<std::string> index_files_base(const json::Json& index, const std::string& downloads_base) {
  // The default is built by plain joining, so downloads_base has to end with "/" itself.
  std::string base = downloads_base + "components/";
  if (index.is_object()) {
    auto it = index.find("files_base");
    // A files_base that is not a string is passed over and the default stays.
    if (it != index.end() && it->is_string()) base = it->get<std::string>();
  }
  // The default goes through this check too, so a downloads_base without https fails here unless
  // the index names a valid base.
  if (base.size() < 8 || !base.starts_with("https://") || !base.ends_with("/")) {
    return fail("invalid files_base " + base);
  }
  return base;
}

// Must run before paths are built from a release: its name and version become folder names, and
// the file paths are joined below them. The empty list is refused because an existing folder would
// otherwise count as intact with nothing to compare.
Result<void> validate_release(const Release& release) {
  if (!is_valid_component_name(release.name, MAX_COMPONENT_NAME) ||
      !is_valid_component_name(release.version, MAX_COMPONENT_NAME) || release.files.empty()) {
    return fail("invalid component release");
  }
  for (const auto& f : release.files) {
    if (!is_valid_component_path(f.path) || !is_sha256_text(f.sha256)) return fail("invalid component file list");
  }
  return {};
}

}  // namespace tarvek::station::components
