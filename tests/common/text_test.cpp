// The one UTF-8 check that the JSON reader, the MQTT codec and the argument check share: the
// boundaries of well-formed UTF-8.
#include "common/text.hpp"

#include <string>

#include <gtest/gtest.h>

// The invalid rows sit just past each limit. E0 9F BF would be U+07FF in three bytes where two
// suffice, ED A0 80 is the first surrogate U+D800, and F4 90 80 80 would be U+110000.
TEST(Utf8, WellFormedSequencesAndTheirBoundaries) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // The row with NUL gives its length because a string built from a bare literal would stop at the
  // zero byte. The last row splits its literal, as "\xC3a" would be read as one longer hex escape.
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
  // Zero means that no complete character starts at the offset: here the third byte is missing,
  // and below offset 1 lands on a continuation byte.
  EXPECT_EQ(tarvek::utf8_sequence_length("a\xE2\x82", 1), 0u);
  EXPECT_EQ(tarvek::utf8_sequence_length("\xC3\xA9", 1), 0u);
}

namespace {

// The limit of 1,000 applies to characters of the input, not of the output. In the last row ESC is
// the 1,000th character, so its six-character escape is kept whole and the ellipsis replaces "zz".
TEST(QuotedInput, EscapesControlsAndCutsLongTexts) {
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::pair<std::string, std::string> rows[] = {
      {"plain text", "plain text"},
      {"节点 é", "节点 é"},
      {std::string("li\0nk", 5), "li\\u0000nk"},
      {"\x1b[31m", "\\u001b[31m"},
      {"tab\there\nline", "tab\\u0009here\\u000aline"},
      {"del\x7f", "del\\u007f"},
      {"c1\xC2\x9B", "c1\\u009b"},           // a C1 control in UTF-8 (CSI)
      {"bad\xFFutf8", "bad\xEF\xBF\xBDutf8"},  // invalid bytes shown as U+FFFD
      {std::string(1000, 'a'), std::string(1000, 'a')},
      {std::string(1001, 'a'), std::string(1000, 'a') + ellipsis},
      // Characters are counted, not bytes: 1000 three-byte characters are not cut.
      {[] { std::string s; for (int k = 0; k < 1000; ++k) s += "节"; return s; }(),
       [] { std::string s; for (int k = 0; k < 1000; ++k) s += "节"; return s; }()},
      {std::string(999, 'a') + "\x1b" + "zz", std::string(999, 'a') + "\\u001b" + ellipsis},
  };
  // A failure message shows at most the first 40 bytes of the input, as some rows are thousands of
  // bytes long.
  for (const auto& [in, out] : rows) EXPECT_EQ(tarvek::quoted_input(in), out) << in.substr(0, 40);
}

}  // namespace
