/*
 * Drives the command ledger through begin_command, finish_command and open_journal, and checks
 * both the answers and the exact bytes in commands.jsonl. Beginning a new id appends a start
 * record and yields an empty optional, which tells the caller to run the command; any later begin
 * of that id yields a stored or running reply instead. Finishing appends a reply record, with the
 * results of reads reduced to their size. Reopening rebuilds this state from the file, repairs a
 * torn tail, answers commands left pending as interrupted and refuses complete lines that are
 * damaged. Each test works in its own temporary folder.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "tests/journal/journal_fixture.hpp"

namespace tarvek::station::test {
namespace {

// A result object whose compact text is exactly n bytes: {"v":"xxx..."}.
json::Json result_of_size(std::size_t n) {
  // The frame {"v":""} takes 8 bytes, so n = 57 needs 49 x's. n must be at least 8, because the
  // unsigned subtraction would wrap below that.
  json::Json r = {{"v", std::string(n - 8, 'x')}};
  EXPECT_EQ(json::to_compact(r).size(), n);
  return r;
}

TEST(Ledger, BeginWritesOneStartRecordAndAnswersRunningWhilePending) {
  TempDir dir;
  Journal j = open_ok(dir.path());
  auto first = begin_command(j, command("c1", "mount.park"));
  ASSERT_TRUE(first);
  // Two layers are tested: the outer result says the call itself worked, and the empty optional
  // inside says the id is new and the caller must run the command.
  EXPECT_FALSE(first->has_value());
  auto text = read_file(dir / "commands.jsonl");
  auto lines = split_lines(text);
  ASSERT_EQ(lines.size(), 1u);
  auto rec = parse_ledger_line(lines[0]);
  ASSERT_TRUE(rec);
  ASSERT_TRUE(rec->started);
  // The start time differs from run to run, so the expected line takes it from the parsed record.
  // The comparison still fixes the key order, the spacing and the number format.
  EXPECT_EQ(lines[0], "{\"id\":\"c1\",\"op\":\"mount.park\",\"started\":" + json::to_compact(json::Json(*rec->started)) + "}");

  auto again = begin_command(j, command("c1", "mount.park"));
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ(**again, reply("c1", Status::Running));
  EXPECT_EQ(read_file(dir / "commands.jsonl"), text);  // nothing written
}

TEST(Ledger, ReadResultIsStoredAndWrittenOnlyAsItsSize) {
  TempDir dir;
  Journal j = open_ok(dir.path());
  ASSERT_TRUE(begin_command(j, command("m1", "mount.read")));
  // Taken after the start record was written, so that the substr below leaves just what
  // finish_command appended.
  const auto before = read_file(dir / "commands.jsonl");
  ASSERT_TRUE(finish_command(j, reply("m1", Status::Done, result_of_size(57))));
  const auto added = read_file(dir / "commands.jsonl").substr(before.size());
  EXPECT_EQ(added, "{\"id\":\"m1\",\"reply\":{\"id\":\"m1\",\"status\":\"done\",\"result\":{\"bytes\":57,\"omitted\":\"" +
                       OMITTED + "\"}}}\n");
  // The caller gets the reduced form even without a reopen, so memory and file agree on the
  // answer.
  auto again = begin_command(j, command("m1", "mount.read"));
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ(**again, reply("m1", Status::Done, json::Json{{"bytes", 57}, {"omitted", OMITTED}}));
}

// Checks which replies are reduced. With a known op, the op decides; without one, the shape of the
// result does. A null result or a present error, even an empty one, keeps the reply whole.
TEST(Ledger, ReduceReadResult) {
  const json::Json events_answer = {{"events", json::Json::array()}, {"last", 4}};
  struct Case {
    const char* name;
    std::optional<std::string> op;
    link::Reply reply;
    // Says which alternative the stored variant must hold. bytes is compared just when this is
    // true, so the rows kept whole carry a 0 there.
    bool omitted;
    std::uint64_t bytes;
    // Expected second value of the reduction: true when this call did the reducing, false when the
    // reply is kept whole or arrived already reduced.
    bool flag;
  };
  // Sizes count the compact JSON text: {"clock":1,"devices":2} is 23 bytes and [1,2] is 5. A
  // result that already has the omitted form passes its own count on, here 9, but a count of -1 is
  // not accepted as one, so that object is measured like any other result, giving 26.
  const std::vector<Case> cases = {
      {"read op, done", "mount.read", reply("a", Status::Done, result_of_size(57)), true, 57, true},
      {"read op, failed with error", "mount.read", reply("a", Status::Failed, result_of_size(57), "no port"), false, 0,
       false},
      {"empty error text keeps it full", "camera.read", reply("a", Status::Done, result_of_size(20), ""), false, 0, false},
      {"other op, any size", "mount.park", reply("a", Status::Done, result_of_size(5000)), false, 0, false},
      {"null result", "station.state", reply("a", Status::Done), false, 0, false},
      {"no op, events answer", std::nullopt, reply("a", Status::Done, events_answer), true,
       json::to_compact(events_answer).size(), true},
      {"known op outside the list, events answer", "mount.park", reply("a", Status::Done, events_answer), false, 0, false},
      {"no op, snapshot", std::nullopt, reply("a", Status::Done, {{"clock", 1}, {"devices", 2}}), true, 23, true},
      {"no op, events not an array", std::nullopt, reply("a", Status::Done, {{"events", 1}, {"last", 2}}), false, 0,
       false},
      {"no op, plain result", std::nullopt, reply("a", Status::Done, {{"x", 1}}), false, 0, false},
      {"already omitted", "mount.read", reply("a", Status::Busy, {{"bytes", 9}, {"omitted", OMITTED}}), true, 9, false},
      {"omitted with negative bytes is measured", "mount.read", reply("a", Status::Done, {{"bytes", -1}, {"omitted", "x"}}),
       true, 26, true},
      {"non-object read result", "files.list", reply("a", Status::Done, json::Json::array({1, 2})), true, 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [stored, flag] = reduce_read_result(c.op, c.reply);
    EXPECT_EQ(flag, c.flag);
    if (c.omitted) {
      ASSERT_TRUE(std::holds_alternative<OmittedReply>(stored));
      // The status must come through the reduction too; the already omitted row uses Busy so that
      // a fixed Done would be noticed.
      EXPECT_EQ(std::get<OmittedReply>(stored), (OmittedReply{c.bytes, c.reply.status}));
    } else {
      ASSERT_TRUE(std::holds_alternative<link::Reply>(stored));
      EXPECT_EQ(std::get<link::Reply>(stored), c.reply);
    }
  }
}

TEST(Ledger, RepliesSurviveAReopen) {
  TempDir dir;
  const auto full = reply("p1", Status::Failed, {{"why", "x"}}, "mount offline");
  {
    // The inner scope destroys this journal before the second one opens the folder, so the answers
    // below have to come from the file.
    Journal j = open_ok(dir.path());
    ASSERT_TRUE(begin_command(j, command("p1", "mount.park")));
    ASSERT_TRUE(finish_command(j, full));
    ASSERT_TRUE(begin_command(j, command("r1", "station.state")));
    ASSERT_TRUE(finish_command(j, reply("r1", Status::Done, result_of_size(100))));
    // An id that was never begun, answered with an events answer: reduced by its shape.
    ASSERT_TRUE(finish_command(j, reply("e1", Status::Done, {{"events", {1, 2}}, {"last", 2}})));
  }
  Heard heard;
  Journal j = open_ok(dir.path(), heard.listener());
  EXPECT_TRUE(heard.events.empty());  // nothing was pending
  auto p1 = begin_command(j, command("p1", "mount.park"));
  ASSERT_TRUE(p1 && p1->has_value());
  EXPECT_EQ(**p1, full);
  auto r1 = begin_command(j, command("r1", "station.state"));
  ASSERT_TRUE(r1 && r1->has_value());
  EXPECT_EQ(**r1, reply("r1", Status::Done, {{"bytes", 100}, {"omitted", OMITTED}}));
  // The op given here plays no part in the answer, as the id alone finds the stored reply. The 25
  // bytes are the length of {"events":[1,2],"last":2}.
  auto e1 = begin_command(j, command("e1", "whatever"));
  ASSERT_TRUE(e1 && e1->has_value());
  EXPECT_EQ(**e1, reply("e1", Status::Done, {{"bytes", 25}, {"omitted", OMITTED}}));
}

// A value that nests `levels` deep: arrays around a number.
json::Json nested(int levels) {
  // nested(0) is the bare number 1 and nested(2) is [[1]], so levels counts the arrays and not the
  // number inside them.
  json::Json v = 1;
  for (int k = 0; k < levels; ++k) v = json::Json::array({v});
  return v;
}

// A reply record holds its result two levels down: one kept whole and nested deeper than that
// leaves would make a line the next open refuses as damage, so it is not written.
TEST(Ledger, AResultTooDeepToReadBackIsNotStoredAndTheLedgerStillOpens) {
  struct Case {
    std::string id, op;
    int levels;
    std::optional<std::string> error;  // of the reply
    bool stored;
  };
  // d1 and d2 sit on either side of the limit: 126 levels plus the record object and the reply
  // object around them make 128, while 127 would make 129.
  const Case cases[] = {
      {"d1", "mount.park", 126, std::nullopt, true},
      {"d2", "mount.park", 127, std::nullopt, false},
      {"d3", "mount.park", 300, "e", false},
      // A read's result is kept as its size, however deep it nests; with an error it is kept whole.
      {"d4", "mount.read", 300, std::nullopt, true},
      {"d5", "mount.read", 127, "e", false},
  };
  TempDir dir;
  {
    Journal j = open_ok(dir.path());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.id);
      ASSERT_TRUE(begin_command(j, command(c.id, c.op)));
      auto done = finish_command(j, reply(c.id, Status::Done, nested(c.levels), c.error));
      // A refused reply must leave the journal usable, since the following cases go on with the
      // same one. The start record of the refused id stays in the file with no reply after it.
      EXPECT_EQ(done.has_value(), c.stored);
      if (!done) {
        EXPECT_EQ(error_chain_text(done.error()), "reply too deep to store: the result nests " +
                                                      std::to_string(c.levels) + " levels, at most 126 fit");
      }
    }
  }
  Heard heard;
  // Calls open_journal directly because a refused open is the very failure this test looks for,
  // and open_ok would abort on it.
  auto j = open_journal(dir.path(), heard.listener());
  ASSERT_TRUE(j) << error_chain_text(j.error());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto again = begin_command(*j, command(c.id, c.op));
    ASSERT_TRUE(again && again->has_value());
    if (!c.stored) {
      // Left without a reply, so answered "interrupted" at the open.
      EXPECT_EQ(**again, reply(c.id, Status::Interrupted, nullptr, INTERRUPTED));
    } else if (c.op == "mount.read") {
      EXPECT_EQ((**again).result.at("omitted"), OMITTED);
    } else {
      EXPECT_EQ(**again, reply(c.id, Status::Done, nested(c.levels), c.error));
    }
  }
}

TEST(Ledger, PendingCommandsAreInterruptedAtOpenAndNeverRunAgain) {
  TempDir dir;
  {
    Journal j = open_ok(dir.path());
    ASSERT_TRUE(begin_command(j, command("a", "mount.goto")));
    ASSERT_TRUE(begin_command(j, command("b", "mount.read")));
    ASSERT_TRUE(begin_command(j, command("c", "mount.park")));
    ASSERT_TRUE(finish_command(j, reply("c", Status::Done)));
  }
  // Read while no journal is open, so everything after this length was appended by the next open.
  const auto before = read_file(dir / "commands.jsonl");
  Heard heard;
  Journal j = open_ok(dir.path(), heard.listener());
  ASSERT_EQ(heard.events.size(), 2u);
  // The set leaves the order of the two events open. Together with the count of 2 above, it still
  // proves that each id was announced once.
  std::set<std::string> ids;
  for (const auto& e : heard.events) {
    EXPECT_EQ(e.kind, "interrupted");
    ASSERT_TRUE(e.id);
    ids.insert(*e.id);
    EXPECT_EQ(e.detail, json::Json::object());
  }
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b"}));
  // Both reply records were appended after the old content.
  auto added = split_lines(read_file(dir / "commands.jsonl").substr(before.size()));
  ASSERT_EQ(added.size(), 2u);
  for (const auto& line : added) {
    auto rec = parse_ledger_line(line);
    ASSERT_TRUE(rec);
    // The expected line has no result key: a null result is left out of the record. Building it
    // from rec->id keeps the check independent of which id was written first.
    EXPECT_EQ(line, "{\"id\":\"" + rec->id + "\",\"reply\":{\"id\":\"" + rec->id +
                        "\",\"status\":\"interrupted\",\"error\":\"" + INTERRUPTED + "\"}}");
  }
  for (const char* id : {"a", "b"}) {
    // An empty optional here would tell the caller to run the command a second time. The op
    // differs from the one b was begun with, which changes nothing.
    auto r = begin_command(j, command(id, "mount.goto"));
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ(**r, reply(id, Status::Interrupted, nullptr, INTERRUPTED));
  }
}

struct LoadCase {
  const char* name;
  std::string before;
  std::string after;  // the file after open, before the interruptions
  // Ids the listener must hear, in order. Their number is also the number of reply lines the open
  // must append after the repaired text.
  std::vector<std::string> interrupted;
};

TEST(Ledger, LoadingRepairsTheTail) {
  const std::string M(TORN_MARKER);
  const std::string start_a = "{\"id\":\"a\",\"op\":\"mount.park\",\"started\":1.5}";
  const std::string reply_a = "{\"id\":\"a\",\"reply\":{\"id\":\"a\",\"status\":\"done\"}}";
  // A last line without its LF is judged by whether it parses. The whole start record just gets
  // the LF; the reply cut at 20 bytes, {"id":"a","reply":{", gets the marker and counts for
  // nothing, so a stays pending. The marker brings its own line end, which is why records follow
  // it directly. Among whole records of one id the later one wins, and null keys read as absent,
  // so z has no reply.
  const std::vector<LoadCase> cases = {
      {"start record without LF gets one and is interrupted", start_a, start_a + "\n", {"a"}},
      {"cut-off line gets the marker", start_a + "\n" + reply_a.substr(0, 20), start_a + "\n" + reply_a.substr(0, 20) + M,
       {"a"}},
      {"marker alone is skipped", start_a + "\n" + M + reply_a + "\n", start_a + "\n" + M + reply_a + "\n", {}},
      {"torn line closed by the marker is skipped", start_a + "\n{\"id\":\"b\",\"op" + M + reply_a + "\n",
       start_a + "\n{\"id\":\"b\",\"op" + M + reply_a + "\n", {}},
      {"a start record after the reply makes it pending again", reply_a + "\n" + start_a + "\n",
       reply_a + "\n" + start_a + "\n", {"a"}},
      {"keys in any order, nulls", "{\"started\":null,\"reply\":null,\"op\":null,\"id\":\"z\"}\n",
       "{\"started\":null,\"reply\":null,\"op\":null,\"id\":\"z\"}\n", {"z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "commands.jsonl", c.before);
    Heard heard;
    Journal j = open_ok(dir.path(), heard.listener());
    auto text = read_file(dir / "commands.jsonl");
    // Compares just the leading part, because the interruption replies are already in the file
    // once the open returns.
    EXPECT_EQ(text.substr(0, c.after.size()), c.after);
    std::vector<std::string> got;
    for (const auto& e : heard.events) got.push_back(e.id.value_or("?"));
    EXPECT_EQ(got, c.interrupted);
    // One line for each interrupted id and nothing more, so a clean ledger, such as the marker
    // cases, must come back with no addition.
    EXPECT_EQ(split_lines(text.substr(c.after.size())).size(), c.interrupted.size());
  }
}

TEST(Ledger, DamagedCompleteLineRefusesTheOpenWithItsEndOffset) {
  const std::string good = "{\"id\":\"a\",\"op\":\"x\",\"started\":1}\n";
  // Each of these is a full line ended by LF, so it can't be the remains of a cut-off write and
  // the open must refuse it instead of skipping it. A beginning of the marker counts as damage
  // too.
  const std::vector<std::pair<const char*, std::string>> damaged = {
      {"invalid JSON", "{\"id\":\"b\",\"op\":}"},
      {"empty line", ""},
      {"key outside the four", "{\"id\":\"b\",\"op\":\"x\",\"client\":\"c\"}"},
      {"key outside the reply's four", "{\"id\":\"b\",\"reply\":{\"id\":\"b\",\"status\":\"done\",\"client\":\"c\"}}"},
      {"unknown status", "{\"id\":\"b\",\"reply\":{\"id\":\"b\",\"status\":\"Done\"}}"},
      {"id missing", "{\"op\":\"x\"}"},
      {"repeated key", "{\"id\":\"b\",\"id\":\"b\"}"},
      {"array form", "[\"b\",\"x\",1.0]"},
      {"reply in array form", "{\"id\":\"b\",\"reply\":[\"b\",\"done\"]}"},
      {"marker not at the end", std::string(TORN_MARKER.substr(0, 12)) + "x"},
  };
  for (const auto& [name, line] : damaged) {
    SCOPED_TRACE(name);
    TempDir dir;
    // The good line after the damaged one keeps the damage away from the tail, where an unfinished
    // line would be repaired.
    const std::string content = good + line + "\n" + good;
    write_file(dir / "commands.jsonl", content);
    write_file(dir / "events.jsonl", "");
    bool heard = false;
    // The good lines leave a pending, so a call here would mean that interruptions were announced
    // although the open was refused.
    auto j = open_journal(dir.path(), [&](const link::Event&) { heard = true; });
    ASSERT_FALSE(j);
    // The offset points just past the damaged line's LF. good is 32 bytes long, so the empty line
    // gives 32 + 0 + 1 = 33.
    EXPECT_EQ(j.error().message(), "damaged command ledger at byte " + std::to_string(good.size() + line.size() + 1));
    EXPECT_NE(j.error().cause(), nullptr);
    // A refused open must not write: neither a repair nor a reply for the pending a may reach the
    // file.
    EXPECT_EQ(read_file(dir / "commands.jsonl"), content);
    EXPECT_FALSE(heard);
  }
}

TEST(Ledger, OpenErrorsCarryTheirContexts) {
  TempDir dir;
  write_file(dir / "file", "x");
  // The parent of sub is a regular file, so creating the folder has to fail before any journal
  // file is opened.
  auto in_file = open_journal(dir / "file" / "sub", {});
  ASSERT_FALSE(in_file);
  EXPECT_EQ(in_file.error().message(), "create " + (dir / "file" / "sub").string());

  // A directory standing where the file belongs makes the open fail without relying on
  // permissions, which would not stop a privileged user.
  std::filesystem::create_directories(dir / "j" / "events.jsonl");
  auto events_dir = open_journal(dir / "j", {});
  ASSERT_FALSE(events_dir);
  EXPECT_EQ(events_dir.error().message(), "open " + (dir / "j" / "events.jsonl").string());

  std::filesystem::create_directories(dir / "k" / "commands.jsonl");
  auto ledger_dir = open_journal(dir / "k", {});
  ASSERT_FALSE(ledger_dir);
  EXPECT_EQ(ledger_dir.error().message(), "open " + (dir / "k" / "commands.jsonl").string());
}

TEST(Ledger, FinishAcceptsAnIdThatWasNeverBegun) {
  TempDir dir;
  Journal j = open_ok(dir.path());
  ASSERT_TRUE(finish_command(j, reply("n1", Status::Rejected, nullptr, "bad op")));
  auto r = begin_command(j, command("n1", "x"));
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, reply("n1", Status::Rejected, nullptr, "bad op"));
  // The single line is the reply record: finishing wrote no start record, and the begin that
  // followed was answered without writing.
  EXPECT_EQ(split_lines(read_file(dir / "commands.jsonl")).size(), 1u);
}

TEST(Ledger, AResultLengthGivenByTheCallerStoresWhatMeasuringStores) {
  const json::Json events = {{"events", json::Json::array({{{"seq", 1}}})}, {"last", 1}};
  // Accents, quotes, a line feed and a byte that is not valid UTF-8 make the length of the strings
  // differ from that of their JSON text, so a length counted any other way would show up in the
  // stored size.
  const json::Json texts = {{"jobs", json::Json::array({"\u00e9t\u00e9 \"quoted\"\n", "\xff bad byte"})}};
  const struct {
    const char* name;
    std::optional<std::string> op;
    link::Reply reply;
  } cases[] = {
      {"a read, reduced", "stack.list", reply("r", Status::Done, texts)},
      {"a read that failed, full", "stack.list", reply("r", Status::Failed, nullptr, "no disk")},
      {"a read without result, full", "mount.read", reply("r", Status::Done)},
      {"not a read, full", "mount.park", reply("r", Status::Done, texts)},
      {"never begun, reduced by its shape", std::nullopt, reply("r", Status::Done, events)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir measured_dir, given_dir;
    Journal measured = open_ok(measured_dir.path());
    Journal given = open_ok(given_dir.path());
    // The row without an op skips the begin, which leaves finish_command nothing but the shape of
    // the result to decide by.
    if (c.op) {
      ASSERT_TRUE(begin_command(measured, command("r", *c.op)));
      ASSERT_TRUE(begin_command(given, command("r", *c.op)));
    }
    ASSERT_TRUE(finish_command(measured, c.reply));
    // The length is passed for replies kept whole as well, even for a null result, whose text null
    // has 4 bytes. It must not change what is stored there.
    ASSERT_TRUE(finish_command(given, c.reply, json::to_compact(c.reply.result).size()));
    const auto measured_lines = split_lines(read_file(measured_dir / "commands.jsonl"));
    const auto given_lines = split_lines(read_file(given_dir / "commands.jsonl"));
    ASSERT_FALSE(given_lines.empty());
    // Just the last lines are compared, as the start records before them hold the time of each
    // begin and may differ.
    EXPECT_EQ(given_lines.back(), measured_lines.back());
    auto given_again = begin_command(given, command("r", "x"));
    auto measured_again = begin_command(measured, command("r", "x"));
    ASSERT_TRUE(given_again && measured_again);
    EXPECT_EQ(*given_again, *measured_again);
  }
}

TEST(Ledger, TwoThreadsBeginningOneIdRunItOnce) {
  TempDir dir;
  Journal j = open_ok(dir.path());
  for (int round = 0; round < 20; ++round) {
    // Each round needs a fresh id, because an id that was begun once never yields an empty
    // optional again.
    const std::string id = "id" + std::to_string(round);
    std::atomic<int> fresh{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        auto r = begin_command(j, command(id, "mount.park"));
        // Counts the threads told to run the command. Checking for the id and recording it must be
        // one step inside begin_command, or two threads could both find it new.
        if (r && !r->has_value()) ++fresh;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(fresh.load(), 1) << id;
  }
  // 80 calls leave 20 start records, one for each id, so the threads that lost the race wrote
  // nothing.
  EXPECT_EQ(split_lines(read_file(dir / "commands.jsonl")).size(), 20u);
}

}  // namespace
}  // namespace tarvek::station::test
