/*
 * Checks the values and exact error texts for the guide section, its nested limits, extraction and
 * matching settings, and the ephemeris section. Tables hold either whole JSON texts or edits to a
 * base text that reads without error. These records have no tag, so their keys are judged
 * directly. Array forms are compared with object forms to fix the position of the members. Struct
 * names in the messages, such as Options, Settings and Config, are shared by several types and
 * differ from the C++ names.
 */
#include <gtest/gtest.h>

#include "tarvek-station/src/config/ephemeris_config.hpp"
#include "tarvek-station/src/config/guide_config.hpp"
#include "tests/config/read_value.hpp"

namespace json = tarvek::json;
using namespace tarvek::station;
using tarvek::test::check_edits;
using tarvek::test::check_texts;
using tarvek::test::read_value;

namespace {

// In a raw string the doubled backslashes reach the JSON parser, which reduces them to single
// ones. The ordinary literal in the comparison below is unescaped by C++ instead, so both give the
// same path.
const char* GUIDE = R"({
  "settings": {
    "limits": {},
    "extraction": {"binning": 2, "minimum_hfd_binned": 0.8, "maximum_stars": 60},
    "matching": {"tolerance": 0.005, "maximum_quads": 250000, "maximum_quad_matches": 10000,
                 "maximum_hypotheses": 10000, "catalogue_fractions": [1.0, 0.5, 0.25, 0.1],
                 "solution_agreement_arcsec": 3.0}
  },
  "catalogue": "D:\\stars\\gaia.tsv",
  "exposure": {"exposure_us": 1000000, "gain": 50},
  "main_center_in_guide": [698.1, 420.7]
})";

// Lists the accepted keys in declared order, including the optional `conversion` and
// `optics_revision` that the base text omits.
const std::string GUIDE_KEYS =
    ", expected one of `settings`, `catalogue`, `exposure`, `main_center_in_guide`, `conversion`, `optics_revision`";
const std::string MATCHING_KEYS =
    ", expected one of `tolerance`, `maximum_quads`, `maximum_quad_matches`, `maximum_hypotheses`, "
    "`catalogue_fractions`, `solution_agreement_arcsec`";

TEST(GuideSolve, ExampleSectionAndDefaults) {
  auto g = read_value<GuideSolve>(GUIDE);
  ASSERT_TRUE(g) << tarvek::error_chain_text(g.error());
  // An empty `limits` object takes all six defaults. The literal values below are needed too: this
  // comparison alone would still pass if a default in the type were changed.
  EXPECT_EQ(g->settings.limits, SolveLimits{});
  EXPECT_EQ(g->settings.limits.minimum_scale_arcsec, 0.15);
  EXPECT_EQ(g->settings.limits.maximum_scale_arcsec, 0.3);
  EXPECT_EQ(g->settings.limits.maximum_axis_scale_ratio, 1.05);
  EXPECT_EQ(g->settings.limits.minimum_matches, 6u);
  EXPECT_EQ(g->settings.limits.maximum_rms_arcsec, 3.0);
  EXPECT_EQ(g->settings.limits.timeout_ms, 120000u);
  EXPECT_EQ(g->settings.extraction.binning, 2u);
  EXPECT_EQ(g->settings.extraction.maximum_stars, 60u);
  EXPECT_EQ(g->settings.matching.maximum_quads, 250000u);
  EXPECT_EQ(g->settings.matching.catalogue_fractions, (std::vector<double>{1.0, 0.5, 0.25, 0.1}));
  EXPECT_EQ(g->catalogue, std::filesystem::path("D:\\stars\\gaia.tsv"));
  EXPECT_EQ(g->exposure.exposure_us, 1000000u);
  EXPECT_EQ(g->exposure.gain, 50);
  // 698.1 has no exact binary form; equality holds because the parsed text and the literal round
  // to the same double.
  EXPECT_EQ(g->main_center_in_guide, (std::array<double, 2>{698.1, 420.7}));
  EXPECT_FALSE(g->conversion);
  EXPECT_FALSE(g->optics_revision);

  auto limits = read_value<SolveLimits>(R"({"timeout_ms": 45000})");
  ASSERT_TRUE(limits);
  // Starting from the defaults and changing one member shows that giving `timeout_ms` leaves the
  // other five alone.
  SolveLimits expected;
  expected.timeout_ms = 45000;
  EXPECT_EQ(*limits, expected);
}

TEST(GuideSolve, ValuesAndRefusals) {
  const auto base = json::Json::parse(GUIDE);
  // `limits` must be present, though an empty object is enough, and null is refused there but
  // accepted for `conversion` and `optics_revision`. An optional record is still checked once
  // given, so a `site` without `height_m` fails. `Zeta` sorts before `settings` because Z is 0x5A
  // and s is 0x73, while `zeta` sorts after it. 9223372036854775808 is 2^63, one above the i64
  // maximum.
  check_edits<GuideSolve>(base, {
      {{{"/settings/limits", nullptr}}, "missing field `limits`"},
      {{{"/settings/limits", "null"}}, "invalid type: null, expected struct Options"},
      {{{"/catalogue", nullptr}, {"/exposure", nullptr}}, "missing field `catalogue`"},
      {{{"/catalogue", "7"}}, "invalid type: integer `7`, expected path string"},
      {{{"/catalogue", R"("")"}}, "ok"},
      // A bad "settings" beside an undeclared key: whichever key sorts first is reported.
      {{{"/settings", "5"}, {"/Zeta", "1"}}, "unknown field `Zeta`" + GUIDE_KEYS},
      {{{"/settings", "5"}, {"/zeta", "1"}}, "invalid type: integer `5`, expected struct Settings"},
      {{{"/Settings", "{}"}}, "unknown field `Settings`" + GUIDE_KEYS},
      {{{"/settings/limits/minimum_matches", "6.0"}}, "invalid type: floating point `6.0`, expected u64"},
      {{{"/settings/limits/minimum_matches", "-1"}}, "invalid value: integer `-1`, expected u64"},
      {{{"/settings/limits/timeout_ms", "0"}}, "ok"},
      {{{"/settings/limits/seconds", "0"}},
       "unknown field `seconds`, expected one of `minimum_scale_arcsec`, `maximum_scale_arcsec`, "
       "`maximum_axis_scale_ratio`, `minimum_matches`, `maximum_rms_arcsec`, `timeout_ms`"},
      {{{"/exposure/gain", "-5"}}, "ok"},
      {{{"/exposure/exposure_us", "-5"}}, "invalid value: integer `-5`, expected u64"},
      {{{"/exposure/gain", "9223372036854775808"}}, "invalid value: integer `9223372036854775808`, expected i64"},
      {{{"/exposure/iso", "1"}}, "unknown field `iso`, expected `exposure_us` or `gain`"},
      {{{"/main_center_in_guide", "[698, 420]"}}, "ok"},
      {{{"/main_center_in_guide", "[1.0]"}}, "invalid length 1, expected an array of length 2"},
      {{{"/main_center_in_guide", "[1.0, 2.0, 3.0]"}}, "invalid length 3, expected fewer elements in array"},
      {{{"/main_center_in_guide", R"([1.0, "2"])"}}, "invalid type: string \"2\", expected f64"},
      {{{"/optics_revision", "null"}}, "ok"},
      {{{"/optics_revision", R"("r2")"}}, "ok"},
      {{{"/optics_revision", "3"}}, "invalid type: integer `3`, expected a string"},
      {{{"/conversion", "null"}}, "ok"},
      {{{"/conversion", R"({"site": {"longitude_degrees": 1, "latitude_degrees": 2}})"}}, "missing field `height_m`"},
      {{{"/settings/extraction", "[2, 0.8]"}}, "invalid length 2, expected struct Options with 3 elements"},
      {{{"/settings/matching/Tolerance", "1"}}, "unknown field `Tolerance`" + MATCHING_KEYS},
  });
}

TEST(GuideSolve, ArrayForms) {
  auto object = read_value<GuideSolve>(GUIDE);
  ASSERT_TRUE(object);
  // Nested arrays follow declared order at each level. The two closing nulls are required: an
  // object may omit those keys, but the next table refuses an array of five.
  const char* six = R"([[{}, [2, 0.8, 60], [0.005, 250000, 10000, 10000, [1.0, 0.5, 0.25, 0.1], 3.0]],
      "D:\\stars\\gaia.tsv", [1000000, 50], [698.1, 420.7], null, null])";
  auto array = read_value<GuideSolve>(six);
  ASSERT_TRUE(array) << tarvek::error_chain_text(array.error());
  EXPECT_EQ(*array, *object);

  // The nested values are acceptable, even the empty list of fractions, so the length is the only
  // thing wrong in these rows.
  check_texts<GuideSolve>({
      {R"([[{}, [2, 0.8, 60], [0.005, 1, 1, 1, [], 3.0]], "c", [1, 2], [1, 2], null])",
       "invalid length 5, expected struct GuideSolve with 6 elements"},
      {R"([[{}, [2, 0.8, 60], [0.005, 1, 1, 1, [], 3.0]], "c", [1, 2], [1, 2], null, null, 7])",
       "invalid length 7, expected fewer elements in array"},
  });
  check_texts<Exposure>({{"[1]", "invalid length 1, expected struct Exposure with 2 elements"}});
  check_texts<SolveSettings>({
      {"[{}, [2, 0.8, 60]]", "invalid length 2, expected struct Settings with 3 elements"},
      {R"({"limits": {}, "extraction": [2, 0.8, 60], "matching": [0.005, 1, 1, 1, [], 3.0], "x": 1})",
       "unknown field `x`, expected one of `limits`, `extraction`, `matching`"},
  });
  // The limits take up to six elements; those left off take their defaults.
  auto limits = read_value<SolveLimits>("[4.2, 4.6]");
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->minimum_scale_arcsec, 4.2);
  EXPECT_EQ(limits->maximum_scale_arcsec, 4.6);
  EXPECT_EQ(limits->timeout_ms, 120000u);
  // Unlike GuideSolve, an empty array is complete here, since all six members have defaults.
  check_texts<SolveLimits>({
      {"[]", "ok"},
      {"[1, 2, 3, 4, 5, 6, 7]", "invalid length 7, expected fewer elements in array"},
  });
}

TEST(StarExtraction, Refusals) {
  // `binning` needs integer notation, so 2.0 is refused, while the double `minimum_hfd_binned`
  // takes a plain 1. A `binning` of 0 passes; -2 fails because u64 has no negative values.
  check_texts<ExtractionOptions>({
      {R"({"binning": 2, "minimum_hfd_binned": 0.8})", "missing field `maximum_stars`"},
      {R"({"minimum_hfd_binned": 0.8})", "missing field `binning`"},
      {R"({"binning": 2.0, "minimum_hfd_binned": 0.8, "maximum_stars": 60})",
       "invalid type: floating point `2.0`, expected u64"},
      {R"({"binning": -2, "minimum_hfd_binned": 0.8, "maximum_stars": 60})",
       "invalid value: integer `-2`, expected u64"},
      {R"({"binning": 0, "minimum_hfd_binned": 1, "maximum_stars": 60})", "ok"},
      {R"({"binning": 2, "minimum_hfd_binned": 0.8, "maximum_stars": 60, "gain": 1})",
       "unknown field `gain`, expected one of `binning`, `minimum_hfd_binned`, `maximum_stars`"},
      {"null", "invalid type: null, expected struct Options"},
      {"[2, 0.8, 60, 1]", "invalid length 4, expected fewer elements in array"},
  });
  auto e = read_value<ExtractionOptions>(R"({"binning": 0, "minimum_hfd_binned": 1, "maximum_stars": 60})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->minimum_hfd_binned, 1.0);
}

TEST(StarMatching, ValuesAndArrayForm) {
  const char* base_text = R"({"tolerance": 0.005, "maximum_quads": 250000, "maximum_quad_matches": 10000,
      "maximum_hypotheses": 10000, "catalogue_fractions": [1.0, 0.5], "solution_agreement_arcsec": 3.0})";
  const auto base = json::Json::parse(base_text);
  // Absent keys are named in declared order, not sorted order: with two removed, `tolerance` is
  // reported although it sorts last. The exponent makes 1e5 a floating-point number, shown as
  // 100000.0 and refused for a count. Fractions may be empty, unordered or above 1, as [1, 0.5, 2]
  // shows, but a bare 0.5 is not wrapped into a list.
  check_edits<MatchingSettings>(base, {
      {{{"/catalogue_fractions", "[]"}}, "ok"},
      {{{"/catalogue_fractions", "[1, 0.5, 2]"}}, "ok"},
      {{{"/catalogue_fractions", R"([1.0, "half"])"}}, "invalid type: string \"half\", expected f64"},
      {{{"/catalogue_fractions", "0.5"}}, "invalid type: floating point `0.5`, expected a sequence"},
      {{{"/catalogue_fractions", "null"}}, "invalid type: null, expected a sequence"},
      {{{"/maximum_quads", "1e5"}}, "invalid type: floating point `100000.0`, expected u64"},
      {{{"/solution_agreement_arcsec", nullptr}, {"/tolerance", nullptr}}, "missing field `tolerance`"},
  });
  auto m = read_value<MatchingSettings>(R"({"tolerance": 0.005, "maximum_quads": 1, "maximum_quad_matches": 2,
      "maximum_hypotheses": 3, "catalogue_fractions": [1, 0.5], "solution_agreement_arcsec": 3})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->catalogue_fractions, (std::vector<double>{1.0, 0.5}));

  auto object = read_value<MatchingSettings>(base_text);
  // The fractions fill one position as a whole, so six outer elements are needed however many
  // fractions there are.
  auto array = read_value<MatchingSettings>("[0.005, 250000, 10000, 10000, [1.0, 0.5], 3.0]");
  ASSERT_TRUE(object);
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, *object);
  check_texts<MatchingSettings>({
      {"[0.005, 250000, 10000, 10000, [1.0, 0.5], 3.0, 1]", "invalid length 7, expected fewer elements in array"},
      {"[0.005, 250000, 10000, 10000, [1.0, 0.5]]", "invalid length 5, expected struct Settings with 6 elements"},
  });
}

// Leaves out only the optional `planets`. The short `kernel_sha256` is enough, since reading does
// not check its length; the table below even accepts an empty one.
const char* EPHEMERIS = R"({"kernel_path": "D:\\eph\\de440.bsp", "kernel_sha256": "ab12",
  "conversion": {"site": {"longitude_degrees": 100.5, "latitude_degrees": 40.25, "height_m": 1500}}})";

TEST(Ephemeris, SectionAndRefusals) {
  auto e = read_value<EphemerisConfig>(EPHEMERIS);
  ASSERT_TRUE(e) << tarvek::error_chain_text(e.error());
  EXPECT_FALSE(e->planets);
  EXPECT_EQ(e->kernel_path, std::filesystem::path("D:\\eph\\de440.bsp"));
  EXPECT_EQ(e->conversion.site.longitude_degrees, 100.5);
  EXPECT_EQ(e->conversion.site.latitude_degrees, 40.25);
  EXPECT_EQ(e->conversion.site.height_m, 1500.0);

  const auto base = json::Json::parse(EPHEMERIS);
  // With `conversion` and `kernel_sha256` both removed, the latter is named: it is declared
  // earlier though it sorts later. `conversion` has a single member, so its array form needs
  // double brackets: [[100.5, 40.25, 1500]] is one `site` of three numbers. A missing height is
  // therefore an error of Site, and an empty outer array one of Config.
  check_edits<EphemerisConfig>(base, {
      {{{"/planets", "null"}}, "ok"},
      {{{"/planets", R"({"path": "p.bsp", "sha256": "cd"})"}}, "ok"},
      {{{"/planets", R"({"path": "p.bsp"})"}}, "missing field `sha256`"},
      {{{"/planets", R"({"path": "p.bsp", "sha256": "cd", "size": 1})"}},
       "unknown field `size`, expected `path` or `sha256`"},
      {{{"/planets", R"(["p.bsp", "cd", 1])"}}, "invalid length 3, expected fewer elements in array"},
      {{{"/conversion", nullptr}}, "missing field `conversion`"},
      {{{"/conversion", nullptr}, {"/kernel_sha256", nullptr}}, "missing field `kernel_sha256`"},
      {{{"/kernel_sha256", R"("")"}}, "ok"},
      {{{"/kernel_path", "1"}}, "invalid type: integer `1`, expected path string"},
      {{{"/kernel_sha256", "1"}}, "invalid type: integer `1`, expected a string"},
      {{{"/conversion/site/height_m", nullptr}}, "missing field `height_m`"},
      {{{"/conversion/site/height_m", R"("1500")"}}, "invalid type: string \"1500\", expected f64"},
      {{{"/conversion/Site", "{}"}}, "unknown field `Site`, expected `site`"},
      {{{"/conversion/extra", "1"}}, "unknown field `extra`, expected `site`"},
      {{{"/conversion", "[[100.5, 40.25, 1500]]"}}, "ok"},
      {{{"/conversion", "[[100.5, 40.25]]"}}, "invalid length 2, expected struct Site with 3 elements"},
      {{{"/conversion", "[]"}}, "invalid length 0, expected struct Config with 1 element"},
      {{{"/conversion", "null"}}, "invalid type: null, expected struct Config"},
  });
  // `planets` is the third position and needs its null here; without it the conversion array would
  // be read as `planets`.
  auto array = read_value<EphemerisConfig>(R"(["D:\\eph\\de440.bsp", "ab12", null, [[100.5, 40.25, 1500]]])");
  ASSERT_TRUE(array) << tarvek::error_chain_text(array.error());
  EXPECT_EQ(*array, *e);
  check_texts<EphemerisConfig>({
      {R"(["k", "s", null])", "invalid length 3, expected struct Config with 4 elements"},
      {R"(["k", "s", null, [[1, 2, 3]], 5])", "invalid length 5, expected fewer elements in array"},
  });
}

}  // namespace
