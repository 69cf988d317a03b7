#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "tests/journal/journal_fixture.hpp"

namespace tarvek::station::test {
namespace {

std::string uuid(int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", 0x5eed0000u + static_cast<unsigned>(i),
                static_cast<unsigned>(i) * 7919u);
  return buf;
}

json::Json omitted(std::uint64_t bytes) { return json::Json{{"bytes", bytes}, {"omitted", OMITTED}}; }

// A result with the values whose text is easiest to get wrong.
json::Json awkward_result() {
  return json::Json{{"float", 0.1},
                    {"negative zero", -0.0},
                    {"large", 1e300},
                    {"int", -5},
                    {"max", std::numeric_limits<std::uint64_t>::max()},
                    {"text", "caf\xc3\xa9 \"quoted\"\n\t\x01"},
                    {"empty", json::Json::object()},
                    {"list", json::Json::array({json::Json::array(), nullptr, true, 2.5})}};
}

struct AnswerCase {
  const char* name;
  std::string id;
  std::string op;
  std::optional<link::Reply> finished;  // none: begun and left without a reply
  link::Reply given;                    // what a known id gets back once the journal reopened
};

std::vector<AnswerCase> answer_cases() {
  const std::string u0 = uuid(0), u1 = uuid(1), u2 = uuid(2), u3 = uuid(3), u4 = uuid(4), u5 = uuid(5), u6 = uuid(6),
                    u7 = uuid(7), u8 = uuid(8), u9 = uuid(9);
  const std::string upper = "ABCDEF01-0000-4000-8000-000000000001";
  const json::Json read_result = {{"v", std::string(49, 'x')}};  // 57 bytes
  return {
      {"done alone", u0, "mount.park", reply(u0, Status::Done), reply(u0, Status::Done)},
      {"read result omitted", u1, "mount.read", reply(u1, Status::Done, read_result),
       reply(u1, Status::Done, omitted(57))},
      {"a result", u2, "mount.goto", reply(u2, Status::Done, awkward_result()),
       reply(u2, Status::Done, awkward_result())},
      {"an error with a result", u3, "mount.park", reply(u3, Status::Failed, {{"why", "x"}}, "mount offline"),
       reply(u3, Status::Failed, {{"why", "x"}}, "mount offline")},
      {"an error alone", u4, "camera.read", reply(u4, Status::Rejected, nullptr, "bad op \xe2\x9c\x97"),
       reply(u4, Status::Rejected, nullptr, "bad op \xe2\x9c\x97")},
      {"an empty error text", u5, "mount.park", reply(u5, Status::Busy, nullptr, ""),
       reply(u5, Status::Busy, nullptr, "")},
      {"interrupted at open", u6, "mount.goto", std::nullopt, reply(u6, Status::Interrupted, nullptr, INTERRUPTED)},
      {"the restart's text with another status", u7, "mount.park", reply(u7, Status::Offline, nullptr, INTERRUPTED),
       reply(u7, Status::Offline, nullptr, INTERRUPTED)},
      {"read op with a null result", u8, "station.state", reply(u8, Status::Running),
       reply(u8, Status::Running)},
      {"omitted with another status", u9, "files.list", reply(u9, Status::Busy, json::Json::array({1, 2})),
       reply(u9, Status::Busy, omitted(5))},
      {"an id that is not a UUID", "c1", "mount.goto", reply("c1", Status::Done, {{"moved", true}}),
       reply("c1", Status::Done, {{"moved", true}})},
      {"an uppercase UUID", upper, "mount.read", reply(upper, Status::Done, {{"a", 1}}),
       reply(upper, Status::Done, omitted(7))},
  };
}

void expect_given_back(Journal& j, const AnswerCase& c, const link::Reply& expected) {
  auto got = begin_command(j, command(c.id, c.op));
  ASSERT_TRUE(got) << error_chain_text(got.error());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, expected);
  EXPECT_EQ((*got)->to_record_text(), expected.to_record_text());
}

// The answers a journal stores come back the same in the run that stored them, after a reopen,
// and after a reopen that compacts the ledger.
TEST(StoredAnswers, ComeBackTheSameAcrossReopenAndCompaction) {
  TempDir dir;
  const auto cases = answer_cases();
  {
    Journal j = open_ok(dir.path());
    for (const auto& c : cases) {
      auto b = begin_command(j, command(c.id, c.op));
      ASSERT_TRUE(b && !b->has_value()) << c.name;
      if (c.finished) {
        ASSERT_TRUE(finish_command(j, *c.finished)) << c.name;
      }
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string("same run: ") + c.name);
      expect_given_back(j, c, c.finished ? c.given : reply(c.id, Status::Running));
    }
  }
  {
    Journal j = open_ok(dir.path());
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string("reopened: ") + c.name);
      expect_given_back(j, c, c.given);
    }
  }
  // Filler commands of about 1 MB each take the ledger over the compaction limit.
  std::string filler;
  for (int i = 0; i < 17; ++i) {
    const std::string id = uuid(100 + i);
    filler += "{\"id\":\"" + id + "\",\"op\":\"mount.park\",\"started\":1.5}\n";
    filler += "{\"id\":\"" + id + "\",\"reply\":{\"id\":\"" + id + "\",\"status\":\"done\",\"result\":\"" +
              std::string(1'000'000, 'r') + "\"}}\n";
  }
  write_file(dir / "commands.jsonl", read_file(dir / "commands.jsonl") + filler);
  Heard heard;
  Journal j = open_ok(dir.path(), heard.listener());
  ASSERT_EQ(heard.kinds(), std::vector<std::string>{"ledger_compacted"});
  EXPECT_EQ(heard.events[0].detail["ids"], cases.size() + 17);
  EXPECT_EQ(split_lines(read_file(dir / "commands.jsonl")).size(), cases.size() + 17);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("compacted: ") + c.name);
    expect_given_back(j, c, c.given);
  }
  auto filler_answer = begin_command(j, command(uuid(116), "mount.park"));
  ASSERT_TRUE(filler_answer && filler_answer->has_value());
  EXPECT_EQ(**filler_answer, reply(uuid(116), Status::Done, std::string(1'000'000, 'r')));
}

// Records as a file may hold them, given back as they were read.
TEST(StoredAnswers, LoadedRecordsComeBackAsRead) {
  const std::string a = uuid(1), b = uuid(2), c = uuid(3), d = uuid(4);
  struct Case {
    const char* name;
    std::string line;
    std::string id;
    link::Reply given;
  };
  const std::vector<Case> cases = {
      {"reply id other than the record's", "{\"id\":\"" + a + "\",\"reply\":{\"id\":\"other\",\"status\":\"done\"}}", a,
       reply("other", Status::Done)},
      {"largest omitted size",
       "{\"id\":\"" + b + "\",\"op\":\"mount.read\",\"reply\":{\"id\":\"" + b +
           "\",\"status\":\"done\",\"result\":{\"bytes\":18446744073709551615,\"omitted\":\"x\"}}}",
       b, reply(b, Status::Done, omitted(std::numeric_limits<std::uint64_t>::max()))},
      {"omitted size just past 56 bits",
       "{\"id\":\"" + c + "\",\"op\":\"mount.read\",\"reply\":{\"id\":\"" + c +
           "\",\"status\":\"failed\",\"result\":{\"omitted\":\"x\",\"bytes\":72057594037927936}}}",
       c, reply(c, Status::Failed, omitted(72057594037927936ull))},
      {"result written with spaces and keys out of order",
       "{\"id\":\"" + d + "\",\"reply\":{\"id\":\"" + d +
           "\",\"status\":\"done\",\"result\":{ \"z\" : [1.50, 2], \"a\" : \"\\u00e9\" }}}",
       d, reply(d, Status::Done, {{"a", "\xc3\xa9"}, {"z", {1.5, 2}}})},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    write_file(dir / "commands.jsonl", k.line + "\n");
    Journal j = open_ok(dir.path());
    auto got = begin_command(j, command(k.id, "x"));
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(**got, k.given);
    EXPECT_EQ((*got)->to_record_text(), k.given.to_record_text());
  }
}

// An answer replaced again and again: the bytes it no longer needs are given back while every
// other answer stays as it was.
TEST(CommandTable, ReplacedAnswersLeaveTheOthersIntact) {
  CommandTable table;
  std::map<std::string, StoredReply> expected;
  auto result_for = [](int i, int round) {
    return json::Json{{"i", i}, {"round", round}, {"pad", std::string(static_cast<std::size_t>(40 + i % 50), 'p')}};
  };
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 3000; ++i) {
      const std::string id = i % 10 == 9 ? "cmd-" + std::to_string(i) : uuid(i);
      StoredReply stored;
      switch ((i + round) % 4) {
        case 0: stored = reply(id, Status::Done, result_for(i, round), "e" + std::to_string(round)); break;
        case 1: stored = OmittedReply{static_cast<std::uint64_t>(i * 1000 + round), Status::Busy}; break;
        case 2: stored = reply(id, Status::Done, result_for(i, round)); break;
        case 3: stored = PendingReply{}; break;
      }
      // The last round leaves a third of the ids as they were.
      if (round == 3 && i % 3 == 0) continue;
      table.assign(id, stored);
      expected[id] = stored;
    }
  }
  ASSERT_EQ(table.size(), expected.size());
  for (const auto& [id, stored] : expected) {
    auto got = table.find(id);
    ASSERT_TRUE(got) << id;
    EXPECT_EQ(*got, stored) << id;
  }
  std::map<std::string, StoredReply> visited;
  table.for_each([&](const std::string& id, const StoredReply& stored) {
    EXPECT_TRUE(visited.emplace(id, stored).second) << "visited twice: " << id;
  });
  EXPECT_EQ(visited, expected);
  std::set<std::string> pending;
  for (const auto& [id, stored] : expected) {
    if (std::holds_alternative<PendingReply>(stored)) pending.insert(id);
  }
  const auto ids = table.pending_ids();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), pending);
  EXPECT_EQ(ids.size(), pending.size());
  EXPECT_FALSE(table.find(uuid(5000)));
  EXPECT_FALSE(table.find("cmd-5000"));
}

TEST(CommandTable, IdsComeBackInTheirOwnSpelling) {
  CommandTable table;
  const std::vector<std::string> ids = {"0123abcd-4567-89ef-fedc-ba9876543210", "ffffffff-ffff-ffff-ffff-ffffffffffff",
                                        "00000000-0000-0000-0000-000000000000", "0123ABCD-4567-89ef-fedc-ba9876543210",
                                        "0123abcd4567-89ef-fedc-ba9876543210-", "", "c1"};
  for (const auto& id : ids) table.assign(id, reply(id, Status::Done));
  std::vector<std::string> seen;
  table.for_each([&](const std::string& id, const StoredReply& stored) {
    seen.push_back(id);
    EXPECT_EQ(stored, StoredReply(reply(id, Status::Done)));
  });
  std::sort(seen.begin(), seen.end());
  auto sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(seen, sorted);
  // The all-zero key is an id like any other, not an empty slot.
  EXPECT_TRUE(table.contains("00000000-0000-0000-0000-000000000000"));
}

// A result nested deeper than the reader takes cannot come back from its text, so it is kept
// whole; replacing it makes room for the next one.
TEST(CommandTable, ResultTooDeepForTheReaderIsKeptWhole) {
  auto nested = [](int levels, json::Json inner) {
    for (int k = 0; k < levels; ++k) inner = json::Json::array({inner});
    return inner;
  };
  // Closing brackets and an escaped quote in a text before the nesting must not count as its end.
  const json::Json closers = std::string("\\\"]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}}}}}}");
  CommandTable table;
  int n = 0;
  for (int levels = json::MAX_DEPTH - 3; levels <= json::MAX_DEPTH + 3; ++levels) {
    for (const json::Json& value : {nested(levels, 1), json::Json::array({closers, nested(levels - 1, 1)}),
                                    json::Json{{"a", closers}, {"b", nested(levels - 1, 1)}}}) {
      SCOPED_TRACE(std::to_string(levels) + " levels: " + json::to_compact(value).substr(0, 140));
      const std::string id = uuid(n++);
      const link::Reply deep = reply(id, Status::Done, value, "e");
      table.assign(id, deep);
      EXPECT_EQ(table.find(id), std::optional<StoredReply>(deep));
    }
  }
  json::Json deep = nested(json::MAX_DEPTH + 5, nullptr);
  const std::string a = uuid(100), b = uuid(101), c = uuid(102);
  const link::Reply deep_a = reply(a, Status::Done, deep);
  table.assign(a, deep_a);
  table.assign(b, reply(b, Status::Done, deep, "x"));
  table.assign(b, reply(b, Status::Done));
  table.assign(c, reply(c, Status::Failed, deep));
  EXPECT_EQ(table.find(a), std::optional<StoredReply>(deep_a));
  EXPECT_EQ(table.find(b), std::optional<StoredReply>(reply(b, Status::Done)));
  EXPECT_EQ(table.find(c), std::optional<StoredReply>(reply(c, Status::Failed, deep)));
}

}  // namespace
}  // namespace tarvek::station::test
