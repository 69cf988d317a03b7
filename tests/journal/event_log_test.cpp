#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/fs.hpp"
#include "platform/fs_internal.hpp"
#include "tests/journal/journal_fixture.hpp"

namespace tarvek::station::test {
namespace {

// Leaves out the LF so that a case can end its file with or without one. The id and detail keys
// are optional and absent here.
std::string ev_line(std::uint64_t seq, const std::string& kind = "k") {
  return "{\"seq\":" + std::to_string(seq) + ",\"t\":1.5,\"kind\":\"" + kind + "\"}";
}

TEST(EventLog, NewFolderIsCreatedWithEmptyFilesAndFirstSeqIsOne) {
  TempDir dir;
  auto folder = dir.path() / "a" / "b" / "station";
  Journal j = open_ok(folder);
  EXPECT_EQ(read_file(folder / "events.jsonl"), "");
  EXPECT_EQ(read_file(folder / "commands.jsonl"), "");
  EXPECT_EQ(last_seq(j), 0u);
  // A null detail leaves the key out of the line, unlike an empty object, which is written as {}.
  auto e = record_event(j, std::nullopt, "started", nullptr);
  EXPECT_EQ(e.seq, 1u);
  // The default clock counts seconds since the Unix epoch; one that counted from start-up would
  // fall far short of this.
  EXPECT_GT(e.t, 1.6e9);
  // No id and no detail: exactly the keys seq, t and kind.
  EXPECT_EQ(read_file(folder / "events.jsonl"),
            "{\"seq\":1,\"t\":" + json::to_compact(json::Json(e.t)) + ",\"kind\":\"started\"}\n");
}

// A folder flush at the first open of a new folder, of the journal's folder or of a parent that
// was made for it, that fails after the files were made: the journal opens all the same, and a
// failure the file system could have avoided is reported once with the folder it concerns.
TEST(EventLog, AFolderFlushThatFailsAtTheFirstOpenNamesTheFolderAndTheOpenGoesOn) {
  struct Case {
    const char* folder;  // below the temporary folder: the one whose flush fails
    int err;
    bool reported;
  };
  const Case cases[] = {{"a/b/station", EIO, true},
                        {"a/b/station", EINVAL, false},
                        {"a/b/station", ENOTSUP, false},
                        {"a", EIO, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " errno " + std::to_string(c.err));
    TempDir dir;
    const auto folder = dir.path() / "a" / "b" / "station";
    const auto failing = dir.path() / c.folder;
    platform::fail_next_folder_flush(c.err, failing);
    testing::internal::CaptureStderr();
    auto j = open_journal(folder, {});
    const std::string err = testing::internal::GetCapturedStderr();
    platform::fail_next_folder_flush(0);
    ASSERT_TRUE(j) << error_chain_text(j.error());
    EXPECT_EQ(err, c.reported ? "folder flush failed: " + failing.string() + ": " + platform::os_error_text(c.err) + "\n"
                              : "");
    EXPECT_EQ(read_file(folder / "events.jsonl"), "");
    EXPECT_EQ(read_file(folder / "commands.jsonl"), "");
    EXPECT_EQ(record_event(*j, std::nullopt, "started", nullptr).seq, 1u);
  }
}

// Events and command starts carry the journal's clock, not the system's.
TEST(EventLog, EventsAndCommandStartsAreStampedByTheJournalsClock) {
  TempDir dir;
  auto j = open_journal(dir.path(), {}, [] { return 1234.5; });
  ASSERT_TRUE(j) << error_chain_text(j.error());
  EXPECT_EQ(record_event(*j, std::nullopt, "k", nullptr).t, 1234.5);
  // Starting a command stamps its ledger line but records no event by itself, so the event file
  // read below still has its single line.
  ASSERT_TRUE(begin_command(*j, command("c1", "mount.stop")));
  EXPECT_EQ(read_file(dir / "events.jsonl"), "{\"seq\":1,\"t\":1234.5,\"kind\":\"k\"}\n");
  EXPECT_EQ(read_file(dir / "commands.jsonl"), "{\"id\":\"c1\",\"op\":\"mount.stop\",\"started\":1234.5}\n");
}

TEST(EventLog, LineFormKeepsDeclaredKeyOrderAndAnEmptyDetail) {
  TempDir dir;
  Journal j = open_ok(dir.path());
  // The detail is given as z then a and comes out as a then z, because JSON objects are kept
  // sorted. The outer keys are not sorted: they follow seq, t, id, kind, detail.
  auto e1 = record_event(j, "c1", "reply", json::Json{{"z", 1}, {"a", {1.25, "x"}}});
  auto e2 = record_event(j, std::nullopt, "interrupted", json::Json::object());
  std::string t1 = json::to_compact(json::Json(e1.t)), t2 = json::to_compact(json::Json(e2.t));
  EXPECT_EQ(read_file(dir / "events.jsonl"),
            "{\"seq\":1,\"t\":" + t1 + ",\"id\":\"c1\",\"kind\":\"reply\",\"detail\":{\"a\":[1.25,\"x\"],\"z\":1}}\n"
            "{\"seq\":2,\"t\":" + t2 + ",\"kind\":\"interrupted\",\"detail\":{}}\n");
  // The t written reads back as the same double.
  auto back = events_after(j, 0, 10);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->events.size(), 2u);
  EXPECT_EQ(back->events[0], e1);
  EXPECT_EQ(back->events[1], e2);
}

// Separates what stays in the file from what can be read back: a damaged line remains in after but
// adds nothing to counter or readable.
struct RepairCase {
  const char* name;
  std::string before;
  std::string after;  // the file after open
  std::uint64_t counter;
  std::vector<std::uint64_t> readable;
};

TEST(EventLog, OpenRepairsTheTailAndRestoresTheCounter) {
  const std::string M(TORN_MARKER);
  // The marker brings its own LF, so the cases add none after it. Only an unfinished tail is
  // changed at open; damaged lines that already end in LF keep their bytes. In the cut-off case
  // the seq 2 is lost with its line, so the counter is 1 and the next event is numbered 2 again.
  // With 3, 7, 5 in the file the counter is 7, and a read returns 3 and 7 and stops before 5.
  const std::vector<RepairCase> cases = {
      {"empty", "", "", 0, {}},
      {"clean", ev_line(1) + "\n" + ev_line(2) + "\n", ev_line(1) + "\n" + ev_line(2) + "\n", 2, {1, 2}},
      {"valid last line without LF gets one", ev_line(1) + "\n" + ev_line(2), ev_line(1) + "\n" + ev_line(2) + "\n", 2,
       {1, 2}},
      {"cut-off last line gets the marker", ev_line(1) + "\n{\"seq\":2,\"t\":1.",
       ev_line(1) + "\n{\"seq\":2,\"t\":1." + M, 1, {1}},
      {"damaged middle line is skipped", ev_line(1) + "\nnot json\n" + ev_line(3) + "\n",
       ev_line(1) + "\nnot json\n" + ev_line(3) + "\n", 3, {1, 3}},
      {"a sixth key makes a line damaged", ev_line(1) + "\n{\"seq\":9,\"t\":1,\"kind\":\"k\",\"site\":\"x\"}\n",
       ev_line(1) + "\n{\"seq\":9,\"t\":1,\"kind\":\"k\",\"site\":\"x\"}\n", 1, {1}},
      {"array form is not an event line", "[7,1.0,null,\"k\"]\n" + ev_line(1) + "\n",
       "[7,1.0,null,\"k\"]\n" + ev_line(1) + "\n", 1, {1}},
      {"a repeated key makes a line damaged", "{\"seq\":4,\"seq\":4,\"t\":1,\"kind\":\"k\"}\n",
       "{\"seq\":4,\"seq\":4,\"t\":1,\"kind\":\"k\"}\n", 0, {}},
      {"negative or fractional seq is damaged", "{\"seq\":-1,\"t\":1,\"kind\":\"k\"}\n{\"seq\":1.5,\"t\":1,\"kind\":\"k\"}\n",
       "{\"seq\":-1,\"t\":1,\"kind\":\"k\"}\n{\"seq\":1.5,\"t\":1,\"kind\":\"k\"}\n", 0, {}},
      {"largest seq not on the last line", ev_line(3) + "\n" + ev_line(7) + "\n" + ev_line(5) + "\n",
       ev_line(3) + "\n" + ev_line(7) + "\n" + ev_line(5) + "\n", 7, {3, 7}},
      {"largest seq first", ev_line(7) + "\n" + ev_line(3) + "\n" + ev_line(5) + "\n",
       ev_line(7) + "\n" + ev_line(3) + "\n" + ev_line(5) + "\n", 7, {7}},  // reading ends at the counter
      {"keys in any order with whitespace, null id", "{ \"kind\" : \"k\", \"id\": null, \"t\": 2, \"seq\": 4 }\n",
       "{ \"kind\" : \"k\", \"id\": null, \"t\": 2, \"seq\": 4 }\n", 4, {4}},
      {"marker alone is skipped", M + ev_line(2) + "\n", M + ev_line(2) + "\n", 2, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "events.jsonl", c.before);
    Journal j = open_ok(dir.path());
    EXPECT_EQ(read_file(dir / "events.jsonl"), c.after);
    EXPECT_EQ(last_seq(j), c.counter);
    // Every event from the start, in file order, up to the one that reaches the counter.
    auto all = events_after(j, 0, 100);
    ASSERT_TRUE(all);
    EXPECT_EQ(seqs(all->events), c.readable);
    // The next event lands on a fresh line after the repaired tail.
    auto e = record_event(j, std::nullopt, "next", nullptr);
    EXPECT_EQ(e.seq, c.counter + 1);
    auto text = read_file(dir / "events.jsonl");
    EXPECT_EQ(text.substr(0, c.after.size()), c.after);
    // Parsing starts right where the repaired text ended, so this fails if the new event was
    // joined to the old tail.
    EXPECT_EQ(parse_event_line(split_lines(text.substr(c.after.size()))[0]), e);
  }
}

// An event line holds its detail one level down. A detail nested deeper than the reader takes
// there would make a line that every read skips as damage, and after a restart its seq would be
// given out again: the event is kept, and heard, with a detail that says why.
TEST(EventLog, ADetailTooDeepToReadBackIsReplacedAndTheEventKept) {
  auto nested = [](int levels) {
    json::Json v = json::Json::object();
    for (int k = 1; k < levels; ++k) v = json::Json{{"a", v}};
    return v;
  };
  const json::Json replaced = {{"depth", 128}, {"omitted", "the detail nests deeper than the event log reads back"}};
  TempDir dir;
  Heard heard;
  {
    Journal j = open_ok(dir.path(), heard.listener());
    EXPECT_EQ(record_event(j, "c1", "fits", nested(127)).detail, nested(127));
    testing::internal::CaptureStderr();
    const link::Event deep = record_event(j, "c2", "stack\nnote", nested(128));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(deep.seq, 2u);
    EXPECT_EQ(deep.detail, replaced);
    EXPECT_EQ(err, "event log: the detail of event 2 (stack\\u000anote) nests 128 levels, at most 127 fit; it is not "
                   "kept\n");
  }
  ASSERT_EQ(heard.events.size(), 2u);
  EXPECT_EQ(heard.events[1].detail, replaced);
  Journal j = open_ok(dir.path());
  EXPECT_EQ(last_seq(j), 2u);
  EXPECT_EQ(record_event(j, std::nullopt, "next", nullptr).seq, 3u);
  auto page = events_after(j, 0, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(seqs(page->events), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(page->events[0].detail, nested(127));
  EXPECT_EQ(page->events[1], heard.events[1]);
}

TEST(EventLog, IndexHasOneEntryPer128SeqsAndIsRebuiltAtOpen) {
  TempDir dir;
  std::vector<IndexEntry> recorded;
  std::vector<std::uint64_t> ends;  // offset past each line
  {
    // The inner block closes the first journal before the same folder is opened again. The index
    // is copied out first, to be compared with the rebuilt one.
    Journal j = open_ok(dir.path());
    for (int i = 0; i < 300; ++i) {
      record_event(j, std::nullopt, "tick", json::Json{{"i", i}});
      // Each event is in the file when record_event returns, so the size at this point is the
      // offset just past its line.
      ends.push_back(std::filesystem::file_size(dir / "events.jsonl"));
    }
    recorded = event_index(j);
  }
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].seq, 128u);
  // An entry points past the line of its own seq: ends[127] is the end of seq 128, so a read after
  // 128 starts directly at 129.
  EXPECT_EQ(recorded[0].offset, ends[127]);
  EXPECT_EQ(recorded[1].seq, 256u);
  EXPECT_EQ(recorded[1].offset, ends[255]);
  Journal j = open_ok(dir.path());
  auto rebuilt = event_index(j);
  ASSERT_EQ(rebuilt.size(), 2u);
  EXPECT_EQ(rebuilt[0].offset, recorded[0].offset);
  EXPECT_EQ(rebuilt[1].offset, recorded[1].offset);
}

TEST(EventLog, IndexRuleAndSearch) {
  std::vector<IndexEntry> index;
  // An entry is added when seq / 128 is greater than for the last entry, or than 0 in an empty
  // index. 127 gives 0 and adds nothing, 128 gives 1, 200 gives 1 again, 300 gives 2 and 384 gives
  // 3. The entry keeps the seq that was seen, so it says 300 and not 256.
  apply_index_rule(index, 127, 10);
  EXPECT_TRUE(index.empty());
  apply_index_rule(index, 128, 20);
  apply_index_rule(index, 200, 30);  // same block of 128: no entry
  apply_index_rule(index, 300, 40);  // jumps a block
  apply_index_rule(index, 384, 50);
  ASSERT_EQ(index.size(), 3u);
  EXPECT_EQ(index[1].seq, 300u);
  struct Case {
    std::uint64_t after, offset;
  };
  // The search takes the last entry whose seq is not above after, or offset 0 if there is none.
  // 299 still uses the entry for 128, while 300 uses its own.
  for (auto c : std::vector<Case>{{0, 0}, {127, 0}, {128, 20}, {299, 20}, {300, 40}, {383, 40}, {384, 50}, {1000, 50}}) {
    EXPECT_EQ(index_start_offset(index, c.after), c.offset) << c.after;
  }
}

TEST(EventLog, EventsAfterStartsAtTheIndexedOffset) {
  TempDir dir;
  Journal j = open_ok(dir.path());
  for (int i = 0; i < 310; ++i) record_event(j, std::nullopt, "tick", nullptr);
  auto index = event_index(j);
  ASSERT_EQ(index.size(), 2u);
  // Put an impostor over everything before the second entry: one line claiming a seq beyond
  // the counter. A read that scanned from the start would stop at it.
  std::string text = read_file(dir / "events.jsonl");
  // This is the offset just past seq 256. The impostor must fill exactly that many bytes, or the
  // lines behind it would shift and the offset held in memory would point into the middle of one.
  const std::size_t o2 = index[1].offset;
  std::string impostor = "{\"seq\":999999,\"t\":0,\"kind\":\"x\",\"detail\":\"";
  impostor += std::string(o2 - impostor.size() - 3, 'p') + "\"}\n";
  ASSERT_EQ(impostor.size(), o2);
  write_file(dir / "events.jsonl", impostor + text.substr(o2));

  // Starts at seq 257, passes over the events up to 300 and returns the ten that remain.
  auto r = events_after(j, 300, 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->last, 310u);
  EXPECT_EQ(seqs(r->events), (std::vector<std::uint64_t>{301, 302, 303, 304, 305, 306, 307, 308, 309, 310}));
  auto from0 = events_after(j, 0, 100);
  ASSERT_TRUE(from0);
  EXPECT_TRUE(from0->events.empty());  // reads from 0 and stops at the impostor
}

TEST(EventLog, EventsAfterLimitsAndBounds) {
  TempDir dir;
  Journal j = open_ok(dir.path());
  for (int i = 0; i < 7; ++i) record_event(j, std::nullopt, "tick", nullptr);
  struct Case {
    std::uint64_t after;
    std::size_t limit;
    std::vector<std::uint64_t> expect;
  };
  // An after equal to the counter or beyond it gives an empty result and no error. The limit cuts
  // from the end, so after 4 with limit 2 gives 5 and 6, and last is still 7.
  for (const auto& c : std::vector<Case>{{0, 0, {}}, {7, 10, {}}, {9, 10, {}}, {4, 2, {5, 6}}, {4, 10, {5, 6, 7}},
                                         {0, 3, {1, 2, 3}}, {6, 1, {7}}}) {
    auto r = events_after(j, c.after, c.limit);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->last, 7u);
    EXPECT_EQ(seqs(r->events), c.expect) << "after " << c.after << " limit " << c.limit;
  }
}

TEST(EventLog, LinesBeyondTheCounterAreNotReturned) {
  TempDir dir;
  Journal j = open_ok(dir.path());
  for (int i = 0; i < 3; ++i) record_event(j, std::nullopt, "tick", nullptr);
  // Lines that land after the call has read its last (as appends during the read would).
  std::string text = read_file(dir / "events.jsonl");
  // The journal's counter stays at 3, as these lines bypass it. The read ends at seq 3 and so
  // returns neither the 4 nor the second 2.
  write_file(dir / "events.jsonl", text + ev_line(4) + "\n" + ev_line(2) + "\n");
  auto r = events_after(j, 0, 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->last, 3u);
  EXPECT_EQ(seqs(r->events), (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(EventLog, EventsAfterReportsAMissingFile) {
  TempDir dir;
  Journal j = open_ok(dir.path());
  record_event(j, std::nullopt, "tick", nullptr);
  std::filesystem::remove(dir / "events.jsonl");
  // 0 is below the counter of 1, so the file has to be opened, and its absence becomes an error
  // instead of an empty list.
  EXPECT_FALSE(events_after(j, 0, 10));
  EXPECT_TRUE(events_after(j, 1, 10));  // nothing to read: the file is not opened
}

TEST(EventLog, ListenerRunsOnceOutsideTheLock) {
  TempDir dir;
  // The journal's address is not known until open_ok returns, so the listener gets it through this
  // pointer and must cope with null until then. Both captured objects are declared before the
  // journal and therefore outlive it.
  std::atomic<Journal*> self{nullptr};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> heard;  // (event seq, last_seq seen)
  Journal j = open_ok(dir.path(), [&](const link::Event& e) {
    // Taking the journal's lock here would deadlock if the listener ran under it.
    heard.emplace_back(e.seq, self.load() ? last_seq(*self.load()) : 0);
  });
  self = &j;
  record_event(j, std::nullopt, "a", nullptr);
  record_event(j, "x", "b", 5);
  ASSERT_EQ(heard.size(), 2u);
  // The listener already sees its own event's seq as the last one, so the counter is advanced
  // before the call.
  EXPECT_EQ(heard[0], (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
  EXPECT_EQ(heard[1], (std::pair<std::uint64_t, std::uint64_t>{2, 2}));
}

TEST(EventLog, ConcurrentRecordersKeepSeqOrderEqualToFileOrder) {
  TempDir dir;
  Heard heard;
  Journal j = open_ok(dir.path(), heard.listener());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads may still be
    // running.
    threads.emplace_back([&j, t] {
      for (int i = 0; i < 500; ++i) record_event(j, std::nullopt, "t" + std::to_string(t), i);
    });
  }
  // All threads must be done before the counts and the file are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(last_seq(j), 2000u);
  EXPECT_EQ(heard.events.size(), 2000u);
  auto lines = split_lines(read_file(dir / "events.jsonl"));
  ASSERT_EQ(lines.size(), 2000u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto e = parse_event_line(lines[i]);
    ASSERT_TRUE(e) << lines[i];
    EXPECT_EQ(e->seq, i + 1);
  }
}

}  // namespace
}  // namespace tarvek::station::test
