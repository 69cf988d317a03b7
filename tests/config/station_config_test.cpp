/*
 * Loads station configurations from files on disk, and parses URLs from plain strings, comparing
 * the result with expected values or with the exact error text. The table tests start from a valid
 * document, apply edits to a copy, write it out and load it, so a case travels the whole way from
 * file text to typed record. Together the expected texts pin the order of the stages: parsing, the
 * storage text, component references, then the records in key order, with the first failure
 * reported. The tests that resolve references share the single ComponentsInUse instance, so they
 * use component names that no other test here uses.
 */
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "tarvek-station/src/config/components.hpp"
#include "tarvek-station/src/config/station_config.hpp"
#include "tarvek-station/src/config/url.hpp"
#include "tests/config/read_value.hpp"
#include "tests/config/store_fixture.hpp"
#include "tests/support/helpers.hpp"

namespace json = tarvek::json;
using namespace tarvek::station;
using tarvek::error_chain_text;
using tarvek::test::TempDir;
using tarvek::test::write_file;

namespace {

// Valid as it stands, with no "transfer" section. It serves both as file text and, parsed, as the
// base for edits, and RepeatedKeyKeepsItsLastValue searches it for the exact spelling of the port
// member, so spacing matters there.
const char* STATION = R"({
  "devices": {"main": {"driver": "zwo-asi", "library": "a.dll", "serial": "s"}},
  "site": {"longitude_east": 100.5, "storage": "/srv/station", "centering_tolerance_px": 20,
           "calibration_nudge_degrees": 0.5, "recentre_fraction": 0.25},
  "link": {"host": "hub.example", "port": 14568, "site": "st-1", "identity": "id.json"}
})";

// Tail of the unknown-field message at the top level. The names stand in the order the reader
// prints them, so a new section has to be added here in the same position.
const std::string ROOT_KEYS = ", expected one of `devices`, `site`, `link`, `transfer`";
const std::string LINK_KEYS = ", expected one of `host`, `port`, `site`, `identity`";

// Loads the fixture after the edits, from a file.
std::string load_outcome(const TempDir& dir, const json::Json& doc) {
  // The same file is overwritten on every call, so a caller can run a whole table in one folder.
  // Going through a file, instead of reading the record from the value directly, brings in the
  // storage check and reference resolution as well.
  auto path = dir / "station.json";
  write_file(path, json::to_pretty(doc));
  auto r = load_station_config(path);
  return r ? std::string("ok") : error_chain_text(r.error());
}

TEST(StationConfig, LoadsAFile) {
  TempDir dir;
  write_file(dir / "station.json", STATION);
  auto c = load_station_config(dir / "station.json");
  ASSERT_TRUE(c) << error_chain_text(c.error());
  // Stops the test here if the section is empty, because the lines below dereference it.
  ASSERT_TRUE(c->link);
  EXPECT_EQ(c->link->host, "hub.example");
  EXPECT_EQ(c->link->port, 14568);
  EXPECT_EQ(c->link->site, "st-1");
  EXPECT_EQ(c->link->identity, "id.json");
  EXPECT_FALSE(c->transfer);
  EXPECT_EQ(c->site.storage, std::filesystem::path("/srv/station"));
  ASSERT_TRUE(c->devices.main);
  EXPECT_FALSE(c->devices.mount);
}

// Ties the example file in the source tree to the reader: changing a value there that is checked
// here means changing both. std::get throws when a device holds another driver's record, which
// also fails the test.
TEST(StationConfig, FullExampleCarriesEverySection) {
  auto c = load_station_config(std::string(TARVEK_SOURCE_DIR) + "/examples/station-full.json");
  ASSERT_TRUE(c) << error_chain_text(c.error());
  const auto& d = c->devices;
  ASSERT_TRUE(d.mount && d.main && d.guide && d.focuser && d.filter_wheel && d.cover);
  const auto& mount = std::get<SkywatcherGs>(d.mount->driver);
  EXPECT_EQ(mount.corridors.size(), 2u);
  ASSERT_TRUE(mount.side_hour_angles);
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(mount.side_hour_angles->west, (Pair{-6.0, 0.25}));
  EXPECT_EQ(std::get<Qhy>(d.main->driver).read_mode, 1u);
  EXPECT_EQ(std::get<IoptronIaf>(d.focuser->driver).model_code, 2);
  EXPECT_EQ(std::get<QhyCfw>(d.filter_wheel->driver).names.size(), 7u);
  EXPECT_EQ(std::get<WandererCoverV4>(d.cover->driver).motion_seconds, 12.0);

  const auto& site = c->site;
  ASSERT_TRUE(site.guide);
  EXPECT_EQ(site.guide->settings.limits.timeout_ms, 45000u);
  ASSERT_TRUE(site.guide->conversion);
  EXPECT_EQ(site.guide->conversion->site.height_m, 1500.0);
  ASSERT_TRUE(site.ephemeris);
  // The example leaves this member out; PathTextsHoldingNulAreRefused adds it by an edit.
  EXPECT_FALSE(site.ephemeris->planets);
  ASSERT_EQ(site.clock_sources.size(), 2u);
  EXPECT_EQ(site.clock_sources[1].name, "lan-gps-v6");
  EXPECT_TRUE(site.clock_sources[1].address.v6);
  EXPECT_EQ(site.storage_reserve_gb, 50.0);
  EXPECT_EQ(site.focus_backlash, -40);

  ASSERT_TRUE(c->transfer);
  ASSERT_TRUE(c->transfer->relay_url);
  EXPECT_EQ(c->transfer->relay_url->host, "relay.tarvek.invalid");
  EXPECT_FALSE(c->transfer->loopback);
}

TEST(StationConfig, SectionsAndRefusals) {
  TempDir dir;
  const auto base = json::Json::parse(STATION);
  struct Case {
    std::vector<tarvek::test::Edit> edits;
    std::string expected;
  };
  // The text "null" stores a JSON null, while nullptr removes the member; for "link" both load. A
  // section may also be an array of its fields in order: "transfer" accepts zero or one element
  // but refuses three, and "link" needs exactly four. A storage value of 5 gives the same message
  // as a missing one, because storage is looked up before the records are typed. In the last two
  // cases two sections are wrong, and the message shows which was read first.
  const Case cases[] = {
      {{{"/link", "null"}}, "ok"},
      {{{"/link", nullptr}}, "ok"},
      {{{"/transfer", "{}"}}, "ok"},
      {{{"/transfer", "null"}}, "ok"},
      {{{"/transfer", R"({"relay_url": null, "loopback": true})"}}, "ok"},
      {{{"/transfer", R"({"relay_url": "https://relay.example:8443/up"})"}}, "ok"},
      {{{"/transfer", R"({"relay_url": "relay"})"}}, "relative URL without a base: relay"},
      {{{"/transfer", R"({"relay_url": 5})"}}, "invalid type: integer `5`, expected a string"},
      {{{"/transfer", R"({"loopback": "yes"})"}}, "invalid type: string \"yes\", expected a boolean"},
      {{{"/transfer", R"({"relay": 1})"}}, "unknown field `relay`, expected `relay_url` or `loopback`"},
      {{{"/transfer", "[]"}}, "ok"},
      {{{"/transfer", R"(["https://r.example"])"}}, "ok"},
      {{{"/transfer", R"([null, false, 1])"}}, "invalid length 3, expected fewer elements in array"},
      {{{"/site/storage", "5"}}, "configuration has no site.storage"},
      {{{"/site/storage", nullptr}}, "configuration has no site.storage"},
      {{{"/site", "[]"}}, "configuration has no site.storage"},
      {{{"/devices", nullptr}}, "missing field `devices`"},
      {{{"/Link", "{}"}}, "unknown field `Link`" + ROOT_KEYS},
      {{{"/extra", "1"}}, "unknown field `extra`" + ROOT_KEYS},
      {{{"/link/port", "14568.0"}}, "invalid type: floating point `14568.0`, expected u16"},
      {{{"/link/port", "70000"}}, "invalid value: integer `70000`, expected u16"},
      {{{"/link/site", nullptr}}, "missing field `site`"},
      {{{"/link/Host", R"("x")"}}, "unknown field `Host`" + LINK_KEYS},
      {{{"/link", R"(["h", 1, "s"])"}}, "invalid length 3, expected struct LinkConfig with 4 elements"},
      {{{"/link", R"(["h", 1, "s", "i"])"}}, "ok"},
      {{{"/link", R"("hub")"}}, "invalid type: string \"hub\", expected struct LinkConfig"},
      // Sections are read in key order: "devices" before "link" before "site".
      {{{"/devices/main/driver", R"("x")"}, {"/link/port", "-1"}}, "unknown variant `x`, expected `zwo-asi` or `qhy`"},
      {{{"/link/port", "-1"}, {"/site/focal_ratio", R"("f")"}}, "invalid value: integer `-1`, expected u16"},
  };
  for (const auto& c : cases) {
    // The edits go into a copy, so no case sees the changes of an earlier one.
    auto doc = tarvek::test::edited(base, c.edits);
    EXPECT_EQ(load_outcome(dir, doc), c.expected) << json::to_compact(doc);
  }
}

TEST(StationConfig, FileLevelFailures) {
  TempDir dir;
  const auto path = dir / "station.json";
  const std::string p = path.string();
  struct Case {
    std::string text;
    std::string expected;
  };
  // "[]" is valid JSON, so it gets past the parser and fails at the storage lookup. Columns count
  // from 1, which puts the x of "{} x" at column 4, while empty text reports column 0. A byte
  // order mark is not skipped: it is refused as the first character.
  const Case cases[] = {
      {"[]", "configuration has no site.storage"},
      {"", "parse " + p + ": EOF while parsing a value at line 1 column 0"},
      {"{} x", "parse " + p + ": trailing characters at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "parse " + p + ": expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    write_file(path, c.text);
    auto r = load_station_config(path);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(error_chain_text(r.error()), c.expected) << c.text;
  }
  auto missing = load_station_config(dir / "absent.json");
  ASSERT_FALSE(missing);
  // Compares the outer message alone and asks merely that a cause exists, so the wording of the
  // underlying read failure is not pinned.
  EXPECT_EQ(missing.error().message(), "read " + (dir / "absent.json").string());
  ASSERT_TRUE(missing.error().cause());
}

TEST(StationConfig, RepeatedKeyKeepsItsLastValue) {
  TempDir dir;
  std::string text = STATION;
  // Edited as text because a parsed JSON object cannot hold one key twice. The 13 characters
  // replaced are the whole member, from the opening quote to the last digit. 70000 does not fit a
  // u16, so the load succeeds only if the earlier value is dropped before the port is typed.
  text.replace(text.find(R"("port": 14568)"), 13, R"("port": 70000, "port": 14568)");
  write_file(dir / "station.json", text);
  auto c = load_station_config(dir / "station.json");
  ASSERT_TRUE(c) << error_chain_text(c.error());
  EXPECT_EQ(c->link->port, 14568);
}

TEST(StationConfig, ComponentReferencesResolveBeforeTheRecordsAreRead) {
  tarvek::test::StoreFixture store;
  store.activate("load-asi", "1.5");
  store.add_file("load-asi", "1.5", "lib/ASICamera2.dll");
  auto doc = json::Json::parse(STATION);
  // References are resolved against the document's own storage, so it has to point at the
  // fixture's store.
  doc["site"]["storage"] = store.storage().string();
  doc["devices"]["main"]["library"] = "component:load-asi/lib/ASICamera2.dll";
  const auto path = store.dir() / "station.json";
  write_file(path, json::to_pretty(doc));

  auto c = load_station_config(path);
  ASSERT_TRUE(c) << error_chain_text(c.error());
  // The active version is inserted between the component's folder and the rest of the reference:
  // load-asi/lib/ASICamera2.dll becomes load-asi/1.5/lib/ASICamera2.dll.
  EXPECT_EQ(std::get<ZwoAsi>(c->devices.main->driver).library,
            store.component("load-asi") / "1.5" / "lib" / "ASICamera2.dll");
  EXPECT_EQ(ComponentsInUse::instance().snapshot().count({"load-asi", "1.5"}), 1u);

  // A reference under an undeclared key is resolved first: its failure wins over the key.
  doc["zzz"] = "component:load-missing";
  write_file(path, json::to_pretty(doc));
  auto r = load_station_config(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_chain_text(r.error()), "component load-missing is not installed");

  // A load that fails after resolving keeps the versions it resolved.
  store.activate("load-late", "9");
  // Has to go first, since its unresolved reference would end the load before load-late's failure
  // could show.
  doc.erase("zzz");
  // A reference with no path after the name resolves to the version folder itself. That is still a
  // string, so typing it as a number fails after resolution has succeeded, and the message quotes
  // the resolved path.
  doc["site"]["focal_ratio"] = "component:load-late";
  write_file(path, json::to_pretty(doc));
  r = load_station_config(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_chain_text(r.error()),
            "invalid type: string \"" + (store.component("load-late") / "9").string() + "\", expected f64");
  EXPECT_EQ(ComponentsInUse::instance().snapshot().count({"load-late", "9"}), 1u);

  // Every load reads active.json anew.
  doc["site"].erase("focal_ratio");
  write_file(path, json::to_pretty(doc));
  // The document is already written and is not touched again, so the move from 1.5 to 1.6 can come
  // only from the store.
  store.activate("load-asi", "1.6");
  store.add_file("load-asi", "1.6", "lib/ASICamera2.dll");
  c = load_station_config(path);
  ASSERT_TRUE(c) << error_chain_text(c.error());
  EXPECT_EQ(std::get<ZwoAsi>(c->devices.main->driver).library,
            store.component("load-asi") / "1.6" / "lib" / "ASICamera2.dll");
  EXPECT_EQ(ComponentsInUse::instance().snapshot().count({"load-asi", "1.6"}), 1u);
}

// A NUL would end the name where the system reads it, so the path used would not be the one
// written: every path text is refused where it is read, with the reader's words.
TEST(StationConfig, PathTextsHoldingNulAreRefused) {
  TempDir dir;
  // The full example is the base because it has the guide and ephemeris sections that the shorter
  // fixture lacks.
  const auto base = json::Json::parse(tarvek::test::read_file(std::string(TARVEK_SOURCE_DIR) + "/examples/station-full.json"));
  // Starts with the quote that closes the offending text, so a case's expected string stops right
  // after its last character. The identity case spells out its own ending because that field is
  // read as a plain string, not a path.
  const std::string PATH = R"(", expected path string without NUL)";
  const std::pair<tarvek::test::Edit, std::string> cases[] = {
      {{"/site/storage", R"("/srv/station\u0000")"}, R"(invalid value: string "/srv/station\0)" + PATH},
      {{"/link/identity", R"("id.json\u0000x")"}, R"(invalid value: string "id.json\0x", expected a string without NUL)"},
      {{"/devices/main/library", R"("\u0000")"}, R"(invalid value: string "\0)" + PATH},
      {{"/devices/guide/library", R"("a.dll\u0000")"}, R"(invalid value: string "a.dll\0)" + PATH},
      {{"/site/guide/catalogue", R"("stars\u0000.tsv")"}, R"(invalid value: string "stars\0.tsv)" + PATH},
      {{"/site/ephemeris/kernel_path", R"("k.bsp\u0000")"}, R"(invalid value: string "k.bsp\0)" + PATH},
      {{"/site/ephemeris/planets", R"({"path": "p\u0000", "sha256": "00"})"}, R"(invalid value: string "p\0)" + PATH},
  };
  for (const auto& [edit, expected] : cases) {
    EXPECT_EQ(load_outcome(dir, tarvek::test::edited(base, {edit})), expected) << edit.pointer;
  }
  // The same texts without the NUL load.
  EXPECT_EQ(load_outcome(dir, tarvek::test::edited(base, {{"/site/ephemeris/planets", R"({"path": "p", "sha256": "00"})"}})), "ok");
}

// The storage text locates the component store: one holding NUL is refused before any reference
// is resolved against the part before the NUL.
TEST(StationConfig, AStorageTextHoldingNulResolvesNothing) {
  tarvek::test::StoreFixture store;
  store.activate("nul-sdk", "2.0");
  auto doc = json::Json::parse(STATION);
  // Cut at the NUL, this storage text names the component's active.json, which exists.
  const std::string cut = (store.component("nul-sdk") / "active.json").string();
  // Built by count, because appending the literal "\0" would add nothing: it reads as an empty C
  // string.
  doc["site"]["storage"] = cut + std::string(1, '\0');
  doc["devices"]["main"]["library"] = "component:nul-sdk";
  const auto path = store.dir() / "station.json";
  write_file(path, json::to_pretty(doc));
  auto r = load_station_config(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_chain_text(r.error()), "invalid value: string \"" + cut + "\\0\", expected path string without NUL");
  // A failed load keeps what it had resolved, as load-late shows above, so a count of zero proves
  // that resolution never reached this component.
  EXPECT_EQ(ComponentsInUse::instance().snapshot().count({"nul-sdk", "2.0"}), 0u);
}

TEST(Url, AbsoluteUrlsOnly) {
  struct Case {
    const char* text;
    const char* expected;  // "ok" or the message
  };
  const Case cases[] = {
      {"https://relay.example/up", "ok"},
      {"HTTPS://Relay.Example:443", "ok"},
      {"http://192.0.2.1:8080/", "ok"},
      {"https://[2001:db8::1]:8443/x", "ok"},
      {"mailto:ops@example.org", "ok"},
      {"quic://relay.example:4433", "ok"},
      {"  https://relay.example  ", "ok"},
      {"relay", "relative URL without a base"},
      {"/relay", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"1http://x", "relative URL without a base"},
      {"https://", "empty host"},
      {"https://:80/", "empty host"},
      {"https://user@/", "empty host"},
      {"https://relay.example:99999", "invalid port number"},
      {"https://relay.example:8a", "invalid port number"},
      {"https://re lay.example", "invalid domain character"},
      {"https://re%20lay.example", "invalid domain character"},
      {"https://[2001:db8::1", "invalid IPv6 address"},
      {"https://[zz::1]/", "invalid IPv6 address"},
      {"https://256.0.0.1/", "invalid IPv4 address"},
      {"https://1.2.3.4.5/", "invalid IPv4 address"},
      {"https://0x7f.1/", "ok"},
      {"foo://a b/", "invalid domain character"},
  };
  for (const auto& c : cases) {
    auto r = parse_url(c.text);
    // This is the parser's bare message; the loader's version of it also ends with the URL text,
    // as in the "relay" case of SectionsAndRefusals.
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.expected) << c.text;
  }
  auto u = parse_url("HTTPS://Relay.Example:443/x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "relay.example");
  // 443 is the default for https, so it is dropped and the port stays empty, whereas 8443 below is
  // kept.
  EXPECT_FALSE(u->port);
  auto v = parse_url("https://relay.example:8443");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->port, 8443);
}

}  // namespace
