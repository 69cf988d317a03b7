// The one UTF-8 check that the JSON reader, the MQTT codec and the argument check share: the
// boundaries of well-formed UTF-8.
#include "common/text.hpp"

#include <gtest/gtest.h>

TEST(Utf8, WellFormedSequencesAndTheirBoundaries) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"ascii with NUL", std::string("a\0b", 3), true},
      {"two bytes", "\xC3\xA9", true},
      {"three bytes", "\xE2\x82\xAC", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"last code point", "\xF4\x8F\xBF\xBF", true},
      {"first after surrogates", "\xEE\x80\x80", true},
      {"stray continuation", "\x80", false},
      {"overlong two", "\xC1\xBF", false},
      {"overlong three", "\xE0\x9F\xBF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"overlong four", "\xF0\x8F\xBF\xBF", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"no such lead", "\xF5\x80\x80\x80", false},
      {"cut short", "\xE2\x82", false},
      {"cut at the end", "a\xC3", false},
      {"ascii where a continuation belongs", "\xC3" "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tarvek::is_valid_utf8(c.bytes), c.valid) << c.name;
}

TEST(Utf8, SequenceLengthAtAnOffset) {
  EXPECT_EQ(tarvek::utf8_sequence_length("a", 0), 1u);
  EXPECT_EQ(tarvek::utf8_sequence_length("a\xE2\x82\xAC", 1), 3u);
  EXPECT_EQ(tarvek::utf8_sequence_length("a\xF0\x9F\x98\x80" "b", 1), 4u);
  EXPECT_EQ(tarvek::utf8_sequence_length("a\xE2\x82", 1), 0u);
  EXPECT_EQ(tarvek::utf8_sequence_length("\xC3\xA9", 1), 0u);
}
