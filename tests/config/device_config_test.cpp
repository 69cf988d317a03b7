/*
 * Checks the values and the exact error texts produced when JSON device records are read, and then
 * the section that holds them. The tables pair a text with its expected message, or "ok" where it
 * must be accepted; read_value gives a typed record to compare. A record's `driver` tag picks the
 * variant, whose keys are then matched. The expected messages fix the order of checks: the tag
 * first, then wrong or unknown keys in ascending byte order, then absent keys. A record may also
 * be an array, with the tag first and the members in declared order.
 */
#include <gtest/gtest.h>

#include "tarvek-station/src/config/device_config.hpp"
#include "tarvek-station/src/config/devices.hpp"
#include "tarvek-station/src/config/mount_config.hpp"
#include "tests/config/read_value.hpp"

namespace json = tarvek::json;
using namespace tarvek::station;
using tarvek::test::check_edits;
using tarvek::test::check_texts;
using tarvek::test::read_value;

namespace {

// The tag has to be known before another key can be judged: `serial` belongs to `zwo-asi` but is
// unknown for `qhy`. Names are matched with case, so `Driver` counts as an absent tag and
// `ZWO-ASI` as an unknown variant.
TEST(CameraRecord, TagRuleAndVariants) {
  // Lengths in the array messages leave out the tag: `["qhy", "q.dll"]` has two elements and
  // reports length 1. `read_mode` is last and may be dropped, yet the message still asks for all 3
  // members. An unknown key outranks an absent one, which is why `gain` is reported while `serial`
  // is missing. 4294967296 is one past the largest u32.
  check_texts<CameraConfig>({
      {R"({"driver": "zwo-asi", "library": "a.dll", "serial": "s"})", "ok"},
      // The tag may stand anywhere among the keys.
      {R"({"library": "a.dll", "serial": "s", "driver": "zwo-asi"})", "ok"},
      {R"({"library": "a.dll", "driver": "zwo-asi", "serial": "s"})", "ok"},
      {R"({"library": "a.dll", "serial": "s"})", "missing field `driver`"},
      {R"({"Driver": "zwo-asi", "library": "a.dll", "serial": "s"})", "missing field `driver`"},
      {R"({"driver": "ZWO-ASI", "library": "a.dll", "serial": "s"})",
       "unknown variant `ZWO-ASI`, expected `zwo-asi` or `qhy`"},
      {R"({"driver": 1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"driver": null})", "invalid type: null, expected variant identifier"},
      // Tag errors come before any error of the variant's keys, even those that sort first.
      {R"({"alpha": 1, "driver": "nope"})", "unknown variant `nope`, expected `zwo-asi` or `qhy`"},
      {R"({"alpha": 1, "library": 5})", "missing field `driver`"},
      {R"("zwo-asi")", "invalid type: string \"zwo-asi\", expected internally tagged enum CameraConfig"},
      {"5", "invalid type: integer `5`, expected internally tagged enum CameraConfig"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum CameraConfig"},
      {R"({"driver": "zwo-asi", "library": "a.dll", "serial": "s", "gain": 1})",
       "unknown field `gain`, expected `library` or `serial`"},
      {R"({"driver": "zwo-asi", "library": "a.dll", "gain": 1})", "unknown field `gain`, expected `library` or `serial`"},
      {R"({"driver": "zwo-asi", "library": "a.dll"})", "missing field `serial`"},
      {R"({"driver": "zwo-asi"})", "missing field `library`"},
      {R"({"driver": "zwo-asi", "library": 7, "serial": "s"})", "invalid type: integer `7`, expected path string"},
      {R"({"driver": "zwo-asi", "library": "", "serial": ""})", "ok"},
      {R"({"driver": "qhy", "library": "q.dll", "id": "QHY268M-1"})", "ok"},
      {R"({"driver": "qhy", "library": "q.dll", "id": "x", "read_mode": null})",
       "invalid type: null, expected u32"},
      {R"({"driver": "qhy", "library": "q.dll", "id": "x", "read_mode": 4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"driver": "qhy", "library": "q.dll", "id": "x", "serial": "s"})",
       "unknown field `serial`, expected one of `library`, `id`, `read_mode`"},
      // Array forms: the tag first.
      {R"(["qhy", "q.dll", "x"])", "ok"},
      {R"(["qhy", "q.dll", "x", 2])", "ok"},
      {R"(["qhy", "q.dll"])", "invalid length 1, expected struct variant CameraConfig::Qhy with 3 elements"},
      {R"(["qhy", "q.dll", "x", 2, 3])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["zwo-asi"])", "invalid length 0, expected struct variant CameraConfig::ZwoAsi with 2 elements"},
      {R"(["zwo-asi", "a", "b", "c"])", "invalid length 3, expected 2 elements in sequence"},
      {"[]", "missing field `driver`"},
      {R"([1, "a", "b"])", "invalid type: integer `1`, expected variant identifier"},
      {R"(["zwo", "a", "b"])", "unknown variant `zwo`, expected `zwo-asi` or `qhy`"},
  });

  auto qhy = read_value<CameraConfig>(R"({"driver": "qhy", "library": "q.dll", "id": "x"})");
  // ASSERT leaves the test on failure; the lines below dereference the result, which needs a
  // successful read.
  ASSERT_TRUE(qhy);
  ASSERT_TRUE(std::holds_alternative<Qhy>(qhy->driver));
  // An absent `read_mode` reads as 0, although the table above refuses an explicit null: the
  // default covers absence alone.
  EXPECT_EQ(std::get<Qhy>(qhy->driver).read_mode, 0u);
  EXPECT_EQ(std::get<Qhy>(qhy->driver).library, std::filesystem::path("q.dll"));
  auto mode2 = read_value<CameraConfig>(R"({"read_mode": 2, "driver": "qhy", "library": "q.dll", "id": "x"})");
  ASSERT_TRUE(mode2);
  EXPECT_EQ(std::get<Qhy>(mode2->driver).read_mode, 2u);
  auto array = read_value<CameraConfig>(R"(["qhy", "q.dll", "x"])");
  ASSERT_TRUE(array);
  // Both texts leave out `read_mode`, so the array form has to reach the same default as the
  // object form.
  EXPECT_EQ(*array, *qhy);

  auto asi = read_value<CameraConfig>(R"({"serial": "s1", "driver": "zwo-asi", "library": "a.dll"})");
  ASSERT_TRUE(asi);
  ASSERT_TRUE(std::holds_alternative<ZwoAsi>(asi->driver));
  EXPECT_EQ(std::get<ZwoAsi>(asi->driver).serial, "s1");
}

TEST(FocuserRecord, Variants) {
  // `zwo-eaf` and `astroasis-oasis` take the same four keys in the same order, so one tail serves
  // both. `ioptron-iaf` has `port`, `usb_serial` and `model_code` in place of `library`.
  const std::string eaf_keys = ", expected one of `library`, `minimum`, `maximum`, `maximum_move`";
  // Integers must fit the field type and be written as integers: 2147483648 is one above the i32
  // maximum, 255 fits u8 while 256 and -1 do not, and 300.0 is refused although its value is
  // whole. The limits are not compared with each other, so a `minimum` of 70000 above a `maximum`
  // of 62045 passes.
  check_texts<FocuserConfig>({
      {R"({"driver": "zwo-eaf", "library": "e.dll", "minimum": -500, "maximum": 62045, "maximum_move": 5000})", "ok"},
      {R"({"driver": "zwo-eaf", "library": "e.dll", "minimum": 70000, "maximum": 62045, "maximum_move": 0})", "ok"},
      {R"({"driver": "zwo-asi"})",
       "unknown variant `zwo-asi`, expected one of `zwo-eaf`, `ioptron-iaf`, `astroasis-oasis`"},
      {R"({"driver": "zwo-eaf", "library": "e.dll", "minimum": 0, "maximum": 2147483648, "maximum_move": 1})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"driver": "zwo-eaf", "library": "e.dll", "minimum": -2147483649, "maximum": 1, "maximum_move": 1})",
       "invalid value: integer `-2147483649`, expected i32"},
      {R"({"driver": "zwo-eaf", "library": "e.dll", "minimum": 0, "maximum": 1, "maximum_move": 300.0})",
       "invalid type: floating point `300.0`, expected i32"},
      {R"({"driver": "zwo-eaf", "library": "e.dll", "minimum": 0, "maximum": 1, "maximum_move": "3"})",
       "invalid type: string \"3\", expected i32"},
      {R"({"driver": "zwo-eaf", "library": "e.dll", "minimum": 0, "maximum": 1, "step": 1})",
       "unknown field `step`" + eaf_keys},
      {R"({"driver": "astroasis-oasis", "library": "o.dll", "minimum": 0, "maximum": 1, "step": 1})",
       "unknown field `step`" + eaf_keys},
      {R"({"driver": "astroasis-oasis", "library": "o.dll", "minimum": 0, "maximum": 1})",
       "missing field `maximum_move`"},
      {R"({"driver": "ioptron-iaf", "port": "COM3", "usb_serial": "u", "model_code": 255, "minimum": 0,
           "maximum": 1, "maximum_move": 1})", "ok"},
      {R"({"driver": "ioptron-iaf", "port": "COM3", "usb_serial": "u", "model_code": 256, "minimum": 0,
           "maximum": 1, "maximum_move": 1})", "invalid value: integer `256`, expected u8"},
      {R"({"driver": "ioptron-iaf", "port": "COM3", "usb_serial": "u", "model_code": -1, "minimum": 0,
           "maximum": 1, "maximum_move": 1})", "invalid value: integer `-1`, expected u8"},
      {R"({"driver": "ioptron-iaf", "port": 3, "usb_serial": "u", "model_code": 1, "minimum": 0,
           "maximum": 1, "maximum_move": 1})", "invalid type: integer `3`, expected a string"},
      {R"({"driver": "ioptron-iaf", "port": "COM3", "library": "x"})",
       "unknown field `library`, expected one of `port`, `usb_serial`, `model_code`, `minimum`, `maximum`, "
       "`maximum_move`"},
      {R"(["ioptron-iaf", "COM3", "u", 1, 0, 1])",
       "invalid length 5, expected struct variant FocuserConfig::IoptronIaf with 6 elements"},
      {R"(["zwo-eaf", "e.dll", 0, 1])", "invalid length 3, expected struct variant FocuserConfig::ZwoEaf with 4 elements"},
      {R"(["astroasis-oasis"])",
       "invalid length 0, expected struct variant FocuserConfig::AstroasisOasis with 4 elements"},
      {R"(["zwo-eaf", "e.dll", 0, 1, 2, 3])", "invalid length 5, expected 4 elements in sequence"},
  });
  // After the tag come `port`, `usb_serial`, `model_code`, `minimum`, `maximum` and
  // `maximum_move`. The numbers 7, -5, 10 and 3 all differ, so two swapped positions would fail a
  // check below.
  auto iaf = read_value<FocuserConfig>(R"(["ioptron-iaf", "COM3", "u", 7, -5, 10, 3])");
  ASSERT_TRUE(iaf) << tarvek::error_chain_text(iaf.error());
  ASSERT_TRUE(std::holds_alternative<IoptronIaf>(iaf->driver));
  const auto& f = std::get<IoptronIaf>(iaf->driver);
  EXPECT_EQ(f.port, "COM3");
  EXPECT_EQ(f.model_code, 7);
  EXPECT_EQ(f.minimum, -5);
  EXPECT_EQ(f.maximum, 10);
  EXPECT_EQ(f.maximum_move, 3);
  auto oasis = read_value<FocuserConfig>(R"({"driver": "astroasis-oasis", "library": "o", "minimum": 1,
      "maximum": 2, "maximum_move": 3})");
  ASSERT_TRUE(oasis);
  // The keys cannot tell this record from `zwo-eaf`, so the alternative has to come from the tag.
  EXPECT_TRUE(std::holds_alternative<AstroasisOasis>(oasis->driver));
}

TEST(FilterWheelRecord, Variants) {
  // `qhy-cfw` has only `names`, so its array form is the tag plus one list: `["qhy-cfw", ["L",
  // "R"]]` counts as 1 element. An empty list is accepted, but null or a lone string is not turned
  // into a list. The camera tag `qhy` does not carry over to wheels.
  check_texts<WheelConfig>({
      {R"({"driver": "qhy-cfw", "names": []})", "ok"},
      {R"({"driver": "qhy-cfw", "library": "x", "names": ["L"]})", "unknown field `library`, expected `names`"},
      {R"({"driver": "zwo-efw", "library": "w.dll"})", "missing field `names`"},
      {R"({"driver": "zwo-efw"})", "missing field `library`"},
      {R"({"driver": "zwo-efw", "library": "w.dll", "names": ["L"], "slots": 5})",
       "unknown field `slots`, expected `library` or `names`"},
      {R"({"driver": "qhy"})", "unknown variant `qhy`, expected `zwo-efw` or `qhy-cfw`"},
      {R"({"driver": "qhy-cfw", "names": ["L", 2]})", "invalid type: integer `2`, expected a string"},
      {R"({"driver": "qhy-cfw", "names": "L"})", "invalid type: string \"L\", expected a sequence"},
      {R"({"driver": "qhy-cfw", "names": null})", "invalid type: null, expected a sequence"},
      {R"(["qhy-cfw", ["L", "R"]])", "ok"},
      {R"(["qhy-cfw"])", "invalid length 0, expected struct variant WheelConfig::QhyCfw with 1 element"},
      {R"(["qhy-cfw", [], []])", "invalid length 2, expected 1 element in sequence"},
      {R"(["zwo-efw", "w.dll"])", "invalid length 1, expected struct variant WheelConfig::ZwoEfw with 2 elements"},
      {"null", "invalid type: null, expected internally tagged enum WheelConfig"},
  });
  auto w = read_value<WheelConfig>(R"({"driver": "qhy-cfw", "names": ["L", "R", "G", "L"]})");
  ASSERT_TRUE(w);
  ASSERT_TRUE(std::holds_alternative<QhyCfw>(w->driver));
  // Order is kept and the repeated `L` stays, so four names go in and four come out. A name
  // therefore need not belong to one position only.
  EXPECT_EQ(std::get<QhyCfw>(w->driver).names, (std::vector<std::string>{"L", "R", "G", "L"}));
  auto z = read_value<WheelConfig>(R"(["zwo-efw", "w.dll", ["Ha"]])");
  ASSERT_TRUE(z);
  ASSERT_TRUE(std::holds_alternative<ZwoEfw>(z->driver));
  EXPECT_EQ(std::get<ZwoEfw>(z->driver).names, (std::vector<std::string>{"Ha"}));
}

TEST(CoverRecord, Variants) {
  // `motion_seconds` has no lower bound when read, so 0 and -1 pass, but the string "12" is not
  // converted to a number. In the row with `speed`, the absent `port` goes unreported because
  // unknown keys are found before absent ones.
  check_texts<CoverConfig>({
      {R"({"driver": "wanderer-cover-v4", "port": "COM3", "motion_seconds": 0})", "ok"},
      {R"({"driver": "wanderer-cover-v4", "port": "COM3", "motion_seconds": -1})", "ok"},
      {R"({"driver": "gemini-flatpanel", "port": "COM3", "motion_seconds": "12"})",
       "invalid type: string \"12\", expected f64"},
      {R"({"driver": "gemini-flatpanel", "port": 3, "motion_seconds": 12})",
       "invalid type: integer `3`, expected a string"},
      {R"({"driver": "gemini-flatpanel", "motion_seconds": 12, "speed": 1})",
       "unknown field `speed`, expected `port` or `motion_seconds`"},
      {R"({"driver": "gemini-flatpanel", "port": "COM3"})", "missing field `motion_seconds`"},
      {R"({"driver": "zwo-efw"})", "unknown variant `zwo-efw`, expected `gemini-flatpanel` or `wanderer-cover-v4`"},
      {R"(["gemini-flatpanel", "COM3", 12, 1])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["wanderer-cover-v4", "COM3"])",
       "invalid length 1, expected struct variant CoverConfig::WandererCoverV4 with 2 elements"},
  });
  auto c = read_value<CoverConfig>(R"({"driver": "wanderer-cover-v4", "port": "COM3", "motion_seconds": 12})");
  ASSERT_TRUE(c);
  ASSERT_TRUE(std::holds_alternative<WandererCoverV4>(c->driver));
  // The text holds the integer 12. A floating-point field takes integer notation, while the
  // reverse, such as 300.0 for an i32, is refused.
  EXPECT_EQ(std::get<WandererCoverV4>(c->driver).motion_seconds, 12.0);
  EXPECT_EQ(std::get<WandererCoverV4>(c->driver).port, "COM3");
}

// Base text of the mount tests, without `corridors` and `side_hour_angles` so that their defaults
// show. It must stay acceptable as it stands: the refusal table edits it, and an error in the base
// could hide the one a row is meant to show.
const char* MOUNT = R"({"driver": "skywatcher-gs", "port": "COM7", "baud": 115200, "usb_serial": "A10K",
  "latitude": 40.25, "minimum_altitude": 25.0, "park_minimum_altitude": 25.0,
  "primary_degrees": [-0.5, 184.0], "secondary_degrees": [-0.5, 181.0], "park_degrees": [90.0, 90.0],
  "home_envelope_degrees": 10.0, "home_search_degrees": 100.0, "arrival_tolerance_counts": 10})";

// Tail of the unknown-field message, with its leading comma so that it can be appended. The keys
// stand in declared order, which the array form also follows, and not in the byte order in which
// an object's keys are read.
const std::string MOUNT_KEYS =
    ", expected one of `port`, `baud`, `usb_serial`, `latitude`, `minimum_altitude`, `park_minimum_altitude`, "
    "`primary_degrees`, `secondary_degrees`, `park_degrees`, `home_envelope_degrees`, `home_search_degrees`, "
    "`arrival_tolerance_counts`, `corridors`, `side_hour_angles`";

TEST(MountRecord, RequiredKeysAndDefaults) {
  auto m = read_value<MountConfig>(MOUNT);
  ASSERT_TRUE(m) << tarvek::error_chain_text(m.error());
  const auto& c = std::get<SkywatcherGs>(m->driver);
  EXPECT_EQ(c.port, "COM7");
  EXPECT_EQ(c.baud, 115200u);
  EXPECT_EQ(c.usb_serial, "A10K");
  EXPECT_EQ(c.latitude, 40.25);
  EXPECT_EQ(c.primary_degrees, (Pair{-0.5, 184.0}));
  EXPECT_EQ(c.secondary_degrees, (Pair{-0.5, 181.0}));
  EXPECT_EQ(c.park_degrees, (Pair{90.0, 90.0}));
  EXPECT_EQ(c.home_envelope_degrees, 10.0);
  EXPECT_EQ(c.home_search_degrees, 100.0);
  EXPECT_EQ(c.arrival_tolerance_counts, 10);
  // An absent `corridors` becomes an empty list, while an absent `side_hour_angles` becomes an
  // empty optional, so the two need different tests for "not given".
  EXPECT_TRUE(c.corridors.empty());
  EXPECT_FALSE(c.side_hour_angles);

  auto with = json::Json::parse(MOUNT);
  // One corridor is an object and the other an array of two pairs, primary first, which shows that
  // one list may mix both forms. The integer 184 arrives as 184.0.
  with["corridors"] = json::Json::parse(R"([{"primary_degrees": [89.5, 184], "secondary_degrees": [-0.5, 92.5]},
      [[-0.5, 100.5], [87.5, 181.0]]])");
  with["side_hour_angles"] = json::Json::parse(R"({"east": [0, 6], "west": [-6.0, 0.25]})");
  auto full = json::from_value<MountConfig>(with);
  ASSERT_TRUE(full) << tarvek::error_chain_text(full.error());
  const auto& f = std::get<SkywatcherGs>(full->driver);
  // The size is asserted before indexing, since reading past the end of a vector is undefined.
  ASSERT_EQ(f.corridors.size(), 2u);
  EXPECT_EQ(f.corridors[0], (Region{{89.5, 184.0}, {-0.5, 92.5}}));
  EXPECT_EQ(f.corridors[1], (Region{{-0.5, 100.5}, {87.5, 181.0}}));
  ASSERT_TRUE(f.side_hour_angles);
  // East comes first. The two windows overlap between 0 and 0.25, and reading accepts that.
  EXPECT_EQ(*f.side_hour_angles, (SideWindows{{0.0, 6.0}, {-6.0, 0.25}}));
}

TEST(MountRecord, Refusals) {
  // An edit gives a path and either the JSON text to put there or nullptr to remove the key; the
  // text "null" is a value, not a removal. Every row starts again from this base, so edits do not
  // add up from row to row.
  const auto base = json::Json::parse(MOUNT);
  // `corridors` refuses null because it is a list with a default, while `side_hour_angles` is
  // optional and takes it. Ranges are not checked on reading: a latitude of 95, a tolerance of -5
  // and the reversed pair [184.0, -0.5] pass. Absent keys come last and in declared order, so
  // `baud` is named before `usb_serial`, and `Port` is reported even when `port` is gone. A region
  // of three pairs and a pair of three numbers give the same length message.
  check_edits<MountConfig>(base, {
      {{{"/corridors", "[]"}}, "ok"},
      {{{"/corridors", "null"}}, "invalid type: null, expected a sequence"},
      {{{"/side_hour_angles", "null"}}, "ok"},
      {{{"/side_hour_angles", "5"}}, "invalid type: integer `5`, expected struct SideWindows"},
      {{{"/side_hour_angles", R"({"east": [0, 6]})"}}, "missing field `west`"},
      {{{"/side_hour_angles", R"({"west": [0, 6], "north": [0, 1]})"}}, "unknown field `north`, expected `east` or `west`"},
      {{{"/side_hour_angles", "[[0, 6], [-6, 0], [1, 2]]"}}, "invalid length 3, expected 2 elements in sequence"},
      {{{"/side_hour_angles", "[[0, 6]]"}}, "invalid length 1, expected struct SideWindows with 2 elements"},
      {{{"/latitude", "52"}}, "ok"},
      {{{"/latitude", "-30"}}, "ok"},
      {{{"/latitude", "95"}}, "ok"},
      {{{"/latitude", R"("52")"}}, "invalid type: string \"52\", expected f64"},
      {{{"/latitude", "null"}}, "invalid type: null, expected f64"},
      {{{"/baud", "115200.0"}}, "invalid type: floating point `115200.0`, expected u32"},
      {{{"/baud", "-1"}}, "invalid value: integer `-1`, expected u32"},
      {{{"/arrival_tolerance_counts", "-5"}}, "ok"},
      {{{"/arrival_tolerance_counts", "0"}, {"/home_search_degrees", "0"}, {"/home_envelope_degrees", "0"}}, "ok"},
      {{{"/primary_degrees", "[184.0, -0.5]"}, {"/park_degrees", "[500, -500]"}}, "ok"},
      {{{"/park_degrees", "[1, 2, 3]"}}, "invalid length 3, expected 2 elements in sequence"},
      {{{"/park_degrees", "[1]"}}, "invalid length 1, expected an array of length 2"},
      {{{"/park_degrees", "90"}}, "invalid type: integer `90`, expected an array of length 2"},
      {{{"/park_degrees", R"([1, "2"])"}}, "invalid type: string \"2\", expected f64"},
      {{{"/Port", R"("COM1")"}}, "unknown field `Port`" + MOUNT_KEYS},
      {{{"/Port", R"("COM1")"}, {"/port", nullptr}}, "unknown field `Port`" + MOUNT_KEYS},
      {{{"/zeta", "1"}, {"/baud", nullptr}}, "unknown field `zeta`" + MOUNT_KEYS},
      {{{"/baud", nullptr}, {"/usb_serial", nullptr}}, "missing field `baud`"},
      // A wrong value is reported before an absent key, and the first wrong key in byte order wins.
      {{{"/latitude", "true"}, {"/baud", "true"}}, "invalid type: boolean `true`, expected u32"},
      {{{"/latitude", "true"}, {"/port", nullptr}}, "invalid type: boolean `true`, expected f64"},
      {{{"/driver", R"("Skywatcher-gs")"}}, "unknown variant `Skywatcher-gs`, expected `skywatcher-gs`"},
      {{{"/driver", R"("skywatcher_gs")"}}, "unknown variant `skywatcher_gs`, expected `skywatcher-gs`"},
      {{{"/corridors", R"([{"primary_degrees": [0, 1], "secondary_degrees": [0, 1], "name": "a"}])"}},
       "unknown field `name`, expected `primary_degrees` or `secondary_degrees`"},
      {{{"/corridors", R"([{"secondary_degrees": [0, 1]}])"}}, "missing field `primary_degrees`"},
      {{{"/corridors", R"([{}])"}}, "missing field `primary_degrees`"},
      {{{"/corridors", R"([[[0, 1]]])"}}, "invalid length 1, expected struct Region with 2 elements"},
      {{{"/corridors", R"([[[0, 1], [0, 1], [0, 1]]])"}}, "invalid length 3, expected 2 elements in sequence"},
      {{{"/corridors", R"(["r"])"}}, "invalid type: string \"r\", expected struct Region"},
      {{{"/corridors", R"([[[0, 1], [0, 1, 2]]])"}}, "invalid length 3, expected 2 elements in sequence"},
  });
}

TEST(MountRecord, ArrayForm) {
  auto object = read_value<MountConfig>(MOUNT);
  // The tag is followed by the twelve values of the base text. The two members left off at the end
  // take their defaults, as absent keys do in the object form.
  auto array = read_value<MountConfig>(R"(["skywatcher-gs", "COM7", 115200, "A10K", 40.25, 25.0, 25.0,
      [-0.5, 184.0], [-0.5, 181.0], [90.0, 90.0], 10.0, 100.0, 10])");
  ASSERT_TRUE(object);
  ASSERT_TRUE(array) << tarvek::error_chain_text(array.error());
  EXPECT_EQ(*array, *object);
  // Only the last two positions may be left off. Without `arrival_tolerance_counts` there are 11
  // values after the tag, and the message then asks for all 14; a value after the fourteenth gives
  // length 15.
  check_texts<MountConfig>({
      {R"(["skywatcher-gs", "COM7", 115200, "A10K", 40.25, 25.0, 25.0, [-0.5, 184.0], [-0.5, 181.0],
           [90.0, 90.0], 10.0, 100.0, 10, [], null])", "ok"},
      {R"(["skywatcher-gs", "COM7", 115200, "A10K", 40.25, 25.0, 25.0, [-0.5, 184.0], [-0.5, 181.0],
           [90.0, 90.0], 10.0, 100.0])", "invalid length 11, expected struct Config with 14 elements"},
      {R"(["skywatcher-gs", "COM7", 115200, "A10K", 40.25, 25.0, 25.0, [-0.5, 184.0], [-0.5, 181.0],
           [90.0, 90.0], 10.0, 100.0, 10, [], null, 1])", "invalid length 15, expected 14 elements in sequence"},
      {R"(["skywatcher-gs"])", "invalid length 0, expected struct Config with 14 elements"},
      {"[]", "missing field `driver`"},
      {R"({"port": "COM7"})", "missing field `driver`"},
      {R"("skywatcher-gs")", "invalid type: string \"skywatcher-gs\", expected internally tagged enum MountConfig"},
  });
}

TEST(MountRecord, RegionText) {
  // Whole numbers keep a decimal point, so -10 is printed as -10.0.
  EXPECT_EQ(region_text(Region{{-10.0, 10.0}, {0.0, 30.0}}),
            "Region { primary_degrees: [-10.0, 10.0], secondary_degrees: [0.0, 30.0] }");
  EXPECT_EQ(region_text(Region{{89.5, 184.0}, {-0.5, 92.25}}),
            "Region { primary_degrees: [89.5, 184.0], secondary_degrees: [-0.5, 92.25] }");
  // Very large and very small numbers keep the exponent form, 0.1 is printed short although the
  // stored double only approximates it, and negative zero keeps its sign. Comparing numbers could
  // not show that last point, since -0.0 equals 0.0.
  EXPECT_EQ(region_text(Region{{0.1, 1e300}, {-0.0, 1e-7}}),
            "Region { primary_degrees: [0.1, 1e300], secondary_degrees: [-0.0, 1e-7] }");
}

// This is the declared order, also used by the array form. Objects are read in another order, so a
// key's place here does not tell which error comes first.
const std::string DEVICE_KEYS = ", expected one of `mount`, `main`, `guide`, `focuser`, `filter_wheel`, `cover`";

TEST(DevicesSection, MembersAndOrderOfErrors) {
  // The first error ends the reading and hides those after it: `main` without `library` is
  // reported before the empty `mount`, and `mount` before `zzz`. Identical records for `main` and
  // `guide` are accepted. `[]` and `[null]` both report length 2, so that number is not the
  // array's own size: the first two positions may run out, the third may not. An array that is too
  // long gets other wording here than in a tagged record.
  check_texts<Devices>({
      {"{}", "ok"},
      {R"({"mount": null, "main": null, "guide": null, "focuser": null, "filter_wheel": null, "cover": null})", "ok"},
      {R"({"camera": {}})", "unknown field `camera`" + DEVICE_KEYS},
      {R"({"Main": null})", "unknown field `Main`" + DEVICE_KEYS},
      // Members are read in ascending key order: cover, filter_wheel, focuser, guide, main, mount.
      {R"({"main": {"driver": "x"}, "cover": {"driver": "y"}})",
       "unknown variant `y`, expected `gemini-flatpanel` or `wanderer-cover-v4`"},
      {R"({"mount": {}, "main": {"driver": "zwo-asi"}})", "missing field `library`"},
      {R"({"mount": {}, "guide": 5, "main": {"driver": "zwo-asi"}})",
       "invalid type: integer `5`, expected internally tagged enum CameraConfig"},
      {R"({"mount": {}, "focuser": {"driver": "zwo-eaf"}, "filter_wheel": {"driver": "qhy-cfw"}})",
       "missing field `names`"},
      {R"({"mount": {"driver": "skywatcher-gs"}, "zzz": 1})", "missing field `port`"},
      {R"({"main": {"driver": "zwo-asi", "library": "a", "serial": "s"},
          "guide": {"driver": "zwo-asi", "library": "a", "serial": "s"}})", "ok"},
      {"[null, null, null, null, null, null]", "ok"},
      {"[]", "invalid length 2, expected struct Devices with 6 elements"},
      {"[null]", "invalid length 2, expected struct Devices with 6 elements"},
      {"[null, null, null]", "invalid length 3, expected struct Devices with 6 elements"},
      {R"([{"driver": "x"}])", "unknown variant `x`, expected `skywatcher-gs`"},
      {"[null, null, null, null, null, null, null]", "invalid length 7, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct Devices"},
      {"null", "invalid type: null, expected struct Devices"},
  });
  auto d = read_value<Devices>(R"({"main": {"driver": "zwo-asi", "library": "a", "serial": "s"},
      "cover": {"driver": "gemini-flatpanel", "port": "COM4", "motion_seconds": 8}, "guide": null})");
  ASSERT_TRUE(d) << tarvek::error_chain_text(d.error());
  // `mount` is left out of the text and `guide` is null; both have to end as an empty optional.
  EXPECT_FALSE(d->mount);
  EXPECT_TRUE(d->main);
  EXPECT_FALSE(d->guide);
  EXPECT_FALSE(d->focuser);
  EXPECT_FALSE(d->filter_wheel);
  ASSERT_TRUE(d->cover);
  EXPECT_TRUE(std::holds_alternative<GeminiFlatpanel>(d->cover->driver));
  // Positions are mount, main, guide, focuser, filter_wheel, cover, and the nested records use
  // their own array form. The nulls hold places: with one of the three in the middle gone, the
  // cover record would land in the `filter_wheel` position.
  auto arr = read_value<Devices>(R"([null, ["zwo-asi", "a", "s"], null, null, null, ["gemini-flatpanel", "COM4", 8]])");
  ASSERT_TRUE(arr) << tarvek::error_chain_text(arr.error());
  EXPECT_EQ(*arr, *d);
}

}  // namespace
