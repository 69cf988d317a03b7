// The stack worker's line kinds, result summaries and the comparison of frame groups.
#include <gtest/gtest.h>

#include <limits>

#include "src/node/gaps.hpp"
#include "src/node/summary.hpp"
#include "src/node/worker_line.hpp"
#include "tests/node/node_fixture.hpp"

namespace tarvek::node::test {
namespace {

// Feeds tables of JSON texts to the worker line classifier, the result summary, the strict JSON
// comparison and the matching of held frame groups, and compares what comes back. Expected JSON
// values are written as text too and parsed by J, so a malformed text in a table throws instead of
// passing unnoticed. The tests share no state and need no running node. A failing row prints its
// input, which is how to find it in its table.
TEST(WorkerLine, KindsAreDecidedInOrder) {
  struct Case {
    std::string line;
    LineKind kind;
    std::string value;  // JSON
    // Compared for Event lines alone; the rows of the other kinds leave it empty.
    std::string event_kind = "";
  };
  // A result key wins, even when its value is null, then commit, then progress, and what remains
  // is an event. Commit counts when it is the JSON value true: 1 and "true" fall through, so
  // {"commit":1,"progress":null} is Progress with null. An event whose kind is not a text becomes
  // stack_note but keeps its detail, as the row with kind 7 shows.
  const std::vector<Case> cases = {
      {R"({"result":{"a":1}})", LineKind::Result, R"({"a":1})"},
      {R"({"result":null})", LineKind::Result, "null"},
      {R"({"progress":5,"result":2,"commit":true})", LineKind::Result, "2"},
      {R"({"commit":true,"progress":5})", LineKind::Commit, "null"},
      {R"({"commit":false,"progress":{"step":"fetch"}})", LineKind::Progress, R"({"step":"fetch"})"},
      {R"({"commit":1,"progress":null})", LineKind::Progress, "null"},
      {R"({"commit":"true"})", LineKind::Event, "null", "stack_note"},
      {R"({"progress":[1,2]})", LineKind::Progress, "[1,2]"},
      {R"({"event":{"kind":"frames_fetched","detail":{"n":3}}})", LineKind::Event, R"({"n":3})", "frames_fetched"},
      {R"({"event":{"kind":"frames_fetched"}})", LineKind::Event, "null", "frames_fetched"},
      {R"({"event":{"kind":7,"detail":"x"}})", LineKind::Event, R"("x")", "stack_note"},
      {R"({"event":"kind"})", LineKind::Event, "null", "stack_note"},
      {R"({})", LineKind::Event, "null", "stack_note"},
      {"42", LineKind::Event, "null", "stack_note"},
      {R"("result")", LineKind::Event, "null", "stack_note"},
      {R"([{"result":1}])", LineKind::Event, "null", "stack_note"},
      {"true", LineKind::Event, "null", "stack_note"},
  };
  for (const auto& c : cases) {
    const WorkerLine w = classify_worker_line(J(c.line));
    EXPECT_EQ(w.kind, c.kind) << c.line;
    EXPECT_EQ(w.value, J(c.value)) << c.line;
    if (c.kind == LineKind::Event) {
      EXPECT_EQ(w.event_kind, c.event_kind) << c.line;
    }
  }
}

TEST(ResultSummary, CopiesCountsAndNulls) {
  // The summary when there is nothing to report: stacks is an empty array and the other four keys
  // are null. A result that is null, an array or an object with unrelated keys gives this same
  // form.
  const json::Json failed = J(R"({"colours":null,"fetch":null,"masters":null,"stacks":[],"uploaded":null})");
  struct Case {
    std::string result;
    std::string summary;
  };
  // Fetch and uploaded are copied, held is dropped, and masters and nights become counts if they
  // are arrays: [1,2] gives 2 and three nights give 3, but {"n1":1} gives null. A stack entry is
  // cut to five keys, so x disappears, and one that is not an object keeps its place with five
  // nulls. Colours become their versions in place: a version of 3 followed by three entries
  // without one gives [3,null,null,null].
  const std::vector<Case> cases = {
      {"null", failed.dump()},
      {"[1,2]", failed.dump()},
      {R"({"cancel_during_upload":true})", failed.dump()},
      {R"({"fetch":{"frames":10},"uploaded":["a.fits"],"held":[{"night":1}],
           "stack":{"masters":[1,2],"colours":[],"stacks":[
             {"accumulation":"acc","filter":"Ha","frames":{"n":5},"nights":["n1","n2","n3"],"error":null,"x":1},
             {"nights":{"n1":1}},
             "not an object"]}})",
       R"({"colours":[],"fetch":{"frames":10},"masters":2,"uploaded":["a.fits"],"stacks":[
             {"accumulation":"acc","error":null,"filter":"Ha","frames":{"n":5},"nights":3},
             {"accumulation":null,"error":null,"filter":null,"frames":null,"nights":null},
             {"accumulation":null,"error":null,"filter":null,"frames":null,"nights":null}]})"},
      {R"({"stack":{"masters":{"a":1},"colours":[{"version":3},{},7,{"version":null}],"stacks":{}}})",
       R"({"colours":[3,null,null,null],"fetch":null,"masters":null,"stacks":[],"uploaded":null})"},
      {R"({"stack":[],"fetch":0})", R"({"colours":null,"fetch":0,"masters":null,"stacks":[],"uploaded":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summarize_result(J(c.result)), J(c.summary)) << c.result;
  }
}

TEST(StrictJson, IntegersNeverEqualFloats) {
  struct Case {
    json::Json a, b;
    bool equal;
  };
  // NaN is not equal to itself, so its row expects false even though both sides are the same.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The kind of number counts as well as its value: 300 and 300.0 differ, while 300.0 and 3e2 are
  // both floats and match. Signed and unsigned integers compare by value, so 5 equals 5, but
  // 18446744073709551615 and -1 must differ although they have the same 64 bits. The rule reaches
  // into arrays and objects, where [1,[2.0]] and [1,[2]] differ.
  const std::vector<Case> cases = {
      {J("300"), J("300"), true},
      {J("300"), J("300.0"), false},
      {J("300.0"), J("3e2"), true},
      {J("-3"), J("-3"), true},
      {json::Json(std::uint64_t{5}), json::Json(std::int64_t{5}), true},
      {json::Json(std::uint64_t{18446744073709551615u}), json::Json(std::int64_t{-1}), false},
      {json::Json(nan), json::Json(nan), false},
      {J("null"), J("null"), true},
      {J("null"), J("false"), false},
      {J(R"("a")"), J(R"("a")"), true},
      {J(R"("a")"), J(R"("a ")"), false},
      {J("[1,[2.0]]"), J("[1,[2.0]]"), true},
      {J("[1,[2.0]]"), J("[1,[2]]"), false},
      {J("[1]"), J("[1,1]"), false},
      {J(R"({"d":"2024-03-10","n":1})"), J(R"({"n":1,"d":"2024-03-10"})"), true},
      {J(R"({"n":1})"), J(R"({"n":1.0})"), false},
      {J(R"({"n":1})"), J(R"({"m":1})"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_equal_strict(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
    // Asked the other way round too, since a comparison that checks the type or the keys of one
    // side alone can be right in one direction and wrong in the other.
    EXPECT_EQ(json_equal_strict(c.b, c.a), c.equal) << c.b.dump() << " vs " << c.a.dump();
  }
}

TEST(FrameGroups, SameGroupByNightFilterAndExposure) {
  struct Case {
    std::string gap, held;
    bool same;
  };
  // Exposures match within a tolerance that accepts 300.0005 for 300 and refuses 300.0011. A text
  // exposure is trimmed and must be a number from end to end, so "  3e2\t" and "+300.0" agree,
  // while "1s" does not count as 1. Nights must agree in number kind, and a missing night equals
  // null. Without a usable exposure even two identical groups are not the same.
  const std::vector<Case> cases = {
      {R"({"night":20240310,"filter":"Ha","exposure_s":300.0005})", R"({"night":20240310,"filter":" Ha ","exposure_s":"300"})", true},
      {R"({"night":20240310.0,"filter":"Ha","exposure_s":300})", R"({"night":20240310,"filter":"Ha","exposure_s":300})", false},
      {R"({"night":"n","filter":"Ha","exposure_s":300.0011})", R"({"night":"n","filter":"Ha","exposure_s":300})", false},
      {R"({"night":"n","filter":"Ha","exposure_s":"  3e2\t"})", R"({"night":"n","filter":"Ha","exposure_s":"+300.0"})", true},
      {R"({"filter":"Ha","exposure_s":1})", R"({"night":null,"filter":"Ha","exposure_s":1})", true},
      {R"({"night":1,"filter":"Ha"})", R"({"night":1,"filter":"Ha"})", false},
      {R"({"night":1,"exposure_s":"x"})", R"({"night":1,"exposure_s":"x"})", false},
      {R"({"night":1,"exposure_s":"++1"})", R"({"night":1,"exposure_s":1})", false},
      {R"({"night":1,"exposure_s":"1s"})", R"({"night":1,"exposure_s":1})", false},
      {R"({"night":1,"exposure_s":true})", R"({"night":1,"exposure_s":1})", false},
      {R"({"night":1,"exposure_s":"nan"})", R"({"night":1,"exposure_s":"nan"})", false},
      // A filter that is not a text counts as the empty one.
      {R"({"night":1,"filter":5,"exposure_s":1})", R"({"night":1,"filter":"  ","exposure_s":1})", true},
      {R"({"night":1,"filter":"ha","exposure_s":1})", R"({"night":1,"filter":"Ha","exposure_s":1})", false},
      {R"({"night":1,"exposure_s":1})", R"([1])", false},
      {R"("gap")", R"({"exposure_s":1})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_same_group(J(c.gap), J(c.held)), c.same) << c.gap << " / " << c.held;
  }
}

TEST(FrameGroups, PartitionKeepsTheHeldOrder) {
  const json::Json held = J(R"([{"night":1,"filter":"R","exposure_s":60,"frames":["a"]},
                                 {"night":1,"filter":"G","exposure_s":60},
                                 "junk",
                                 {"night":2,"filter":"R","exposure_s":60}])");
  // The gaps stand in the opposite order to the held groups and one exposure is a text, so the
  // result shows that groups are matched by content and that the order comes from held. The entry
  // that stays also keeps its frames, which the gap does not have.
  const json::Json answer = J(R"({"gaps":[{"night":2,"filter":"R","exposure_s":60},{"night":1,"filter":"R","exposure_s":"60"}]})");
  HeldPartition p = partition_held_groups(held, answer);
  EXPECT_EQ(p.still_held, J(R"([{"night":1,"filter":"R","exposure_s":60,"frames":["a"]},{"night":2,"filter":"R","exposure_s":60}])"));
  // An entry that is not an object matches no gap, so it lands among the released ones instead of
  // vanishing.
  EXPECT_EQ(p.released, J(R"([{"night":1,"filter":"G","exposure_s":60},"junk"])"));
  // An answer without a "gaps" array releases everything.
  for (const char* a : {"null", R"({"gaps":{}})", "[]", R"({"open":[]})"}) {
    HeldPartition q = partition_held_groups(held, J(a));
    EXPECT_EQ(q.released, held) << a;
    EXPECT_EQ(q.still_held, json::Json::array()) << a;
  }
}

}  // namespace
}  // namespace tarvek::node::test
