// The starting station.json: exact bytes, that it loads as a station configuration, and paths
// that need escaping.
#include <gtest/gtest.h>

#include <string>

#include "platform/json_file.hpp"
#include "tarvek-station/src/config/station_config.hpp"
#include "tarvek-station/src/install/station_template.hpp"
#include "tests/support/helpers.hpp"

namespace tarvek::station::test {
namespace {

namespace fs = std::filesystem;
using tarvek::test::read_file;
using tarvek::test::TempDir;

// A path as it appears inside a JSON text.
std::string escaped(const std::string& s) {
  // Handles just the quote and the backslash, so A\B" becomes A\\B\". JSON also demands escapes
  // for control characters; a test path holding one would need more than this.
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Takes one awkward root through the whole round trip, so the same quote and backslash pass out
// through the JSON writer and back in through the parser.
TEST(StationTemplate, WrittenBytesLoadAsAConfigurationWithoutDevices) {
  TempDir dir;
  const fs::path root = dir / "Station \"A\\B\"";  // a quote and a backslash in the root
  const fs::path identity = root / "identity" / "identity.json";
  auto doc = build_station_template(root, "site-7", identity, "https://hub.example:8443/");
  ASSERT_TRUE(doc) << error_chain_text(doc.error());
  const fs::path file = root / "station.json";
  ASSERT_TRUE(write_json_atomic(file, *doc));

  // The origin is used twice: link.host takes hub.example without the scheme, the port 8443 or the
  // slash, while relay_url keeps the origin whole. Keys are sorted within each object and no
  // newline follows the last brace, so a change in the writer's style fails here too.
  EXPECT_EQ(read_file(file),
            "{\n"
            "  \"devices\": {},\n"
            "  \"link\": {\n"
            "    \"host\": \"hub.example\",\n"
            "    \"identity\": \"" + escaped(identity.string()) + "\",\n"
            "    \"port\": 14568,\n"
            "    \"site\": \"site-7\"\n"
            "  },\n"
            "  \"site\": {\n"
            "    \"calibration_nudge_degrees\": 0.01,\n"
            "    \"centering_tolerance_px\": 10.0,\n"
            "    \"longitude_east\": 0.0,\n"
            "    \"recentre_fraction\": 0.2,\n"
            "    \"storage\": \"" + escaped((root / "data").string()) + "\",\n"
            "    \"storage_reserve_gb\": 100.0\n"
            "  },\n"
            "  \"transfer\": {\n"
            "    \"relay_url\": \"https://hub.example:8443/\"\n"
            "  }\n"
            "}");

  auto loaded = load_station_config(file);
  ASSERT_TRUE(loaded) << error_chain_text(loaded.error());
  EXPECT_EQ(loaded->devices, Devices{});
  EXPECT_EQ(loaded->site.storage, root / "data");
  EXPECT_EQ(loaded->site.longitude_east, 0.0);
  ASSERT_TRUE(loaded->link);
  EXPECT_EQ(loaded->link->host, "hub.example");
  // The expected bytes hold 14568 as a literal, so this also ties HUB_LINK_PORT to that number.
  EXPECT_EQ(loaded->link->port, HUB_LINK_PORT);
  EXPECT_EQ(loaded->link->site, "site-7");
  EXPECT_EQ(loaded->link->identity, identity.string());
  // The example checked by the next test has a guide section, which must not reach a new station's
  // file.
  EXPECT_FALSE(loaded->site.guide);
}

TEST(StationTemplate, TheExampleIsACompleteConfiguration) {
  // The example is the template's source: it must itself be a configuration with every section,
  // so that a change to the records that it no longer fits shows here.
  auto doc = json::parse_generic(station_example_text());
  ASSERT_TRUE(doc) << error_chain_text(doc.error());
  auto config = json::from_value<StationConfig>(*doc);
  ASSERT_TRUE(config) << error_chain_text(config.error());
  EXPECT_TRUE(config->devices.mount);
  EXPECT_TRUE(config->site.guide);
  EXPECT_TRUE(config->link);
  EXPECT_TRUE(config->transfer);
}

TEST(StationTemplate, RefusesWhatCannotBeWrittenAsText) {
  // The byte FF never occurs in UTF-8, and the message shows it as EF BF BD, the replacement
  // character. Both paths hold it, but the error names the one ending in /data, so the storage
  // path is refused first.
  auto bad_root = build_station_template(fs::path("/opt/T\xff"), "s", "/opt/T\xff/identity/identity.json",
                                         "https://hub.example");
  ASSERT_FALSE(bad_root);
  EXPECT_EQ(error_chain_text(bad_root.error()), "the path /opt/T\xef\xbf\xbd/data is not Unicode text");
  // These paths are plain ASCII, which leaves the http scheme as the reason to refuse.
  auto bad_origin = build_station_template("/opt/T", "s", "/opt/T/identity/identity.json", "http://hub.example");
  ASSERT_FALSE(bad_origin);
  EXPECT_EQ(error_chain_text(bad_origin.error()), "origin must be https://HOST");
}

}  // namespace
}  // namespace tarvek::station::test
