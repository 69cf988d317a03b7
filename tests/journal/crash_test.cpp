// A child that keeps recording events and commands is killed with SIGKILL at random moments
// (and now and then the unflushed end of its event log is cut off, as a power cut would); after
// each kill the journal must open, hold only valid lines or repaired tails, keep every
// answer that was stored, and answer every other begun command "interrupted", exactly once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string_view>
#include <thread>

#include "tests/journal/journal_fixture.hpp"

extern char** environ;

namespace tarvek::station::test {
namespace {

struct ChildRun {
  std::vector<std::string> begun;     // ids begin_command registered
  std::vector<std::string> finished;  // ids finish_command stored
  bool killed = false;
  int exit_code = -1;
};

// Starts the child, lets it begin at least `min_begun` commands, kills it `delay` later, and
// collects what it printed. Counting begun commands, not only time, keeps the kills spread over
// the child's stages however loaded the machine is.
ChildRun run_and_kill(const std::filesystem::path& folder, int run, std::size_t min_begun,
                      std::chrono::microseconds delay) {
  int out[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string exe = JOURNAL_CRASH_CHILD;
  std::string folder_text = folder.string(), run_text = std::to_string(run);
  char* argv[] = {exe.data(), folder_text.data(), run_text.data(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);

  // Wait for the child's "ready", so that every kill lands while it records.
  std::string text;
  char buf[65536];
  auto drain = [&](int timeout_ms) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    return n > 0 || (n < 0 && errno == EINTR);
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (text.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (!drain(100) && text.find("ready\n") == std::string::npos) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) {  // ended before it was ready
        ChildRun r;
        if (WIFEXITED(st)) r.exit_code = WEXITSTATUS(st);
        close(out[0]);
        return r;
      }
    }
  }
  auto begun_count = [&] {
    std::size_t n = 0;
    for (std::size_t at = text.find("\nB "); at != std::string::npos; at = text.find("\nB ", at + 1)) ++n;
    return n;
  };
  const auto begun_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (begun_count() < min_begun && std::chrono::steady_clock::now() < begun_deadline) {
    if (!drain(100) && kill(pid, 0) != 0) break;
  }
  std::this_thread::sleep_for(delay);
  kill(pid, SIGKILL);
  while (drain(-1)) {
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ChildRun r;
  r.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  for (const auto& line : split_lines(text)) {
    if (line.starts_with("B ")) r.begun.push_back(line.substr(2));
    else if (line.starts_with("F ")) r.finished.push_back(line.substr(2));
  }
  return r;
}

struct LedgerView {
  std::map<std::string, std::string> started;                 // id -> op
  std::map<std::string, std::vector<link::Reply>> replies;    // id -> every reply record
};

// Every line must be a record or end in the marker; after an open the file must also end with
// LF, before one its last line may be unfinished.
LedgerView read_ledger(const std::filesystem::path& path, bool whole_lines) {
  LedgerView v;
  const std::string text = read_file(path);
  if (whole_lines) {
    EXPECT_TRUE(text.empty() || text.back() == '\n');
  }
  auto lines = split_lines(text);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const auto& line = lines[k];
    auto rec = parse_ledger_line(line);
    if (!rec) {
      const bool last_unfinished = !whole_lines && k + 1 == lines.size() && text.back() != '\n';
      EXPECT_TRUE(last_unfinished || ends_in_torn_marker(line)) << "bad ledger line: " << line;
      continue;
    }
    if (rec->reply) v.replies[rec->id].push_back(*rec->reply);
    else if (rec->op) v.started[rec->id] = *rec->op;
  }
  return v;
}

// The largest seq on disk; every line must be an event or end in the marker.
std::uint64_t max_seq_on_disk(const std::filesystem::path& path, bool whole_lines) {
  const std::string text = read_file(path);
  if (whole_lines) {
    EXPECT_TRUE(text.empty() || text.back() == '\n');
  }
  auto lines = split_lines(text);
  std::uint64_t max = 0;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    auto e = parse_event_line(lines[k]);
    if (e) {
      max = std::max(max, e->seq);
      continue;
    }
    const bool last_unfinished = !whole_lines && k + 1 == lines.size() && text.back() != '\n';
    EXPECT_TRUE(last_unfinished || ends_in_torn_marker(lines[k])) << "bad event line: " << lines[k];
  }
  return max;
}

link::Reply child_reply(const std::string& id, const std::string& op) {
  // What the child stores: {"i": i, "run": run}, parsed back from the id "r<run>-<i>".
  auto dash = id.find('-');
  const int i = std::stoi(id.substr(dash + 1));
  link::Reply r = reply(id, Status::Done, json::Json{{"i", i}, {"run", id.substr(1, dash - 1)}});
  if (i % 5 == 2) r.result["pad"] = std::string(64'000, 'r');
  return *stored_reply(reduce_read_result(op, r).first, id);
}

TEST(JournalCrash, SigkillAtRandomMomentsNeverLosesOrRepeatsAnAnswer) {
  TempDir dir;
  const auto folder = dir / "journal";
  // TARVEK_CRASH_SEED replays a run's kill delays and cuts (the child's own pace still varies).
  unsigned seed = std::random_device{}();
  if (const char* given = std::getenv("TARVEK_CRASH_SEED"); given && *given) {
    const std::string_view text(given);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seed);
    ASSERT_TRUE(ec == std::errc() && end == text.data() + text.size()) << "TARVEK_CRASH_SEED is not a number: " << text;
  }
  std::printf("crash test seed %u (replay with TARVEK_CRASH_SEED=%u)\n", seed, seed);
  std::fflush(stdout);
  SCOPED_TRACE("seed " + std::to_string(seed));
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_us(0, 30'000);
  std::uniform_int_distribution<std::uintmax_t> chop(1, 300);

  std::set<std::string> finished_ever;
  int total_begun = 0, total_interrupted = 0, torn_tails = 0;

  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ChildRun child = run_and_kill(folder, run, static_cast<std::size_t>(run % 4),
                                  std::chrono::microseconds(delay_us(rng)));
    ASSERT_TRUE(child.killed) << "child ended by itself with code " << child.exit_code;
    total_begun += static_cast<int>(child.begun.size());
    finished_ever.insert(child.finished.begin(), child.finished.end());

    if (!std::filesystem::exists(folder / "commands.jsonl")) continue;  // killed before its first open
    if (run % 3 == 2) {
      // A power cut can also take the unflushed end of the event log.
      const auto size = std::filesystem::file_size(folder / "events.jsonl");
      std::filesystem::resize_file(folder / "events.jsonl", size - std::min<std::uintmax_t>(size, chop(rng)));
    }
    const std::uint64_t max_before = max_seq_on_disk(folder / "events.jsonl", false);
    for (const char* name : {"events.jsonl", "commands.jsonl"}) {
      const std::string text = read_file(folder / name);
      if (!text.empty() && text.back() != '\n') ++torn_tails;
    }
    const LedgerView before = read_ledger(folder / "commands.jsonl", false);
    std::set<std::string> unanswered;
    for (const auto& [id, op] : before.started) {
      if (!before.replies.contains(id)) unanswered.insert(id);
    }

    Heard heard;
    auto opened = open_journal(folder, heard.listener());
    ASSERT_TRUE(opened) << error_chain_text(opened.error());
    Journal& j = *opened;

    // The counter equals the largest seq on disk, also counting what the open recorded.
    EXPECT_EQ(last_seq(j), max_before + heard.events.size());
    EXPECT_EQ(last_seq(j), max_seq_on_disk(folder / "events.jsonl", true));

    // Exactly the commands left without a reply were interrupted, each once.
    std::set<std::string> interrupted;
    for (const auto& e : heard.events) {
      // A ledger the runs have grown past the compaction threshold is compacted by the open.
      if (e.kind == "ledger_compacted") continue;
      ASSERT_EQ(e.kind, "interrupted");
      ASSERT_TRUE(e.id);
      EXPECT_TRUE(interrupted.insert(*e.id).second);
    }
    EXPECT_EQ(interrupted, unanswered);
    total_interrupted += static_cast<int>(interrupted.size());

    const LedgerView after = read_ledger(folder / "commands.jsonl", true);
    for (const auto& id : child.begun) EXPECT_TRUE(after.started.contains(id)) << id;
    for (const auto& [id, op] : after.started) {
      auto it = after.replies.find(id);
      ASSERT_NE(it, after.replies.end()) << "begun id without an answer: " << id;
      ASSERT_EQ(it->second.size(), 1u) << "id answered twice: " << id;
      const link::Reply& stored = it->second.front();
      if (finished_ever.contains(id)) {
        EXPECT_EQ(stored, child_reply(id, op)) << id;
      } else {
        // Killed before it said so: its own answer may have landed, else "interrupted".
        const auto cut = reply(id, Status::Interrupted, nullptr, std::string(INTERRUPTED_TEXT));
        EXPECT_TRUE(stored == child_reply(id, op) || stored == cut) << id;
      }
      // A known id is never run again: the ledger answers it.
      auto again = begin_command(j, command(id, op));
      ASSERT_TRUE(again);
      ASSERT_TRUE(again->has_value()) << id;
      EXPECT_EQ(**again, stored);
    }
  }
  // The kills must have landed at different stages for the test to mean something.
  EXPECT_GT(total_begun, 50);
  RecordProperty("begun", total_begun);
  RecordProperty("interrupted", total_interrupted);
  RecordProperty("torn_tails", torn_tails);
}

}  // namespace
}  // namespace tarvek::station::test
