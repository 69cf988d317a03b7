// components.json from the hub on arbitrary bytes: find a release, check it as installation
// does, and write it back. A release that reads must read back equal from its written form, and
// the generic reading of the same index must find the same release.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/record.hpp"
#include "tarvek-station/src/components/index.hpp"
#include "tarvek-station/src/components/records.hpp"

namespace sc = tarvek::station::components;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto generic = tarvek::json::parse_generic(text);
  if (!generic) return 0;

  // Look for the first listed name when there is one, else a name setup asks for.
  std::string name = "zwo-sdk";
  std::optional<std::string> version;
  if (generic->is_object() && generic->contains("components")) {
    const auto& list = (*generic)["components"];
    if (list.is_array() && !list.empty() && list[0].is_object() && list[0].contains("name") &&
        list[0]["name"].is_string()) {
      name = list[0]["name"].get<std::string>();
      if (list.size() > 1 && list[1].is_object() && list[1].contains("version") && list[1]["version"].is_string())
        version = list[1]["version"].get<std::string>();
    }
  }
  (void)sc::index_files_base(*generic, "https://hub.example/downloads/station/v3/");

  auto release = sc::parse_components_index_text(text, name, version);
  if (!release) return 0;
  if (release->name != name || (version && release->version != *version)) std::abort();
  (void)sc::validate_release(*release);

  const std::string written = tarvek::json::to_pretty(sc::release_record(*release));
  auto back = tarvek::json::from_text<sc::Release>(written);
  if (!back || !(*back == *release)) std::abort();

  auto from_value = sc::parse_components_index(*generic, name, version);
  if (!from_value || !(*from_value == *release)) std::abort();
  return 0;
}
