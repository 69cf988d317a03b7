// The node's job loop in a process of its own, with a feeder thread that queues and cancels
// jobs as the ops do, for the crash test. Usage: node_crash_child DATA WORKERS RUN
// Every queueing and cancellation that returned is appended to DATA/feeder.log as
// "queued ID" or "cancelled ID queued|running".
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "src/node/job_loop.hpp"

using namespace tarvek;
using namespace tarvek::node;

namespace {

void append(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::filesystem::path data = argv[1];
  const std::string run = argv[3];
  auto context = std::make_shared<NodeContext>();
  context->config.data = data.string();
  context->config.site = "node-1";
  context->config.workers = std::string(argv[2]);
  context->config_path = data / "node.json";
  auto journal = station::open_journal(node_folder(data), {});
  if (!journal) {
    std::fprintf(stderr, "journal: %s\n", error_chain_text(journal.error()).c_str());
    return 3;
  }
  context->journal = std::make_shared<station::Journal>(std::move(*journal));
  JobRunner runner(context);

  NodeTiming timing;
  timing.idle_pass = std::chrono::milliseconds(10);
  timing.line_wait = std::chrono::milliseconds(20);
  timing.stop_grace = std::chrono::milliseconds(200);

  std::thread feeder([&] {
    std::mt19937 rng(static_cast<unsigned>(std::stoul(run)) * 7919u + 1u);
    std::vector<std::string> mine;
    const std::string log = (data / "feeder.log").string();
    for (int n = 0;; ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 25));
      if (!mine.empty() && rng() % 3 == 0) {
        const std::string id = mine[rng() % mine.size()];
        if (auto r = cancel_queued_job(runner, id)) append(log, "cancelled " + id + " " + (*r)["cancelled"].get<std::string>());
        continue;
      }
      const std::string id = "r" + run + "-" + std::to_string(n);
      Job job = new_job(id, "lights", "site-a", id);
      if (enqueue_job(runner, job, nullptr)) {
        append(log, "queued " + id);
        mine.push_back(id);
      }
    }
  });
  feeder.detach();
  run_job_loop(runner, timing);
}
