// The node's command path under a burst: 1,000 "stack.list" commands handed to dispatch back to
// back on a node with 100 jobs, each on its own thread, until every reply is on the Outbound
// queue; against begin_command + finish_command pairs on the same disk, which is what every
// command must at least pay (two ledger records, each flushed). Also the median latency of one
// command from dispatch to its reply on the queue.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "src/node/node_dispatch.hpp"
#include "src/node/node_publish.hpp"
#include "src/node/jobs.hpp"
#include "src/node/node_context.hpp"
#include "tarvek-station/src/station/journal/journal.hpp"

namespace {

using namespace tarvek;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// CPU time of the whole process so far (every thread, user and system).
double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

[[noreturn]] void die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), error_chain_text(e).c_str());
  std::exit(1);
}

std::string uuid_like(std::uint32_t round, int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", round, i);
  return buf;
}

struct Node {
  agent::NodeHandle handle;
  agent::OutboundReceiver receiver;

  explicit Node(const std::filesystem::path& data) {
    auto [sender, rx] = agent::OutboundQueue::make();
    receiver = std::move(rx);
    auto context = std::make_shared<node::NodeContext>();
    context->config.site = "node-1";
    context->config.role = "node";
    context->config.data = data.string();
    auto journal = station::open_journal(node::node_folder(data), agent::forward_event(sender));
    if (!journal) die("open_journal", journal.error());
    context->journal = std::make_shared<station::Journal>(std::move(*journal));
    handle.runner = std::make_shared<node::JobRunner>(context);
    handle.context = std::move(context);
    handle.outbound = std::move(sender);
  }

  // Takes what is queued; returns the number of replies among it.
  std::size_t drain_replies() {
    std::size_t n = 0;
    for (;;) {
      auto p = receiver.poll();
      if (p.kind != agent::OutboundReceiver::Poll::Kind::Item) return n;
      if (std::holds_alternative<agent::Outbound::Reply>(p.item->message)) ++n;
    }
  }
  void wait_replies(std::size_t want) {
    std::size_t got = 0;
    while (got < want) {
      got += drain_replies();
      if (got < want) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
};

}  // namespace

int main() {
  const auto root = std::filesystem::temp_directory_path() / ("tarvek-bench-node-" + std::to_string(std::random_device{}()));
  std::filesystem::remove_all(root);
  const int burst = 1000;
  const int jobs = 100;

  // ---- the node
  Node node(root / "data");
  node::JobList list;
  for (int i = 0; i < jobs; ++i) {
    node::Job j = node::new_job(uuid_like(0xffffffff, i), i % 2 ? "lights" : "masters", "site-" + std::to_string(i % 7),
                                "project-" + std::to_string(i));
    if (i < jobs - 10) {
      j.state = node::JobState::Done;
      j.ended = j.queued + 60;
      j.result = json::Json{{"stacks", json::Json::array({{{"filter", "Ha"}, {"frames", 40}}})}};
    }
    list.push_back(std::move(j));
  }
  if (auto saved = node::save_jobs(node::jobs_file(root / "data"), list); !saved) die("save_jobs", saved.error());
  const std::size_t jobs_bytes = std::filesystem::file_size(node::jobs_file(root / "data"));

  // Warm-up: the file system, the page cache, the thread start-up.
  for (int i = 0; i < 20; ++i) agent::dispatch_command(node.handle, link::Command{uuid_like(1, i), "stack.list", nullptr, "c"});
  node.wait_replies(20);

  const double cpu0 = process_cpu_seconds();
  auto t0 = Clock::now();
  for (int i = 0; i < burst; ++i) {
    agent::dispatch_command(node.handle, link::Command{uuid_like(2, i), "stack.list", nullptr, "bench-client"});
  }
  const double dispatched_s = seconds_since(t0);
  node.wait_replies(burst);
  const double burst_s = seconds_since(t0);
  const double burst_cpu_ms = (process_cpu_seconds() - cpu0) * 1e3 / burst;
  const double commands_rate = burst / burst_s;

  // ---- one command at a time
  std::vector<double> latencies;
  for (int i = 0; i < 200; ++i) {
    auto t = Clock::now();
    agent::dispatch_command(node.handle, link::Command{uuid_like(3, i), "stack.list", nullptr, "c"});
    node.wait_replies(1);
    latencies.push_back(seconds_since(t));
  }
  std::sort(latencies.begin(), latencies.end());
  const double median_ms = latencies[latencies.size() / 2] * 1e3;

  // ---- ledger pairs on the same disk
  auto ledger = station::open_journal(root / "pairs", {});
  if (!ledger) die("open_journal", ledger.error());
  link::Reply reply;
  reply.status = link::Status::Done;
  reply.result = json::Json{{"jobs", json::Json::array()}};
  t0 = Clock::now();
  for (int i = 0; i < burst; ++i) {
    link::Command c{uuid_like(4, i), "stack.list", nullptr, "c"};
    auto begun = station::begin_command(*ledger, c);
    if (!begun) die("begin_command", begun.error());
    reply.id = c.id;
    if (auto done = station::finish_command(*ledger, reply); !done) die("finish_command", done.error());
  }
  const double pairs_rate = burst / seconds_since(t0);

  std::printf("node with %d jobs (jobs.json %zu bytes), data on %s\n", jobs, jobs_bytes, root.c_str());
  std::printf("burst of %d stack.list commands: %.3f s, %.0f commands/s\n", burst, burst_s, commands_rate);
  std::printf("  the last dispatch returned after %.3f s; CPU per command %.3f ms\n", dispatched_s, burst_cpu_ms);
  std::printf("begin_command + finish_command pairs: %.0f pairs/s\n", pairs_rate);
  std::printf("one command, dispatch to reply, median of %zu: %.3f ms\n", latencies.size(), median_ms);
  if (!std::getenv("KEEP")) std::filesystem::remove_all(root);
  std::printf("commands per second / ledger pairs per second: %.2f\n", commands_rate / pairs_rate);
  return 0;
}
