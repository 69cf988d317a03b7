// The job loop meeting the faults of a long unattended run: odd worker output, descriptors or
// disk running out, hand-restored files, no thread left. Whatever happens, every queued job is
// still queued or has run exactly once, a cancellation ends the job it names, and the loop
// never spins.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <map>

#include "src/worker/worker_internal.hpp"
#include "tests/node/loop_fixture.hpp"

namespace tarvek::node::test {
namespace {

using tarvek::test::read_file;
using tarvek::test::write_file;
using namespace std::chrono_literals;

const std::string OK = "out {\"result\":{\"n\":1}}\nexit 0\n";

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Every descriptor the process may open is taken until released (the limit is lowered first so
// that taking them all is quick).
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      const int fd = ::dup(0);
      if (fd < 0) break;
      held_.push_back(fd);
    }
  }
  ~DescriptorsExhausted() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

double loop_cpu_over_a_second(LoopNode& n) {
  const double before = n.loop_cpu_seconds();
  std::this_thread::sleep_for(1s);
  return n.loop_cpu_seconds() - before;
}

std::size_t starts_of(LoopNode& n, const std::string& id) {
  std::size_t count = 0;
  for (const auto& s : n.worker_log("start")) count += s["job"]["id"] == id ? 1 : 0;
  return count;
}

bool kept_copies(LoopNode& n) {
  for (const auto& e : std::filesystem::directory_iterator(n.data() / "node")) {
    if (e.path().filename().string().starts_with("jobs.json.bad")) return true;
  }
  return false;
}

void make_tmp_a_folder(LoopNode& n) { write_file(n.data() / "node" / "jobs.tmp" / "in-the-way", ""); }
void remove_tmp_folder(LoopNode& n) { std::filesystem::remove_all(n.data() / "node" / "jobs.tmp"); }

struct Case {
  std::string name;
  JobList jobs;
  std::map<std::string, std::string> scripts;
  std::function<void(LoopNode&)> before_start;
  // Injects the fault while the loop runs and checks what holds meanwhile; clears it before
  // it returns.
  std::function<void(LoopNode&)> fault;
  std::map<std::string, std::string> end_states;   // the first record of each id, at the end
  std::map<std::string, std::size_t> worker_starts;  // per job id
  std::string error_of_a;                           // a part of job "a"'s stored error
};

void run_case(const Case& c) {
  LoopNode n;
  n.timing.save_retry_first = 50ms;
  n.timing.save_retry_longest = 200ms;
  n.write_jobs(c.jobs);
  for (const auto& [id, text] : c.scripts) n.script(id, text);
  if (c.before_start) c.before_start(n);
  n.start();
  if (c.fault) c.fault(n);
  std::vector<std::string> ids;
  for (const auto& [id, state] : c.end_states) ids.push_back(id);
  if (!n.run_until_ended(ids)) {
    ADD_FAILURE() << "the jobs did not all end; jobs.json: "
                  << (std::filesystem::exists(n.jobs_path()) ? read_file(n.jobs_path()) : "missing");
    worker::fail_next_reader_threads(0);
    return;
  }
  worker::fail_next_reader_threads(0);

  for (const auto& [id, state] : c.end_states) EXPECT_EQ(n.state_of(id), state) << id;
  for (const auto& j : n.read_jobs()) EXPECT_FALSE(j.active()) << j.id << " is still " << j.state.text();
  for (const auto& [id, count] : c.worker_starts) EXPECT_EQ(starts_of(n, id), count) << id;
  EXPECT_TRUE(n.worker_log("overlap").empty());
  if (!c.error_of_a.empty()) {
    const Job a = n.job_of("a");
    ASSERT_TRUE(a.error);
    EXPECT_NE(a.error->find(c.error_of_a), std::string::npos) << *a.error;
    EXPECT_EQ(a.result, nullptr);
  }
  // The list reads back whole, and the loop rests once the queue is empty.
  EXPECT_TRUE(read_job_list(n.jobs_path()));
  EXPECT_FALSE(kept_copies(n));
  EXPECT_LT(loop_cpu_over_a_second(n), 0.25);
}

TEST(JobLoopFaults, NoJobIsLostRunTwiceOrCancelledInAnothersPlace) {
  const std::vector<Case> cases = {
      {"a result nested deeper than jobs.json can hold",
       {job("a"), job("b", "queued", "p2")},
       {{"a", "out {\"result\":" + nested_arrays(127) + "}\nexit 0\n"}, {"b", OK}},
       nullptr,
       nullptr,
       {{"a", "failed"}, {"b", "done"}},
       {{"a", 1}, {"b", 1}},
       "nests deeper than 126 levels"},

#ifndef __SANITIZE_ADDRESS__
      // Not under the sanitizers: their own checks (UBSan's type check among them) open a pipe
      // to probe memory, and with no descriptor left they report the objects they probe as bad.
      {"descriptors exhausted while a job is queued",
       {job("a")},
       {{"a", "sleep 600\n" + OK}, {"b", OK}},
       nullptr,
       [](LoopNode& n) {
         ASSERT_TRUE(wait_until([&] { return starts_of(n, "a") == 1; }));
         const std::string before = read_file(n.jobs_path());
         {
           DescriptorsExhausted out;
           auto r = enqueue_job(*n.runner, job("b", "queued", "p2"), nullptr);
           ASSERT_FALSE(r);
           EXPECT_FALSE(is_refusal(r.error()));
         }
         EXPECT_EQ(read_file(n.jobs_path()), before);
         EXPECT_FALSE(kept_copies(n));
         EXPECT_TRUE(enqueue_job(*n.runner, job("b", "queued", "p2"), nullptr));
       },
       {{"a", "done"}, {"b", "done"}},
       {{"a", 1}, {"b", 1}},
       ""},

#endif
      {"jobs.tmp a folder when a job should start",
       {job("a")},
       {{"a", OK}},
       make_tmp_a_folder,
       [](LoopNode& n) {
         EXPECT_LT(loop_cpu_over_a_second(n), 0.25);
         EXPECT_EQ(starts_of(n, "a"), 0u) << "started with its running mark unsaved";
         EXPECT_EQ(n.state_of("a"), "queued");
         EXPECT_EQ(n.heard->of_kind("jobs_save_failed").size(), 1u);
         remove_tmp_folder(n);
       },
       {{"a", "done"}},
       {{"a", 1}},
       ""},

      {"jobs.tmp a folder when a job's end is stored",
       {job("a"), job("b", "queued", "p2")},
       {{"a", "sleep 300\n" + OK}, {"b", OK}},
       nullptr,
       [](LoopNode& n) {
         ASSERT_TRUE(wait_until([&] { return starts_of(n, "a") == 1; }));
         make_tmp_a_folder(n);
         ASSERT_TRUE(wait_until([&] { return n.worker_log("end").size() == 1; }));
         EXPECT_LT(loop_cpu_over_a_second(n), 0.25);
         EXPECT_EQ(n.state_of("a"), "running");
         EXPECT_EQ(starts_of(n, "b"), 0u);
         EXPECT_EQ(n.heard->of_kind("jobs_save_failed").size(), 1u);
         remove_tmp_folder(n);
       },
       {{"a", "done"}, {"b", "done"}},
       {{"a", 1}, {"b", 1}},
       ""},

      {"a stale running record cancelled while another job runs",
       {job("y")},
       {{"y", "sleep 800\n" + OK}},
       nullptr,
       [](LoopNode& n) {
         ASSERT_TRUE(wait_until([&] { return n.runner->running_id() == "y"; }));
         {
           // Restored by hand: "x" reads as running, but the loop runs "y".
           std::lock_guard lock(n.runner->jobs_lock);
           JobList jobs = n.read_jobs();
           jobs.insert(jobs.begin(), job("x", "running", "p2"));
           n.write_jobs(jobs);
         }
         auto r = cancel_queued_job(*n.runner, "x");
         ASSERT_TRUE(r) << op_error_text(r.error());
         EXPECT_EQ(*r, (json::Json{{"job", "x"}, {"cancelled", "queued"}}));
         EXPECT_FALSE(n.runner->cancel.load());
       },
       {{"x", "cancelled"}, {"y", "done"}},
       {{"x", 0}, {"y", 1}},
       ""},

      {"an id given twice, the first one ended",
       {job("a", "done"), job("a"), job("b", "queued", "p2")},
       {{"a", OK}, {"b", OK}},
       nullptr,
       nullptr,
       {{"a", "done"}, {"b", "done"}},
       {{"a", 1}, {"b", 1}},
       ""},

      {"no thread for the worker's output",
       {job("a"), job("b", "queued", "p2")},
       // A worker left alive would hold the fake's lock, and the next one would report it.
       {{"a", "sleep 5000\n" + OK}, {"b", OK}},
       [](LoopNode&) { worker::fail_next_reader_threads(1); },
       nullptr,
       {{"a", "failed"}, {"b", "done"}},
       {{"b", 1}},
       "thread"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      run_case(c);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}


}  // namespace
}  // namespace tarvek::node::test
