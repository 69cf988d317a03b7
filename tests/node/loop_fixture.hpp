// The job loop on its own thread with the fake stack worker, scripted per job.
#pragma once

#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <thread>

#include "src/node/job_loop_internal.hpp"
#include "tests/node/node_fixture.hpp"

namespace tarvek::node::test {

inline NodeTiming fast_timing() {
  NodeTiming t;
  t.idle_pass = std::chrono::milliseconds(20);
  t.line_wait = std::chrono::milliseconds(100);
  t.disk_retry = std::chrono::milliseconds(50);
  t.gap_check_interval = std::chrono::seconds(3600);
  t.stop_grace = std::chrono::milliseconds(2000);
  return t;
}

// The shared poll, under the name these tests use.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = tarvek::test::POLL_LIMIT) {
  return tarvek::test::eventually(done, limit);
}

struct LoopNode : NodeFixture {
  NodeTiming timing = fast_timing();
  StopFlag stop;
  std::thread loop;
  std::filesystem::path fake_dir = dir / "fake";

  LoopNode() {
    context->config.workers = FAKE_NODE_WORKERS;
    std::filesystem::create_directories(fake_dir);
    ::setenv("FAKE_NODE_DIR", fake_dir.c_str(), 1);
    // The jobs.json folder exists, as after the node's journal opened.
  }
  ~LoopNode() { finish(); }

  // The script of the job with this id ("default" for every other one).
  void script(const std::string& id, const std::string& text) { tarvek::test::write_file(fake_dir / (id + ".script"), text); }

  void start() {
    loop = std::thread([this] { run_job_loop(*runner, timing, stop); });
  }
  void finish() {
    stop.request();
    // A test that failed half-way must not wait for a worker that sleeps for minutes.
    runner->cancel = true;
    if (loop.joinable()) loop.join();
  }
  // CPU time the loop's thread has used.
  double loop_cpu_seconds() {
    clockid_t id;
    if (pthread_getcpuclockid(loop.native_handle(), &id) != 0) return -1;
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }

  // The state of a job in jobs.json, "" while it is not there.
  std::string state_of(const std::string& id) {
    for (const auto& j : load_jobs(data())) {
      if (j.id == id) return std::string(j.state.text());
    }
    return "";
  }
  bool ended(const std::string& id) {
    const std::string s = state_of(id);
    return s == "done" || s == "failed" || s == "cancelled";
  }
  Job job_of(const std::string& id) {
    for (const auto& j : load_jobs(data())) {
      if (j.id == id) return j;
    }
    throw std::runtime_error("no job " + id);
  }
  bool run_until_ended(const std::vector<std::string>& ids) {
    if (!loop.joinable()) start();
    return wait_until([&] {
      for (const auto& id : ids) {
        if (!ended(id)) return false;
      }
      return runner->running_id() == std::nullopt;
    });
  }

  // The fake worker's log.
  std::vector<json::Json> worker_log(const std::string& event = "") {
    std::vector<json::Json> out;
    if (!std::filesystem::exists(fake_dir / "log.jsonl")) return out;
    std::string text = tarvek::test::read_file(fake_dir / "log.jsonl");
    std::size_t start = 0;
    while (start < text.size()) {
      auto lf = text.find('\n', start);
      auto v = json::parse_generic(text.substr(start, lf - start));
      if (v && (event.empty() || (*v)["event"] == event)) out.push_back(*v);
      start = lf + 1;
    }
    return out;
  }
  // The events of one job, without the journal's own.
  std::vector<link::Event> events_of(const std::string& id) {
    std::lock_guard lock(heard->mu);
    std::vector<link::Event> out;
    for (const auto& e : heard->events) {
      if (e.id == id) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> kinds_of(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : events_of(id)) out.push_back(e.kind);
    return out;
  }
  json::Json end_detail(const std::string& id) {
    for (const auto& e : events_of(id)) {
      if (e.kind == "stack_done" || e.kind == "stack_failed") return e.detail;
    }
    return nullptr;
  }
};

}  // namespace tarvek::node::test
