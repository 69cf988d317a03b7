// Reading a worker's standard output: 1,000,000 JSON lines of 200 bytes from a child through
// the stdout reader and its queue to the values taken (parsed on the taking thread), against the
// same line splitting and parsing over the same bytes in memory; beside them the child's output
// parsed on the reading thread itself (no hand-off between threads). First the agent's memory growth while a child writes 1 GiB without a line end.
// The last line is the ratio queue / memory in lines per second.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "common/error.hpp"
#include "common/json.hpp"
#include "platform/process.hpp"
#include "src/worker/lines.hpp"
#include "src/worker/worker.hpp"

namespace {

using namespace tarvek;
using Clock = std::chrono::steady_clock;

constexpr std::size_t LINES = 1'000'000;

// A JSON line of exactly 200 bytes with its LF.
std::string make_line() {
  std::string head = R"({"event":{"kind":"frame_saved","t":1767225600.125,"detail":{"path":"D:/data/m31_L_0012.fits","exposure":120.5,"stars":[1,2,3,5,8],"note":")";
  std::string tail = "\"}}}";
  return head + std::string(199 - head.size() - tail.size(), 'n') + tail + "\n";
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long v = 0;
      in >> v;
      return v;
    }
  }
  return -1;
}

std::string write_script(const std::string& name, const std::string& text) {
  std::string path = "/tmp/tarvek-bench-" + std::to_string(::getpid()) + "-" + name;
  std::ofstream(path, std::ios::binary) << text;
  ::setenv("FAKE_CAPTURE_SCRIPT", path.c_str(), 1);
  return path;
}

worker::WorkerProcess spawn(const std::string& pid_name) {
  auto w = worker::spawn_worker(FAKE_CAPTURE_EXE, {}, false, "/tmp/tarvek-bench-" + std::to_string(::getpid()) + pid_name);
  if (!w) {
    std::fprintf(stderr, "%s\n", error_chain_text(w.error()).c_str());
    std::exit(1);
  }
  return std::move(*w);
}

}  // namespace

int main() {
  const std::string line = make_line();
  if (line.size() != 200) return 1;

  // A child writing 1 GiB without LF: what the agent holds must stay bounded by the line limit.
  std::string script = write_script("flood", "fill out 1073741824 x\nexit 0\n");
  long rss_before = rss_kib();
  long rss_peak = rss_before;
  auto t2 = Clock::now();
  auto flood = spawn("-flood.pid");
  for (;;) {
    auto t = flood.stdout_values.take_for(std::chrono::milliseconds(10));
    rss_peak = std::max(rss_peak, rss_kib());
    if (std::holds_alternative<async::Ended>(t)) break;
  }
  double flood_s = std::chrono::duration<double>(Clock::now() - t2).count();
  auto flood_exit = worker::wait_worker(std::move(flood));
  std::remove(script.c_str());

  // Through a child: from the start of the child to the end of its output on the queue.
  script = write_script("lines", "fill out " + std::to_string(LINES) + " " + line.substr(0, 199) + "\\n\nexit 0\n");
  auto t0 = Clock::now();
  auto w = spawn(".pid");
  std::size_t from_pipe = 0;
  for (;;) {
    auto t = w.stdout_values.take();
    if (std::holds_alternative<async::Ended>(t)) break;
    ++from_pipe;
  }
  double pipe_s = std::chrono::duration<double>(Clock::now() - t0).count();
  auto exit = worker::wait_worker(std::move(w));

  // The same child output read and parsed on the reading thread, values dropped there: what the
  // pipe and the reader cost without the hand-off to another thread.
  auto t3 = Clock::now();
  auto direct = platform::spawn_process(FAKE_CAPTURE_EXE, {});
  if (!direct) return 1;
  std::size_t from_pipe_direct = 0;
  {
    worker::LineSplitter split(worker::STDOUT_LINE_LIMIT, worker::LineSplitter::Overlong::Drop);
    char buf[8192];
    for (;;) {
      auto n = direct->stdout_pipe.read(buf, sizeof buf);
      if (!n || *n == 0) break;
      split.feed(std::string_view(buf, *n), [&](std::string_view l) {
        if (json::parse_generic(l)) ++from_pipe_direct;
      });
    }
  }
  double direct_s = std::chrono::duration<double>(Clock::now() - t3).count();
  (void)direct->process.wait();
  std::remove(script.c_str());

  // In memory: the same bytes, split in pieces of the reader's size and parsed.
  std::string all;
  all.reserve(LINES * line.size());
  for (std::size_t i = 0; i < LINES; ++i) all += line;
  std::size_t from_memory = 0;
  auto t1 = Clock::now();
  worker::LineSplitter split(worker::STDOUT_LINE_LIMIT, worker::LineSplitter::Overlong::Drop);
  auto on_line = [&](std::string_view l) {
    if (auto v = json::parse_generic(l)) ++from_memory;
  };
  for (std::size_t off = 0; off < all.size(); off += 8192) split.feed(std::string_view(all).substr(off, 8192), on_line);
  split.finish(on_line);
  double mem_s = std::chrono::duration<double>(Clock::now() - t1).count();
  all.clear();
  all.shrink_to_fit();

  if (from_pipe != LINES || from_memory != LINES || !exit.success) {
    std::fprintf(stderr, "lost lines: pipe %zu, memory %zu, child %s\n", from_pipe, from_memory, exit.status.c_str());
    return 1;
  }
  double pipe_rate = LINES / pipe_s, mem_rate = LINES / mem_s;

  std::printf("1 GiB without LF: agent RSS %ld KiB before, %ld KiB peak, growth %ld KiB (line limit %zu KiB), %.2f s, child %s\n",
              rss_before, rss_peak, rss_peak - rss_before, worker::STDOUT_LINE_LIMIT / 1024, flood_s,
              flood_exit.status.c_str());
  std::printf("%zu lines of 200 bytes: through a child, parsed and dropped on the reading thread %.0f lines/s (%.2f s)\n",
              from_pipe_direct, LINES / direct_s, direct_s);
  std::printf("%zu lines of 200 bytes: through a child %.0f lines/s (%.2f s), from memory %.0f lines/s (%.2f s)\n", LINES,
              pipe_rate, pipe_s, mem_rate, mem_s);
  std::printf("ratio child/memory: %.3f\n", pipe_rate / mem_rate);
  return 0;
}
