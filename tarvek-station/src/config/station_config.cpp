#include "tarvek-station/src/config/station_config.hpp"

#include "platform/json_file.hpp"
#include "tarvek-station/src/config/components.hpp"

namespace tarvek::station {

Result<StationConfig> load_station_config(const std::filesystem::path& path) {
  TRY(json::Json doc, read_json_file<json::Json>(path));

  // The storage folder locates the component store, so it is needed before anything is typed.
  const json::Json* storage = nullptr;
  if (doc.is_object()) {
    auto site = doc.find("site");
    if (site != doc.end() && site->is_object()) {
      auto s = site->find("storage");
      if (s != site->end() && s->is_string()) storage = &*s;
    }
  }
  if (!storage) return fail("configuration has no site.storage");
  const std::filesystem::path storage_path(storage->get<std::string>());

  TRY_VOID(resolve_component_references(doc, storage_path));
  return json::from_value<StationConfig>(doc);
}

}  // namespace tarvek::station
