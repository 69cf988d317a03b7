// "check-config" end to end: the agent program run over whole station files.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "tests/config/store_fixture.hpp"
#include "tests/support/helpers.hpp"

namespace json = tarvek::json;
using tarvek::test::run_program;
using tarvek::test::TempDir;
using tarvek::test::write_file;

namespace {

tarvek::test::RunResult check(const std::string& path) {
  return run_program(TARVEK_AGENT_EXE, {"check-config", "--config", path});
}

// A fragment without outer braces, so that station() can join it to the devices. STORAGE is a
// placeholder; the search for it is case-sensitive and so passes over the `storage` key.
const char* SITE = R"("site": {"longitude_east": 100.5, "storage": "STORAGE", "centering_tolerance_px": 20,
    "calibration_nudge_degrees": 0.5, "recentre_fraction": 0.25})";

// Splices both arguments in unescaped, so they must already be written as JSON. The default holds
// two backslashes once C++ has read it and one once JSON has: D:\data.
std::string station(const std::string& devices, const std::string& storage = "D:\\\\data") {
  std::string site = SITE;
  site.replace(site.find("STORAGE"), 7, storage);
  return "{\"devices\": " + devices + ", " + site + "}";
}

TEST(CheckConfig, ExampleFilesAreValid) {
  for (const char* name : {"station.json", "station-full.json"}) {
    auto r = check(std::string(TARVEK_SOURCE_DIR) + "/examples/" + name);
    EXPECT_EQ(r.out, "ok\n") << name;
    EXPECT_EQ(r.err, "") << name;
    EXPECT_EQ(r.exit_code, 0) << name;
  }
}

TEST(CheckConfig, WholeFiles) {
  TempDir dir;
  const auto path = (dir / "station.json").string();
  struct Case {
    std::string text;
    std::string err;  // empty: the file is valid
  };
  // The list form gives the driver first and its fields after it in order, so `["zwo-asi"]` leaves
  // 0 elements where 2 are expected. In the last two cases, a storage that is a number and a
  // document that is a list both count as having no site.storage.
  const Case cases[] = {
      {station("{}"), ""},
      {station(R"({"mount": null, "main": {"driver": "qhy", "library": "q.dll", "id": "x"},
                  "cover": ["wanderer-cover-v4", "COM3", 12]})"), ""},
      {station(R"({"camera": {}})"),
       "unknown field `camera`, expected one of `mount`, `main`, `guide`, `focuser`, `filter_wheel`, `cover`"},
      {station(R"({"main": {"driver": "ZWO-ASI"}, "cover": {"driver": "gemini-flatpanel", "port": "COM3"}})"),
       "missing field `motion_seconds`"},
      {station(R"({"main": "zwo-asi"})"),
       "invalid type: string \"zwo-asi\", expected internally tagged enum CameraConfig"},
      {station(R"({"main": ["zwo-asi"]})"),
       "invalid length 0, expected struct variant CameraConfig::ZwoAsi with 2 elements"},
      {station(R"({"mount": {"driver": "skywatcher-gs", "port": "COM7", "baud": -1}})"),
       "invalid value: integer `-1`, expected u32"},
      {R"({"devices": {}, "site": {"storage": 5}})", "configuration has no site.storage"},
      {"[1]", "configuration has no site.storage"},
  };
  for (const auto& c : cases) {
    write_file(path, c.text);
    auto r = check(path);
    if (c.err.empty()) {
      EXPECT_EQ(r.out, "ok\n") << c.text << "\n" << r.err;
      EXPECT_EQ(r.exit_code, 0) << c.text;
    } else {
      // The table holds bare messages. The prefix and the line end are added here, and the exact
      // match rules out a second line of diagnostics.
      EXPECT_EQ(r.err, "错误：" + c.err + "\n") << c.text;
      EXPECT_EQ(r.out, "") << c.text;
      EXPECT_EQ(r.exit_code, 1) << c.text;
    }
  }
}

TEST(CheckConfig, FileAndOptionFailures) {
  TempDir dir;
  auto missing = check((dir / "absent.json").string());
  EXPECT_EQ(missing.exit_code, 1);
  // With position 0, rfind tests only how the text starts; the reason after the path is left open.
  EXPECT_EQ(missing.err.rfind("错误：read " + (dir / "absent.json").string() + ": ", 0), 0u) << missing.err;

  // The outer brace is never closed. The text is 14 characters long, which gives the column in the
  // message.
  write_file(dir / "broken.json", "{\"devices\": {}");
  auto broken = check((dir / "broken.json").string());
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(broken.err, "错误：parse " + (dir / "broken.json").string() + ": EOF while parsing an object at line 1 column 14\n");

  auto no_option = run_program(TARVEK_AGENT_EXE, {"check-config"});
  EXPECT_EQ(no_option.err, "错误：missing --config\n");
  EXPECT_EQ(no_option.exit_code, 1);
}

// One document is edited from step to step and written again each time, so each failing check
// differs from a working station by a single fault.
TEST(CheckConfig, ComponentReferencesIntoAStore) {
  tarvek::test::StoreFixture store;
  store.activate("e2e-asi", "1.2.0");
  store.add_file("e2e-asi", "1.2.0", "lib/ASICamera2.dll");
  store.activate("e2e-stars", "2024.1");
  store.add_file("e2e-stars", "2024.1", "gaia 18.tsv");

  // The two cameras use the object form and the list form, and the list has no field name to
  // recognise a library by.
  auto doc = json::Json::parse(station(R"({"main": {"driver": "zwo-asi", "library": "component:e2e-asi/lib/ASICamera2.dll",
      "serial": "s"}, "guide": ["zwo-asi", "component:e2e-asi/lib/ASICamera2.dll", "g"]})"));
  // Set through the JSON value instead of station(), so that the serializer escapes whatever the
  // path holds.
  doc["site"]["storage"] = store.storage().string();
  doc["site"]["guide"] = json::Json::parse(R"({
    "settings": {"limits": {}, "extraction": [2, 0.8, 60], "matching": [0.005, 250000, 10000, 10000, [1.0], 3.0]},
    "catalogue": "component:e2e-stars/gaia 18.tsv", "exposure": [1000000, 50], "main_center_in_guide": [698, 420]})");
  const auto path = store.dir() / "station.json";
  write_file(path, json::to_pretty(doc));
  auto ok = check(path.string());
  EXPECT_EQ(ok.out, "ok\n") << ok.err;
  EXPECT_EQ(ok.exit_code, 0);

  // The active version's folder lacks the file.
  doc["devices"]["main"]["library"] = "component:e2e-asi/lib/missing.dll";
  write_file(path, json::to_pretty(doc));
  auto gone = check(path.string());
  // The message names the resolved path: 1.2.0 comes from the active version, not from the
  // reference.
  EXPECT_EQ(gone.err, "错误：component file " + (store.component("e2e-asi") / "1.2.0" / "lib" / "missing.dll").string() +
                          " missing\n");
  EXPECT_EQ(gone.exit_code, 1);

  // A version that would step out of the store counts as not installed.
  doc["devices"]["main"]["library"] = "component:e2e-asi/lib/ASICamera2.dll";
  write_file(path, json::to_pretty(doc));
  // Followed literally, this version leads back to the real 1.2.0 folder, where the library
  // exists. The refusal must therefore come from the version text, not from a missing file.
  write_file(store.component("e2e-asi") / "active.json", R"({"version": "../e2e-asi/1.2.0"})");
  auto climb = check(path.string());
  EXPECT_EQ(climb.err, "错误：component e2e-asi is not installed\n");
  EXPECT_EQ(climb.exit_code, 1);

  // Makes 1.2.0 usable again, so that only the `..` in the reference is at fault.
  store.activate("e2e-asi", "1.2.0");
  doc["devices"]["main"]["library"] = "component:e2e-asi/../x";
  write_file(path, json::to_pretty(doc));
  auto invalid = check(path.string());
  EXPECT_EQ(invalid.err, "错误：invalid component reference component:e2e-asi/../x\n");
}

}  // namespace
