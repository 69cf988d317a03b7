/*
 * Makes a new station's configuration by parsing a built-in complete example and overwriting what
 * belongs to one station. The hub origin and both paths are checked first, so bad input ends the
 * work before the document is touched. The edited document is then read once as a StationConfig,
 * and the caller gets the JSON itself, not the record. General values that are not overwritten,
 * such as the storage reserve and the link port, reach the new station exactly as the example has
 * them.
 */
#include "tarvek-station/src/install/station_template.hpp"

#include "common/record.hpp"
#include "common/text.hpp"
#include "tarvek-station/src/config/station_config.hpp"
#include "tarvek-station/src/install/hub_origin.hpp"

namespace tarvek::station {

namespace {

// A complete configuration of one made-up station. The template keeps its general settings and
// drops or replaces everything that belongs to that station.
constexpr std::string_view EXAMPLE = R"({
  "devices": {
    "mount": {
      "driver": "skywatcher-gs",
      "port": "COM5",
      "baud": 115200,
      "usb_serial": "FT7Q2M9C",
      "latitude": 38.5,
      "minimum_altitude": 20.0,
      "park_minimum_altitude": 20.0,
      "primary_degrees": [-1.0, 181.0],
      "secondary_degrees": [-1.0, 181.0],
      "park_degrees": [90.0, 90.0],
      "home_envelope_degrees": 10.0,
      "home_search_degrees": 100.0,
      "arrival_tolerance_counts": 10,
      "corridors": [{"primary_degrees": [89.0, 181.0], "secondary_degrees": [-1.0, 91.0]}],
      "side_hour_angles": {"east": [0.0, 6.0], "west": [-6.0, 0.5]}
    },
    "main": {"driver": "qhy", "library": "C:\\Program Files\\QHYCCD\\qhyccd.dll", "id": "QHY600M-1a2b", "read_mode": 1},
    "guide": {"driver": "zwo-asi", "library": "C:\\Program Files\\ZWO\\ASICamera2.dll", "serial": "5e6f7a8b"},
    "focuser": {
      "driver": "ioptron-iaf",
      "port": "COM6",
      "usb_serial": "IAF00417",
      "model_code": 2,
      "minimum": 0,
      "maximum": 60000,
      "maximum_move": 4000
    }
  },
  "site": {
    "longitude_east": 87.25,
    "storage": "E:\\Observatory\\data",
    "centering_tolerance_px": 10.0,
    "calibration_nudge_degrees": 0.01,
    "recentre_fraction": 0.2,
    "storage_reserve_gb": 100.0,
    "guide": {
      "settings": {
        "limits": {"minimum_scale_arcsec": 3.9, "maximum_scale_arcsec": 4.3, "timeout_ms": 60000},
        "extraction": {"binning": 2, "minimum_hfd_binned": 0.8, "maximum_stars": 80},
        "matching": {
          "tolerance": 0.005,
          "maximum_quads": 200000,
          "maximum_quad_matches": 8000,
          "maximum_hypotheses": 8000,
          "catalogue_fractions": [1.0, 0.5, 0.25],
          "solution_agreement_arcsec": 3.0
        }
      },
      "catalogue": "E:\\Observatory\\stars\\guide-catalogue.tsv",
      "exposure": {"exposure_us": 2000000, "gain": 80},
      "main_center_in_guide": [640.0, 480.0],
      "conversion": {"site": {"longitude_degrees": 87.25, "latitude_degrees": 38.5, "height_m": 2100}}
    }
  },
  "link": {
    "host": "hub.example.invalid",
    "port": 14568,
    "site": "example-station",
    "identity": "E:\\Observatory\\identity\\identity.json"
  },
  "transfer": {"relay_url": "https://hub.example.invalid/"}
}
)";

// Gives the path's own bytes unchanged once they prove to be UTF-8, since they go into JSON text.
// The error uses path_text instead, because the raw bytes are what was found unfit.
Result<std::string> unicode_path(const std::filesystem::path& p) {
  if (!is_valid_utf8(p.native())) return fail("the path " + path_text(p) + " is not Unicode text");
  return p.native();
}

}  // namespace

std::string_view station_example_text() { return EXAMPLE; }

Result<json::Json> build_station_template(const std::filesystem::path& root, std::string_view site_id,
                                          const std::filesystem::path& identity_json, std::string_view origin) {
  TRY(std::string hub, normalize_origin(origin));
  TRY(std::string storage, unicode_path(root / "data"));
  TRY(std::string identity, unicode_path(identity_json));
  TRY(json::Json doc, json::parse_generic(EXAMPLE));
  // An empty object replaces the example's devices, so the key stays present while no port, serial
  // number or library path of the made-up station is carried over.
  doc["devices"] = json::Json::object();
  json::Json& site = doc["site"];
  if (!site.is_object()) return fail("template site");
  // The guide section goes as a whole: its catalogue path, camera centre and site coordinates
  // describe the example's equipment and place.
  site.erase("guide");
  // Zero is a neutral start, not a measured longitude; the station's real value has to be entered
  // later.
  site["longitude_east"] = 0.0;
  site["storage"] = storage;
  json::Json& link = doc["link"];
  // Only the host goes into the link. For an origin of HOST:8443, link.host is HOST and link.port
  // stays 14568, while relay_url below keeps the 8443.
  link["host"] = origin_host(hub);
  link["site"] = std::string(site_id);
  link["identity"] = identity;
  doc["transfer"]["relay_url"] = hub + "/";
  // The record is built only to be checked and is then dropped. An edit above that breaks the
  // configuration format fails here, before the caller has a document to write.
  TRY_VOID(json::from_value<StationConfig>(doc));
  return doc;
}

}  // namespace tarvek::station
