// The job loop, with a feeder queueing and cancelling beside it, is killed with SIGKILL at
// random moments. After each kill jobs.json must read whole and hold every job reported
// queued (or have pruned it once it ended), each once; over the whole run no job that had
// ended starts again, and no two workers ever run at once.
#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "tests/node/loop_fixture.hpp"

extern char** environ;

namespace tarvek::node::test {
namespace {

using tarvek::test::read_file;

std::vector<std::string> lines_of(const std::filesystem::path& p) { return tarvek::test::file_lines(p); }

struct WorkerLog {
  std::vector<std::string> starts;  // job ids in start order
  std::size_t ends = 0;
  std::size_t overlaps = 0;
};

WorkerLog worker_log(const std::filesystem::path& dir) {
  WorkerLog out;
  for (const auto& line : lines_of(dir / "log.jsonl")) {
    auto v = json::parse_generic(line);
    if (!v) continue;  // the last line of a worker killed while it wrote
    if ((*v)["event"] == "start") out.starts.push_back((*v)["job"]["id"].get<std::string>());
    if ((*v)["event"] == "end") ++out.ends;
    if ((*v)["event"] == "overlap") ++out.overlaps;
  }
  return out;
}

// Ids of the jobs whose end the job loop recorded.
std::set<std::string> ended_by_events(const std::filesystem::path& events) {
  std::set<std::string> out;
  for (const auto& line : lines_of(events)) {
    auto v = json::parse_generic(line);
    if (!v || !v->is_object() || !v->contains("id") || !(*v)["id"].is_string()) continue;
    if ((*v)["kind"] == "stack_done" || (*v)["kind"] == "stack_failed") out.insert((*v)["id"].get<std::string>());
  }
  return out;
}

TEST(NodeCrash, KillsAtRandomMomentsLoseNoJobAndRunNoEndedJobAgain) {
  tarvek::test::TempDir dir;
  const auto data = dir / "data";
  const auto fake = dir / "fake";
  std::filesystem::create_directories(fake);
  ::setenv("FAKE_NODE_DIR", fake.c_str(), 1);
  tarvek::test::write_file(fake / "default.script", "out {\"progress\":1}\nsleep 30\nout {\"result\":{}}\nexit 0\n");

  std::mt19937 rng(20261226);
  std::set<std::string> reported;     // ids the feeder saw queued
  std::set<std::string> ended_ever;   // ids seen ended in jobs.json, or cancelled while queued
  std::size_t feeder_lines_seen = 0;

  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const WorkerLog before = worker_log(fake);
    const std::set<std::string> ended_before = ended_ever;
    std::string exe = NODE_CRASH_CHILD, data_text = data.string(), workers = FAKE_NODE_WORKERS,
                run_text = std::to_string(run);
    char* argv[] = {exe.data(), data_text.data(), workers.data(), run_text.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, (dir / "child.err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);

    // Spread the kills by jobs done: let 0 to 5 more workers start, then kill within 60 ms.
    const std::size_t more = rng() % 6;
    wait_until([&] { return worker_log(fake).starts.size() >= before.starts.size() + more; }, std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60'000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);

    // What the feeder reported before it died.
    const auto feeder = lines_of(data / "feeder.log");
    for (; feeder_lines_seen < feeder.size(); ++feeder_lines_seen) {
      std::istringstream words(feeder[feeder_lines_seen]);
      std::string what, id, how;
      words >> what >> id >> how;
      if (what == "queued") reported.insert(id);
      if (what == "cancelled" && how == "queued") ended_ever.insert(id);
    }

    ASSERT_FALSE(std::filesystem::exists(data / "node" / "jobs.json.bad"));
    if (!std::filesystem::exists(jobs_file(data))) {
      ASSERT_TRUE(reported.empty());
      continue;
    }
    auto jobs = read_job_list(jobs_file(data));
    ASSERT_TRUE(jobs) << error_chain_text(jobs.error());
    std::map<std::string, std::string> state;
    for (const auto& j : *jobs) {
      ASSERT_TRUE(state.emplace(j.id, std::string(j.state.text())).second) << "twice: " << j.id;
      if (!j.active()) ended_ever.insert(j.id);
    }
    // A job that ended is pruned from the list once a hundred newer ones have ended, which can
    // happen within one run: gone from the list, its end is in the event log.
    const auto ended_in_log = ended_by_events(data / "node" / "events.jsonl");
    for (const auto& id : reported) {
      if (!state.count(id) && ended_in_log.count(id)) ended_ever.insert(id);
      EXPECT_TRUE(state.count(id) || ended_ever.count(id)) << "lost: " << id;
    }
    // No job that had ended before this run started in it, and none started twice in one run
    // (only a restart puts a job back).
    const WorkerLog after = worker_log(fake);
    std::set<std::string> started_now;
    for (std::size_t k = before.starts.size(); k < after.starts.size(); ++k) {
      const std::string& id = after.starts[k];
      EXPECT_FALSE(ended_before.count(id)) << "ended job started again: " << id;
      EXPECT_TRUE(started_now.insert(id).second) << "started twice in one run: " << id;
    }
  }
  const WorkerLog log = worker_log(fake);
  EXPECT_EQ(log.overlaps, 0u) << "two workers ran at once";
  EXPECT_GT(log.ends, 20u) << "the kills must land between jobs as well as inside them";
  // Enough jobs ended for the pruning to have run.
  EXPECT_GT(ended_ever.size(), 110u);
}

}  // namespace
}  // namespace tarvek::node::test
