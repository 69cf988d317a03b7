/*
 * Writes a component release in the form kept on disk, and maps the component kind to and from its
 * name. Both directions of that mapping use one list of names.
 */
#include "tarvek-station/src/components/records.hpp"

namespace tarvek::station::components {

namespace {

// The positions are the values of ComponentKind, so the order must follow the enum: index 2 is
// "driver" and ComponentKind::Driver. A new kind needs its name at the matching place.
const std::vector<std::string_view>& kind_names() {
  static const std::vector<std::string_view> names{"library", "data", "driver"};
  return names;
}

}  // namespace

std::string_view kind_name(ComponentKind kind) { return kind_names()[static_cast<std::size_t>(kind)]; }

json::OrderedJson release_record(const Release& release) {
  json::OrderedJson files = json::OrderedJson::array();
  for (const auto& f : release.files) {
    json::OrderedJson file = json::OrderedJson::object();
    file["path"] = f.path;
    file["bytes"] = f.bytes;
    file["sha256"] = f.sha256;
    files.push_back(std::move(file));
  }
  // Members are written in the order they are assigned, which has to stay the declared one.
  json::OrderedJson o = json::OrderedJson::object();
  o["name"] = release.name;
  o["version"] = release.version;
  o["kind"] = kind_name(release.kind);
  o["files"] = std::move(files);
  o["notes"] = release.notes;
  // The two optional members differ when absent: this one is written as null, the signature is
  // left out.
  o["publishedAt"] = release.published_at ? json::OrderedJson(*release.published_at) : json::OrderedJson(nullptr);
  if (release.signature) o["signature"] = *release.signature;
  return o;
}

}  // namespace tarvek::station::components

namespace tarvek::json {

Result<station::components::ComponentKind> Reader<station::components::ComponentKind>::read(const Ctx& c,
                                                                                          const Node& n) {
  TRY(std::size_t k, read_variant_name(c, n, "ComponentKind", station::components::kind_names()));
  return static_cast<station::components::ComponentKind>(k);
}

}  // namespace tarvek::json
