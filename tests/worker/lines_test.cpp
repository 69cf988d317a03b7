/*
 * Checks that LineSplitter gives the same lines however the stream is divided, and that it holds a
 * bounded amount while it skips an overlong line. The table is run through a helper that builds a
 * new splitter, feeds the input in pieces and then finishes it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/worker/lines.hpp"

namespace tarvek::worker {
namespace {

using Overlong = LineSplitter::Overlong;

struct SplitCase {
  const char* name;
  std::size_t limit;
  Overlong overlong;
  std::string input;
  std::vector<std::string> lines;
};

std::vector<std::string> split_in_pieces(const SplitCase& c, std::size_t piece) {
  LineSplitter s(c.limit, c.overlong);
  std::vector<std::string> out;
  auto add = [&](std::string_view l) { out.emplace_back(l); };
  // substr shortens the last piece: "a\nbc" in pieces of 3 is fed as "a\nb" and "c".
  for (std::size_t i = 0; i < c.input.size(); i += piece) s.feed(std::string_view(c.input).substr(i, piece), add);
  // Without this call the "bc" of that input would not come out, as no LF follows it.
  s.finish(add);
  return out;
}

TEST(LineSplitter, SameLinesWhateverThePiecesTheBytesArriveIn) {
  const std::vector<SplitCase> cases = {
      {"plain lines", 8, Overlong::Drop, "ab\ncd\n", {"ab", "cd"}},
      {"CR before LF removed, other CRs kept", 8, Overlong::Drop, "a\r\nb\rc\n\r\n", {"a", "b\rc", ""}},
      {"empty lines are lines", 8, Overlong::Drop, "\n\nx\n", {"", "", "x"}},
      {"last line without LF", 8, Overlong::Drop, "a\nbc", {"a", "bc"}},
      {"exactly the limit", 4, Overlong::Drop, "abcd\nabcd\r\n", {"abcd", "abcd"}},
      {"one over the limit is dropped whole", 4, Overlong::Drop, "abcde\nok\n", {"ok"}},
      {"over the limit with CR", 4, Overlong::Drop, "abcde\r\nok\n", {"ok"}},
      {"a long run resumes after its LF", 4, Overlong::Drop, std::string(100, 'x') + "\nyz\n", {"yz"}},
      {"overlong last line without LF", 4, Overlong::Drop, "ok\n" + std::string(9, 'x'), {"ok"}},
      {"cut keeps the first bytes", 4, Overlong::Cut, "abcdefgh\nxy\n", {"abcd", "xy"}},
      {"cut of a long run gives one line", 4, Overlong::Cut, std::string(100, 'x') + "\nyz", {"xxxx", "yz"}},
      {"cut at the end of the stream", 4, Overlong::Cut, "abcdef", {"abcd"}},
  };
  for (const auto& c : cases) {
    // Pieces of one byte part each CR from its LF, so the splitter has to carry its state from one
    // feed to the next.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, c.input.size()}) {
      EXPECT_EQ(split_in_pieces(c, piece), c.lines) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(LineSplitter, HoldsNoMoreThanTheLimitWhileSkipping) {
  LineSplitter s(1024, Overlong::Drop);
  std::size_t lines = 0;
  std::string flood(64 * 1024, 'x');
  for (int i = 0; i < 64; ++i) {
    s.feed(flood, [&](std::string_view) { ++lines; });
    // One byte above the limit is allowed: after 1024 bytes a CR may still belong to the line
    // ending.
    EXPECT_LE(s.pending(), 1025u);
  }
  // The first LF only ends the skipped 4 MiB run and gives no line, so "{}" is the single line
  // counted.
  s.feed("\n{}\n", [&](std::string_view l) {
    ++lines;
    EXPECT_EQ(l, "{}");
  });
  EXPECT_EQ(lines, 1u);
}

}  // namespace
}  // namespace tarvek::worker
