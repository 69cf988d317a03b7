#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "platform/fs.hpp"
#include "platform/fs_internal.hpp"
#include "tests/journal/journal_fixture.hpp"

namespace tarvek::station::test {
namespace {

// 16 * 1024 * 1024 bytes. A file has to exceed this; reaching it is not enough.
constexpr std::uint64_t LIMIT = 16'777'216;

// Gives cmd-100 to cmd-116 for the 17 ids used here, all seven characters long, so lines with
// equal padding have equal length.
std::string id_of(int i) { return "cmd-" + std::to_string(100 + i); }

std::string start_line(const std::string& id, const std::string& op) {
  return "{\"id\":\"" + id + "\",\"op\":\"" + op + "\",\"started\":1.5}\n";
}

// With a seven-character id and no op the line takes pad + 70 bytes, LF included. The result is a
// JSON string, so its own encoding is pad + 2 bytes with the quotes.
std::string reply_line(const std::string& id, std::size_t pad, const std::string& op = "") {
  std::string s = "{\"id\":\"" + id + "\"";
  if (!op.empty()) s += ",\"op\":\"" + op + "\"";
  return s + ",\"reply\":{\"id\":\"" + id + "\",\"status\":\"done\",\"result\":\"" + std::string(pad, 'r') + "\"}}\n";
}

// 17 commands, each a start record and a reply record of about 1 MB.
std::string two_records_per_id(std::size_t pad = 1'000'000) {
  std::string s;
  for (int i = 0; i < 17; ++i) s += start_line(id_of(i), "mount.park") + reply_line(id_of(i), pad);
  return s;
}

// Returns the first match, or null when there is none. The pointer leads into heard.events, so it
// must not be kept while more events may arrive.
const link::Event* find_kind(Heard& heard, const std::string& kind) {
  for (const auto& e : heard.events) {
    if (e.kind == kind) return &e;
  }
  return nullptr;
}

TEST(Compaction, TwoRecordsPerIdAboveTheLimitAreCompactedToOneLinePerId) {
  TempDir dir;
  const std::string before = two_records_per_id();
  // The file has 17,002,023 bytes, and its 34 records for 17 ids pass the record rule as well: 34
  // > 17 * 3 / 2 = 25.
  ASSERT_GT(before.size(), LIMIT);
  write_file(dir / "commands.jsonl", before);
  Heard heard;
  Journal j = open_ok(dir.path(), heard.listener());

  const std::string after = read_file(dir / "commands.jsonl");
  auto lines = split_lines(after);
  ASSERT_EQ(lines.size(), 17u);
  std::set<std::string> ids;
  for (const auto& line : lines) {
    auto rec = parse_ledger_line(line);
    ASSERT_TRUE(rec);
    ids.insert(rec->id);
    // split_lines has taken off the LF, so substr drops it from the expected line too.
    EXPECT_EQ(line, reply_line(rec->id, 1'000'000).substr(0, line.size()));  // id then reply, no started
    EXPECT_FALSE(rec->op);
    EXPECT_FALSE(rec->started);
  }
  EXPECT_EQ(ids.size(), 17u);
  EXPECT_FALSE(std::filesystem::exists(dir / "commands.jsonl.compact"));

  ASSERT_EQ(heard.events.size(), 1u);
  EXPECT_EQ(heard.events[0].kind, "ledger_compacted");
  EXPECT_EQ(heard.events[0].detail,
            (json::Json{{"after", after.size()}, {"before", before.size()}, {"ids", 17}}));
  EXPECT_EQ(json::to_compact(heard.events[0].detail).substr(0, 9), "{\"after\":");

  // The journal goes on appending to the compacted file.
  ASSERT_TRUE(finish_command(j, reply("late", Status::Done)));
  EXPECT_EQ(read_file(dir / "commands.jsonl").substr(0, after.size()), after);
  // cmd-103 is already answered, so begin_command returns the stored reply, whose million
  // characters must have come through the rewrite intact.
  auto r = begin_command(j, command(id_of(3), "mount.park"));
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->result, json::Json(std::string(1'000'000, 'r')));
}

TEST(Compaction, ALedgerOfExactly16MiBIsNeverCompacted) {
  TempDir dir;
  // At this padding the file holds 16,662,023 bytes, which leaves 115,193 to add to the last
  // result. There are again 34 records against a threshold of 25, so the size alone holds
  // compaction back.
  std::string s = two_records_per_id(980'000);
  ASSERT_LT(s.size(), LIMIT);
  // Grow the last result so that the file is exactly at the limit.
  const std::size_t last_pad = 980'000 + (LIMIT - s.size());
  s = s.substr(0, s.size() - reply_line(id_of(16), 980'000).size()) + reply_line(id_of(16), last_pad);
  ASSERT_EQ(s.size(), LIMIT);
  write_file(dir / "commands.jsonl", s);
  Heard heard;
  Journal j = open_ok(dir.path(), heard.listener());
  EXPECT_EQ(read_file(dir / "commands.jsonl"), s);
  EXPECT_TRUE(heard.events.empty());
}

// 17 records for 17 ids do not exceed 25, so a large file by itself must not be rewritten: one
// line per id is already the compacted form.
TEST(Compaction, OneRecordPerIdWithoutRewritesIsLeftAlone) {
  TempDir dir;
  std::string s;
  for (int i = 0; i < 17; ++i) s += reply_line(id_of(i), 1'000'000);
  ASSERT_GT(s.size(), LIMIT);
  write_file(dir / "commands.jsonl", s);
  Heard heard;
  Journal j = open_ok(dir.path(), heard.listener());
  EXPECT_EQ(read_file(dir / "commands.jsonl"), s);
  EXPECT_TRUE(heard.events.empty());
}

TEST(Compaction, AReducedReadResultForcesCompactionAndIsWrittenOmitted) {
  TempDir dir;
  std::string s;
  for (int i = 0; i < 16; ++i) s += reply_line(id_of(i), 1'000'000);
  // The op mount.read marks this result as one to reduce. There is still one record per id, so
  // this single reduction is what makes compaction due.
  s += reply_line("read-1", 1'000'000, "mount.read");
  write_file(dir / "commands.jsonl", s);
  Heard heard;
  Journal j = open_ok(dir.path(), heard.listener());
  ASSERT_NE(find_kind(heard, "ledger_compacted"), nullptr);
  auto lines = split_lines(read_file(dir / "commands.jsonl"));
  ASSERT_EQ(lines.size(), 17u);
  int omitted = 0;
  for (const auto& line : lines) {
    auto rec = parse_ledger_line(line);
    ASSERT_TRUE(rec && rec->reply);
    if (rec->id != "read-1") continue;
    ++omitted;
    // The byte count is the 1,000,000 characters plus two quotes. The op is gone, although the
    // original record had one.
    EXPECT_EQ(line, "{\"id\":\"read-1\",\"reply\":{\"id\":\"read-1\",\"status\":\"done\",\"result\":{\"bytes\":1000002,"
                    "\"omitted\":\"a read's result is not kept; ask again with a new id\"}}}");
  }
  EXPECT_EQ(omitted, 1);
}

TEST(Compaction, APendingCommandIsWrittenWithItsOpAndThenInterrupted) {
  TempDir dir;
  std::string s = two_records_per_id();
  s += start_line("pend", "mount.goto");
  s += "{\"id\":\"bare\"}\n";  // pending without an op
  write_file(dir / "commands.jsonl", s);
  Heard heard;
  Journal j = open_ok(dir.path(), heard.listener());
  EXPECT_EQ(heard.kinds(), (std::vector<std::string>{"ledger_compacted", "interrupted", "interrupted"}));
  const auto lines = split_lines(read_file(dir / "commands.jsonl"));
  // 36 records for 19 ids exceed 19 * 3 / 2 = 28. One line per id makes 19, and the two
  // interrupted replies are appended after them.
  ASSERT_EQ(lines.size(), 19u + 2u);
  std::vector<std::string> compacted(lines.begin(), lines.begin() + 19);
  EXPECT_EQ(std::count(compacted.begin(), compacted.end(), "{\"id\":\"pend\",\"op\":\"mount.goto\"}"), 1);
  EXPECT_EQ(std::count(compacted.begin(), compacted.end(), "{\"id\":\"bare\"}"), 1);
  for (std::size_t k = 19; k < 21; ++k) {
    auto rec = parse_ledger_line(lines[k]);
    ASSERT_TRUE(rec && rec->reply);
    EXPECT_EQ(rec->reply->status, Status::Interrupted);
  }
}

TEST(Compaction, ALeftoverTemporaryFileIsTruncatedAndRewritten) {
  TempDir dir;
  write_file(dir / "commands.jsonl", two_records_per_id());
  // This is longer than the roughly 17 MB that replace it, so without truncation old bytes would
  // remain after the last new line.
  write_file(dir / "commands.jsonl.compact", std::string(40'000'000, 'g'));
  Heard heard;
  Journal j = open_ok(dir.path(), heard.listener());
  ASSERT_NE(find_kind(heard, "ledger_compacted"), nullptr);
  auto lines = split_lines(read_file(dir / "commands.jsonl"));
  ASSERT_EQ(lines.size(), 17u);
  for (const auto& line : lines) EXPECT_TRUE(parse_ledger_line(line)) << line.substr(0, 40);
  EXPECT_FALSE(std::filesystem::exists(dir / "commands.jsonl.compact"));
}

TEST(Compaction, AFailedCompactionIsReportedAndTheLedgerReopenedUnchanged) {
  TempDir dir;
  const std::string s = two_records_per_id();
  write_file(dir / "commands.jsonl", s);
  std::filesystem::create_directory(dir / "commands.jsonl.compact");  // cannot be created as a file
  Heard heard;
  Journal j = open_ok(dir.path(), heard.listener());
  EXPECT_EQ(read_file(dir / "commands.jsonl"), s);
  ASSERT_EQ(heard.events.size(), 1u);
  const auto& e = heard.events[0];
  EXPECT_EQ(e.kind, "ledger_compaction_failed");
  EXPECT_FALSE(e.id);
  EXPECT_EQ(e.detail["bytes"], s.size());
  ASSERT_TRUE(e.detail["error"].is_string());
  EXPECT_NE(e.detail["error"].get<std::string>().find("Is a directory"), std::string::npos);
  EXPECT_EQ(e.detail.size(), 2u);
  // The reopened ledger takes appends at its end.
  ASSERT_TRUE(finish_command(j, reply("late", Status::Done)));
  EXPECT_EQ(read_file(dir / "commands.jsonl"), s + "{\"id\":\"late\",\"reply\":{\"id\":\"late\",\"status\":\"done\"}}\n");
}

// Once the compacted file has been renamed into place the compaction has happened, whatever the
// folder flush after it says: it is recorded as done and nothing is deleted after it.
TEST(Compaction, AFolderFlushThatFailsAfterTheRenameLeavesTheCompactionDone) {
  struct Case {
    int err;
    bool reported;
  };
  for (const Case c : {Case{EINVAL, false}, Case{EIO, true}}) {
    SCOPED_TRACE(c.err);
    TempDir dir;
    const std::string before = two_records_per_id();
    write_file(dir / "commands.jsonl", before);
    Heard heard;
    platform::fail_next_folder_flush(c.err, dir.path());
    testing::internal::CaptureStderr();
    auto j = open_journal(dir.path(), heard.listener());
    const std::string err = testing::internal::GetCapturedStderr();
    platform::fail_next_folder_flush(0);
    ASSERT_TRUE(j) << error_chain_text(j.error());

    const std::string after = read_file(dir / "commands.jsonl");
    EXPECT_EQ(split_lines(after).size(), 17u);
    EXPECT_FALSE(std::filesystem::exists(dir / "commands.jsonl.compact"));
    ASSERT_EQ(heard.events.size(), 1u);
    EXPECT_EQ(heard.events[0].kind, "ledger_compacted");
    EXPECT_EQ(heard.events[0].detail,
              (json::Json{{"after", after.size()}, {"before", before.size()}, {"ids", 17}}));
    EXPECT_EQ(err, c.reported ? "folder flush failed: " + dir.path().string() + ": " + platform::os_error_text(c.err) + "\n"
                              : "");
  }
}

TEST(Compaction, TriggerRule) {
  // The order here is size, records, ids, rewrites, while LedgerLoad takes rewrites third and the
  // ids are passed separately. All four share one integer type, so swapping two would still
  // compile.
  struct Case {
    std::uint64_t size, records, ids, rewrites;
    bool due;
  };
  // The first row meets both other conditions and is held back by its size alone. In the last, 1 >
  // 1 is false, so the one rewrite makes it due.
  for (auto c : std::vector<Case>{{LIMIT, 100, 1, 5, false},
                                  {LIMIT + 1, 2, 2, 0, false},  // 2 > 3 is false
                                  {LIMIT + 1, 4, 2, 0, true},   // 4 > 3
                                  {LIMIT + 1, 3, 2, 0, false},
                                  {LIMIT + 1, 2, 1, 0, true},  // 2 > 1 (integer division)
                                  {LIMIT + 1, 1, 1, 1, true}}) {
    EXPECT_EQ(compaction_due(LedgerLoad{c.size, c.records, c.rewrites}, c.ids), c.due)
        << c.size << " " << c.records << " " << c.ids << " " << c.rewrites;
  }
}

}  // namespace
}  // namespace tarvek::station::test
