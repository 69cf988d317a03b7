/*
 * Checks how the site section and its clock sources are read from JSON, and how socket addresses
 * are parsed from text. The refusal tables change one minimal section, or give whole texts, and
 * compare the result with "ok" or the exact error text, so rewording a message or reordering the
 * fields breaks them. The address tests call the parser directly and also look at the stored
 * bytes.
 */
#include <gtest/gtest.h>

#include "tarvek-station/src/config/clock_quality.hpp"
#include "tarvek-station/src/config/site_config.hpp"
#include "tarvek-station/src/config/socket_address.hpp"
#include "tests/config/read_value.hpp"

namespace json = tarvek::json;
using namespace tarvek::station;
using tarvek::test::check_edits;
using tarvek::test::check_texts;
using tarvek::test::read_value;

namespace {

// Holds five of the fourteen fields, so that the other nine show their defaults. In the raw string
// the two backslashes are a JSON escape, so the path read has one.
const char* MINIMAL_SITE = R"({"longitude_east": 100.5, "storage": "D:\\data", "centering_tolerance_px": 20,
  "calibration_nudge_degrees": 0.5, "recentre_fraction": 0.25})";

// Uses EXPECT because ASSERT needs a function that returns void. A text that does not parse fails
// the test and yields a default address, so the caller's checks still run.
SocketAddress addr(const char* text) {
  auto a = parse_socket_address(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(SocketAddress{});
}

// Of the nine absent fields, three get concrete values (5 frames, 20.0 GB and the built-in
// sources) and the six optional ones stay empty.
TEST(SiteConfig, MinimalSectionTakesEveryDefault) {
  auto site = read_value<SiteConfig>(MINIMAL_SITE);
  ASSERT_TRUE(site) << tarvek::error_chain_text(site.error());
  EXPECT_EQ(site->longitude_east, 100.5);
  EXPECT_EQ(site->storage, std::filesystem::path("D:\\data"));
  EXPECT_EQ(site->centering_tolerance_px, 20.0);
  EXPECT_EQ(site->centre_frames, 5u);
  EXPECT_EQ(site->storage_reserve_gb, 20.0);
  EXPECT_EQ(site->clock_sources, default_clock_sources());
  EXPECT_FALSE(site->guide);
  EXPECT_FALSE(site->ephemeris);
  EXPECT_FALSE(site->focal_length_mm);
  EXPECT_FALSE(site->focal_ratio);
  EXPECT_FALSE(site->guide_focal_length_mm);
  EXPECT_FALSE(site->focus_backlash);
}

TEST(SiteConfig, BuiltInClockSourcesAreThreeNtpServersOnPort123) {
  auto sources = default_clock_sources();
  ASSERT_EQ(sources.size(), 3u);
  for (const auto& s : sources) {
    EXPECT_FALSE(s.name.empty());
    EXPECT_FALSE(s.address.v6) << s.name;
    EXPECT_EQ(s.address.port, 123) << s.name;
    // Rules out an entry whose address was left zeroed.
    EXPECT_NE(s.address.ip[0], 0) << s.name;
  }
  EXPECT_EQ(sources[0].name, "ntp.aliyun.com");
  EXPECT_EQ(sources[0].address, addr("203.107.6.88:123"));
  EXPECT_EQ(sources[1].name, "time.cloudflare.com");
  EXPECT_EQ(sources[2].name, "ntp.sjtu.edu.cn");
}

// An edit with a null pointer removes the member, while the text "null" stores a JSON null. The
// two differ for storage_reserve_gb, which may be absent but not null.
TEST(SiteConfig, ValuesAndRefusals) {
  const auto base = json::Json::parse(MINIMAL_SITE);
  // The names come in the same order as the elements of the array form tested below, so a new
  // field changes both.
  const std::string unknown =
      ", expected one of `longitude_east`, `storage`, `centering_tolerance_px`, `centre_frames`, "
      "`calibration_nudge_degrees`, `recentre_fraction`, `guide`, `ephemeris`, `clock_sources`, "
      "`storage_reserve_gb`, `focal_length_mm`, `focal_ratio`, `guide_focal_length_mm`, `focus_backlash`";
  // With two fields missing, the one earlier in the list is reported. An f64 field takes the
  // integer 100, but the u64 field refuses 5.0 even though it has no fraction. 2147483648 is one
  // more than an i32 can hold.
  check_edits<SiteConfig>(base, {
      {{{"/centering_tolerance_px", nullptr}, {"/recentre_fraction", nullptr}}, "missing field `centering_tolerance_px`"},
      {{{"/longitude_east", nullptr}}, "missing field `longitude_east`"},
      {{{"/longitude_east", R"("100")"}}, "invalid type: string \"100\", expected f64"},
      {{{"/centre_frames", "0"}}, "ok"},
      {{{"/centre_frames", "5.0"}}, "invalid type: floating point `5.0`, expected u64"},
      {{{"/centre_frames", "-1"}}, "invalid value: integer `-1`, expected u64"},
      {{{"/storage_reserve_gb", "100"}}, "ok"},
      {{{"/storage_reserve_gb", "null"}}, "invalid type: null, expected f64"},
      {{{"/focus_backlash", "-40"}}, "ok"},
      {{{"/focus_backlash", "2147483648"}}, "invalid value: integer `2147483648`, expected i32"},
      {{{"/focus_backlash", "null"}}, "ok"},
      {{{"/focal_length_mm", "null"}}, "ok"},
      {{{"/focal_length_mm", R"("1000")"}}, "invalid type: string \"1000\", expected f64"},
      {{{"/clock_sources", "[]"}}, "ok"},
      {{{"/clock_sources", "null"}}, "invalid type: null, expected a sequence"},
      {{{"/guide", "null"}, {"/ephemeris", "null"}}, "ok"},
      {{{"/guide", "5"}}, "invalid type: integer `5`, expected struct GuideSolve"},
      {{{"/storage", "5"}}, "invalid type: integer `5`, expected path string"},
      {{{"/center_frames", "5"}}, "unknown field `center_frames`" + unknown},
      {{{"/Storage", R"("x")"}}, "unknown field `Storage`" + unknown},
      // Keys are visited in ascending order: "Storage" sorts before the bad "centre_frames".
      {{{"/Storage", R"("x")"}, {"/centre_frames", "-1"}}, "unknown field `Storage`" + unknown},
      {{{"/centre_frames", "-1"}, {"/zeta", "1"}}, "invalid value: integer `-1`, expected u64"},
  });
  check_texts<SiteConfig>({
      {"null", "invalid type: null, expected struct Site"},
      {R"("site")", "invalid type: string \"site\", expected struct Site"},
  });
}

// Zero frames and an empty source list are kept as written and not replaced by the defaults of 5
// and three servers.
TEST(SiteConfig, ReadValuesAreTheOnesWritten) {
  auto site = read_value<SiteConfig>(R"({"longitude_east": -3, "storage": "/srv/st", "centering_tolerance_px": 1.5,
      "centre_frames": 0, "calibration_nudge_degrees": 2, "recentre_fraction": 0.1, "storage_reserve_gb": 100,
      "focus_backlash": -40, "focal_length_mm": 1000, "clock_sources": []})");
  ASSERT_TRUE(site) << tarvek::error_chain_text(site.error());
  EXPECT_EQ(site->longitude_east, -3.0);
  EXPECT_EQ(site->centre_frames, 0u);
  EXPECT_EQ(site->storage_reserve_gb, 100.0);
  EXPECT_EQ(site->focus_backlash, -40);
  EXPECT_EQ(site->focal_length_mm, 1000.0);
  EXPECT_TRUE(site->clock_sources.empty());
}

TEST(SiteConfig, ArrayFormNeedsEveryElement) {
  // Elements are matched by position. The 5 in fourth place and the 20.0 in tenth equal the
  // defaults, so the object below can leave both out and still compare equal.
  const char* fourteen = R"([100.5, "D:\\data", 20, 5, 0.5, 0.25, null, null,
      [{"name": "a", "address": "192.0.2.1:123"}], 20.0, null, null, null, null])";
  auto site = read_value<SiteConfig>(fourteen);
  ASSERT_TRUE(site) << tarvek::error_chain_text(site.error());
  auto object = read_value<SiteConfig>(R"({"longitude_east": 100.5, "storage": "D:\\data", "centering_tolerance_px": 20,
      "calibration_nudge_degrees": 0.5, "recentre_fraction": 0.25,
      "clock_sources": [{"name": "a", "address": "192.0.2.1:123"}]})");
  ASSERT_TRUE(object);
  EXPECT_EQ(*site, *object);

  // Thirteen elements fail although the last field is optional, since no default fills in for a
  // missing element of this record. Too few and too many elements give different messages.
  check_texts<SiteConfig>({
      {R"([100.5, "D:\\data", 20, 5, 0.5, 0.25, null, null, [], 20.0, null, null, null])",
       "invalid length 13, expected struct Site with 14 elements"},
      {R"([100.5, "D:\\data", 20, 5, 0.5, 0.25, null, null, [], 20.0, null, null, null, null, 1])",
       "invalid length 15, expected fewer elements in array"},
      {R"([100.5])", "invalid length 1, expected struct Site with 14 elements"},
  });
}

// An address has to be text with a literal IP and a port, so a host name is refused just like a
// missing port.
TEST(ClockSource, RecordAndAddresses) {
  check_texts<Source>({
      {R"({"name": "a", "address": "192.0.2.1:123"})", "ok"},
      {R"({"name": "a", "address": "[2001:db8::1]:123"})", "ok"},
      {R"({"name": "a", "address": "192.0.2.1"})", "invalid socket address syntax"},
      {R"({"name": "a", "address": "time.example:123"})", "invalid socket address syntax"},
      {R"({"name": "a", "address": 3232235777})", "invalid type: integer `3232235777`, expected socket address"},
      {R"({"name": "a", "address": null})", "invalid type: null, expected socket address"},
      {R"({"name": "a", "address": "192.0.2.1:123", "stratum": 1})",
       "unknown field `stratum`, expected `name` or `address`"},
      {R"({})", "missing field `name`"},
      {R"({"name": "a"})", "missing field `address`"},
      {R"(["a", "192.0.2.1:123"])", "ok"},
      {R"(["a"])", "invalid length 1, expected struct Source with 2 elements"},
      {R"(["a", "192.0.2.1:123", 1])", "invalid length 3, expected fewer elements in array"},
  });
  // One bad element among good ones refuses the list.
  auto base = json::Json::parse(MINIMAL_SITE);
  base["clock_sources"] = json::Json::parse(
      R"([{"name": "a", "address": "192.0.2.1:123"}, {"name": "b", "address": "192.0.2.2"}])");
  // The second entry has no port. The error says neither which entry nor which field failed.
  EXPECT_EQ(tarvek::test::outcome<SiteConfig>(base), "invalid socket address syntax");
}

TEST(SocketAddress, Syntax) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"192.0.2.1:123", true},       {"0.0.0.0:0", true},           {"255.255.255.255:65535", true},
      {"1.2.3.4:0080", true},        {"1.2.3.4:65536", false},      {"256.1.1.1:1", false},
      {"01.2.3.4:1", false},         {"1.2.3:1", false},            {"1.2.3.4.5:1", false},
      {"1.2.3.4:", false},           {"1.2.3.4:+1", false},         {" 1.2.3.4:1", false},
      {"1.2.3.4:1 ", false},         {"[::1]:123", true},           {"[::]:1", true},
      {"[2001:db8::ff00:42:8329]:1", true}, {"[2001:0db8:0000:0000:0000:ff00:0042:8329]:1", true},
      {"[::ffff:192.0.2.1]:1", true}, {"[1:2:3:4:5:6:7:8]:1", true}, {"[1:2:3:4:5:6:7:8:9]:1", false},
      {"[1::2::3]:1", false},        {"[12345::1]:1", false},       {"[fe80::1%2]:1", true},
      {"[::1]", false},              {"::1:123", false},            {"[::1]:99999", false},
      {"[1.2.3.4::]:1", false},      {"localhost:1", false},        {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_socket_address(c.text).has_value(), c.valid) << c.text;

  // An IPv4-mapped address stays IPv6. The bytes keep the written order: ten zeros, two 0xff, then
  // 192, 0, 2 and 1 at indexes 12 to 15.
  auto a = addr("[::ffff:192.0.2.1]:8080");
  EXPECT_TRUE(a.v6);
  EXPECT_EQ(a.port, 8080);
  EXPECT_EQ(a.ip[10], 0xff);
  EXPECT_EQ(a.ip[11], 0xff);
  EXPECT_EQ(a.ip[12], 192);
  EXPECT_EQ(a.ip[15], 1);
  // The group db8 is padded to 0x0db8, so index 3 holds 0xb8, and the double colon fills indexes 4
  // to 13 with zeros.
  auto b = addr("[2001:db8::1]:1");
  EXPECT_EQ(b.ip[0], 0x20);
  EXPECT_EQ(b.ip[1], 0x01);
  EXPECT_EQ(b.ip[3], 0xb8);
  EXPECT_EQ(b.ip[15], 1);
  EXPECT_EQ(addr("1.2.3.4:0080").port, 80);
}

}  // namespace
