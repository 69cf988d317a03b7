/*
 * Pins which UUIDs, site ids and topic texts are accepted, and that a valid topic goes from text
 * to value and back unchanged. Parsing is strict, while rendering only joins the parts. Ids of the
 * kinds refused in the first two tests also make a whole topic fail to parse.
 */
#include <gtest/gtest.h>

#include <string>

#include "tarvek-link/src/wire/ids.hpp"
#include "tarvek-link/src/wire/topic.hpp"

namespace tarvek::link {
namespace {

const std::string UUID = "0f8e1b5a-3c2d-4e6f-8a9b-0c1d2e3f4a5b";

// Canonical means 36 characters, lowercase hex digits in groups of 8-4-4-4-12 with hyphens
// between. The version digits are not looked at: the texts of only 0 and only f pass.
TEST(WireIds, CanonicalUuid) {
  struct Case {
    std::string text;
    bool canonical;
  } cases[] = {
      {UUID, true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", true},
      {"0f8e1b5a-3c2d-4e6f-8a9b-0c1d2e3f4a5B", false},  // one uppercase letter
      {"0F8E1B5A-3C2D-4E6F-8A9B-0C1D2E3F4A5B", false},
      {"0f8e1b5a3c2d4e6f8a9b0c1d2e3f4a5b", false},  // no hyphens
      {"{0f8e1b5a-3c2d-4e6f-8a9b-0c1d2e3f4a5b}", false},
      {"urn:uuid:0f8e1b5a-3c2d-4e6f-8a9b-0c1d2e3f4a5b", false},
      {"0f8e1b5a-3c2d-4e6f-8a9b-0c1d2e3f4a5", false},    // 35 characters
      {"0f8e1b5a-3c2d-4e6f-8a9b-0c1d2e3f4a5b0", false},  // 37 characters
      {"0f8e1b5a-3c2d-4e6f-8a9b-0c1d2e3f4a5g", false},
      {"0f8e1b5a-3c2d-4e6f-8a9b0-c1d2e3f4a5b", false},  // hyphen out of place
      {"0f8e1b5a+3c2d-4e6f-8a9b-0c1d2e3f4a5b", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_canonical_uuid(c.text), c.canonical) << c.text;
}

// The limit is 64 characters, with 65 refused. Dots, blanks, slashes and plus signs are refused; a
// slash would otherwise add a level to the topic.
TEST(WireIds, SiteId) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"obs-1_North", true},
      {"A", true},
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {"", false},
      {"obs.1", false},
      {"obs 1", false},
      {"obs/1", false},
      {"obsé", false},  // non-ASCII
      {"obs+", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_site_id(c.text), c.valid) << c.text;
}

TEST(WireTopics, ValidTopicsParseAndRenderBack) {
  struct Case {
    std::string text;
    Topic topic;
  } cases[] = {
      {"tarvek/v3/obs-1_North/command", Topic::command("obs-1_North")},
      {"tarvek/v3/obs-1_North/state", Topic::state("obs-1_North")},
      {"tarvek/v3/obs-1_North/event", Topic::event("obs-1_North")},
      {"tarvek/v3/obs-1_North/presence", Topic::presence("obs-1_North")},
      {"tarvek/v3/S9/reply/" + UUID, Topic::reply("S9", UUID)},
      {"tarvek/v3/" + std::string(64, 'k') + "/command", Topic::command(std::string(64, 'k'))},
  };
  for (const auto& c : cases) {
    auto t = Topic::parse(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().message();
    // Checking the parsed value as well as the text catches a topic put under the wrong kind,
    // which rendering alone might not show.
    EXPECT_EQ(*t, c.topic);
    EXPECT_EQ(t->render(), c.text);
    EXPECT_EQ(c.topic.render(), c.text);
  }
}

TEST(WireTopics, InvalidTopicsAreRefusedWithTheWholeText) {
  std::string upper = UUID;
  // Index 35 is the last of the 36 characters, so a single uppercase digit at the very end is
  // enough to refuse the topic.
  upper[35] = 'B';
  const std::string cases[] = {
      "tarvek/v3/s1/reply/" + upper,
      "tarvek/v3/s1/reply",
      "tarvek/v3/s1/reply/",
      "tarvek/v3/s1/reply/not-a-uuid",
      "tarvek/v3/s1/command/" + UUID,
      "/tarvek/v3/s1/command",
      "tarvek/v3/s1/command/",
      "Tarvek/v3/s1/command",
      "tarvek/V3/s1/command",
      "tarvek/v2/s1/command",
      "tarvek/v3//command",
      "tarvek/v3/s.1/command",
      "tarvek/v3/s 1/command",
      "tarvek/v3/" + std::string(65, 'k') + "/command",
      "tarvek/v3/s1/Command",
      "tarvek/v3/s1/status",
      "tarvek/v3/s1",
      "tarvek/v3/s1/reply/" + UUID + "/x",
      "",
      "other/topic",
  };
  for (const auto& text : cases) {
    auto t = Topic::parse(text);
    ASSERT_FALSE(t) << text;
    // The text is repeated unshortened, so for the empty topic the message ends with the blank
    // after "topic".
    EXPECT_EQ(t.error().message(), "unknown topic " + text);
  }
}

// reply takes whatever it is given, so a caller has to pass a canonical UUID for the result to
// parse again. With "a/b" the slash becomes an extra level, and "client-7" keeps the right shape
// but is no UUID.
TEST(WireTopics, RenderingDoesNotCheck) {
  const Topic odd = Topic::reply("s1", "a/b");
  EXPECT_EQ(odd.render(), "tarvek/v3/s1/reply/a/b");
  EXPECT_FALSE(Topic::parse(odd.render()));
  const Topic not_uuid = Topic::reply("s1", "client-7");
  EXPECT_EQ(not_uuid.render(), "tarvek/v3/s1/reply/client-7");
  EXPECT_FALSE(Topic::parse(not_uuid.render()));
}

}  // namespace
}  // namespace tarvek::link
