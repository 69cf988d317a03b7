// Writes that fail part-way: a child process lowers its file size limit so that a line lands
// only partly (or not at all), then the parent checks what is on disk and that it reopens.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>

#include "tests/journal/journal_fixture.hpp"

namespace tarvek::station::test {
namespace {

// Runs body in a forked child whose standard error goes to err_path; the child's exit code.
int in_child(const std::filesystem::path& err_path, const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) _exit(100);
    dup2(fd, 2);
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool limit_file_size(rlim_t bytes) {
  rlimit r{};
  if (getrlimit(RLIMIT_FSIZE, &r) != 0) return false;
  r.rlim_cur = bytes;
  return setrlimit(RLIMIT_FSIZE, &r) == 0;
}

bool lift_file_size_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_FSIZE, &r) != 0) return false;
  r.rlim_cur = r.rlim_max;
  return setrlimit(RLIMIT_FSIZE, &r) == 0;
}

std::uint64_t size_of(const std::filesystem::path& p) { return std::filesystem::file_size(p); }

const std::string EFBIG_TEXT = "File too large (os error 27)";

TEST(JournalFailure, EventWritesThatFailPartWayLeaveARepairableLog) {
  // How many bytes of the failing line may still land: some, or none.
  for (std::uint64_t room : {std::uint64_t{10}, std::uint64_t{0}}) {
    SCOPED_TRACE(room);
    TempDir dir;
    int code = in_child(dir / "err", [&] {
      auto j = open_journal(dir / "j", {});
      if (!j) return 1;
      for (int i = 0; i < 3; ++i) record_event(*j, std::nullopt, "ok", i);
      if (!limit_file_size(size_of(dir / "j" / "events.jsonl") + room)) return 2;
      auto failed = record_event(*j, std::nullopt, "lost", json::Json{{"pad", std::string(50, 'p')}});
      if (failed.seq != 4) return 3;
      if (!lift_file_size_limit()) return 4;
      auto next = record_event(*j, std::nullopt, "after", nullptr);
      return next.seq == 5 ? 0 : 5;
    });
    ASSERT_EQ(code, 0);
    EXPECT_EQ(read_file(dir / "err"), "event log write failed: " + EFBIG_TEXT + "\n");

    auto lines = split_lines(read_file(dir / "j" / "events.jsonl"));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3].size(), room + TORN_MARKER.size() - 1);  // the partial text, then the marker
    EXPECT_TRUE(ends_in_torn_marker(lines[3]));
    auto fifth = parse_event_line(lines[4]);
    ASSERT_TRUE(fifth);
    EXPECT_EQ(fifth->seq, 5u);
    EXPECT_EQ(fifth->kind, "after");

    Journal j = open_ok(dir / "j");
    EXPECT_EQ(last_seq(j), 5u);
    auto all = events_after(j, 0, 10);
    ASSERT_TRUE(all);
    EXPECT_EQ(seqs(all->events), (std::vector<std::uint64_t>{1, 2, 3, 5}));
  }
}

TEST(JournalFailure, AStartRecordCutOffByTheLimitIsRepairedAndTheIdStaysNew) {
  TempDir dir;
  int code = in_child(dir / "err", [&] {
    auto j = open_journal(dir / "j", {});
    if (!j) return 1;
    if (!begin_command(*j, command("done-1", "mount.park"))) return 2;
    if (!finish_command(*j, reply("done-1", Status::Done, 7))) return 3;
    if (!limit_file_size(size_of(dir / "j" / "commands.jsonl") + 12)) return 4;
    auto r = begin_command(*j, command("cut-1", "mount.goto"));
    if (r) return 5;
    std::fprintf(stderr, "%s", error_chain_text(r.error()).c_str());
    // Still new: a retry writes again (and fails again under the limit).
    auto retry = begin_command(*j, command("cut-1", "mount.goto"));
    return retry ? 6 : 0;
  });
  ASSERT_EQ(code, 0);
  EXPECT_EQ(read_file(dir / "err"), EFBIG_TEXT);

  const std::string before = read_file(dir / "j" / "commands.jsonl");
  EXPECT_FALSE(before.ends_with("\n"));
  Heard heard;
  Journal j = open_ok(dir / "j", heard.listener());
  EXPECT_TRUE(heard.events.empty());  // the cut-off start record registered nothing
  const std::string after = read_file(dir / "j" / "commands.jsonl");
  EXPECT_EQ(after.substr(0, before.size()), before);
  EXPECT_EQ(after.substr(before.size()), TORN_MARKER);

  auto fresh = begin_command(j, command("cut-1", "mount.goto"));
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->has_value());
  auto known = begin_command(j, command("done-1", "mount.park"));
  ASSERT_TRUE(known && known->has_value());
  EXPECT_EQ(**known, reply("done-1", Status::Done, 7));
}

TEST(JournalFailure, AFailedReplyRecordKeepsTheCommandPendingUntilARetryLands) {
  TempDir dir;
  int code = in_child(dir / "err", [&] {
    auto j = open_journal(dir / "j", {});
    if (!j) return 1;
    if (!begin_command(*j, command("r-1", "mount.read"))) return 2;
    if (!limit_file_size(size_of(dir / "j" / "commands.jsonl") + 5)) return 3;
    if (finish_command(*j, reply("r-1", Status::Done, json::Json{{"ra", 1}}))) return 4;
    auto still = begin_command(*j, command("r-1", "mount.read"));
    if (!still || !still->has_value() || (*still)->status != Status::Running) return 5;
    if (!lift_file_size_limit()) return 6;
    // The op is gone with the failed attempt, so the retry is kept by the rule for no op: full.
    return finish_command(*j, reply("r-1", Status::Done, json::Json{{"ra", 1}})) ? 0 : 7;
  });
  ASSERT_EQ(code, 0);
  auto lines = split_lines(read_file(dir / "j" / "commands.jsonl"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].size(), 5 + TORN_MARKER.size() - 1);
  EXPECT_TRUE(ends_in_torn_marker(lines[1]));
  EXPECT_EQ(lines[2], "{\"id\":\"r-1\",\"reply\":{\"id\":\"r-1\",\"status\":\"done\",\"result\":{\"ra\":1}}}");

  Heard heard;
  Journal j = open_ok(dir / "j", heard.listener());
  EXPECT_TRUE(heard.events.empty());  // answered, so not interrupted
  auto r = begin_command(j, command("r-1", "mount.read"));
  ASSERT_TRUE(r && r->has_value());
  // Loaded again with the op of its start record: a read's result is kept only as its size.
  EXPECT_EQ((*r)->result["bytes"], 8);
}

}  // namespace
}  // namespace tarvek::station::test
