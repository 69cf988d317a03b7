#include <gtest/gtest.h>

#include <string>

#include "common/text.hpp"

namespace {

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
  for (const auto& [in, out] : rows) EXPECT_EQ(tarvek::quoted_input(in), out) << in.substr(0, 40);
}

}  // namespace
