#include "tarvek-station/src/config/station_config.hpp"

#include <new>
#include <stdexcept>

#include "platform/json_file.hpp"
#include "tarvek-station/src/config/components.hpp"

namespace tarvek::station {

namespace {

Result<StationConfig> read_document(json::Json& doc) {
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
  // Read as the site record reads it, so a text the record would refuse (one holding NUL)
  // never locates the store, with the record's own message.
  TRY(const std::filesystem::path storage_path, json::from_value<std::filesystem::path>(*storage));

  TRY_VOID(resolve_component_references(doc, storage_path));
  // Read where it stands: the typed records are the only copy made.
  return json::from_value<StationConfig>(doc);
}

}  // namespace

Result<StationConfig> station_config_from_document(json::Json doc) {
  try {
    return read_document(doc);
  } catch (const std::bad_alloc&) {
    json::release(doc);
    return fail("out of memory");
  } catch (const std::length_error&) {
    json::release(doc);
    return fail("out of memory");
  }
}

Result<StationConfig> load_station_config(const std::filesystem::path& path) {
  TRY(json::Json doc, read_json_file<json::Json>(path));
  return station_config_from_document(std::move(doc));
}

}  // namespace tarvek::station
