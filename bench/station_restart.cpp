// How soon a crashed capture program is back: the time from SIGKILL of a running capture
// program (its run past the long-run mark, so the restart is immediate; a station without a
// mount, whose axes stop still reloads the configuration) to the next run's {"link"} line, with
// the supervisor loop running in-process against fake-capture; beside it, in the same run, the
// bare start of the same program with spawn_worker to its hello. Medians of 50.
// The last line is restart / (bare start + 150 ms, the pass and drain waits a restart may take).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "async/blocking_queue.hpp"
#include "common/json.hpp"
#include "common/stop.hpp"
#include "src/station/link_status.hpp"
#include "src/agent/outbound.hpp"
#include "src/station/station_loop.hpp"
#include "src/station/stop_axes.hpp"
#include "src/worker/worker.hpp"

namespace {

using namespace tarvek;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int ROUNDS = 50;

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

// Lines from a FIFO the fakes log their input into; blocks until one comes.
class LineReader {
 public:
  explicit LineReader(const fs::path& fifo) : fd_(::open(fifo.c_str(), O_RDWR)) {
    if (fd_ < 0) die("open fifo");
  }
  ~LineReader() { ::close(fd_); }
  std::string next() {
    for (;;) {
      auto lf = buf_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        return line;
      }
      char tmp[4096];
      ssize_t n = ::read(fd_, tmp, sizeof tmp);
      if (n <= 0) die("fifo read");
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  std::string next_link() {
    for (;;) {
      std::string line = next();
      if (line.rfind("{\"link\"", 0) == 0) return line;
    }
  }

 private:
  int fd_;
  std::string buf_;
};

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("tarvek-bench-restart-" + std::to_string(::getpid()));
  fs::create_directories(dir / "station");
  const fs::path fifo = dir / "input.fifo";
  if (::mkfifo(fifo.c_str(), 0600) != 0) die("mkfifo");
  LineReader lines(fifo);

  const fs::path config = dir / "station.json";
  std::ofstream(config) << R"({"devices": {}, "site": {"longitude_east": 8.5, "storage": ")" << dir.string()
                        << R"(", "centering_tolerance_px": 5, "calibration_nudge_degrees": 1, "recentre_fraction": 0.5}})";
  const fs::path script = dir / "script.txt";
  std::ofstream(script) << "stdin-log " << fifo.string() << "\n" << R"(out {"hello":{"journal":"agent"}})" << "\n";
  ::setenv("FAKE_CAPTURE_SCRIPT", script.c_str(), 1);

  // The bare start: spawn to hello.
  std::vector<double> bare;
  for (int i = 0; i < ROUNDS; ++i) {
    const auto t0 = Clock::now();
    auto w = worker::spawn_worker(FAKE_CAPTURE_EXE, {}, false, dir / "bare.pid");
    if (!w) die(error_chain_text(w.error()));
    auto first = w->stdout_values.take_for(std::chrono::seconds(10));
    if (!std::holds_alternative<json::Json>(first)) die("no hello");
    bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    worker::stop_worker(*w, std::chrono::milliseconds(2000));
    (void)worker::wait_worker(std::move(*w));
  }

  // The supervisor, restarting after each kill.
  station::SupervisorParams params;
  params.config_path = config;
  params.journal_dir = dir / "station";
  params.default_capture_program = FAKE_CAPTURE_EXE;
  params.stop_axes = station::make_stop_axes(config);
  station::SupervisorTiming timing;
  timing.long_run = std::chrono::milliseconds(50);
  auto [ctx, crx] = async::BlockingQueue<link::Command>::make();
  auto [otx, orx] = agent::OutboundQueue::make();
  station::LinkStatus link;
  StopFlag stop;
  std::thread loop([&, &crx = crx, &otx = otx] {
    (void)station::station_loop(params, crx, link, otx, stop, [](std::chrono::milliseconds) {}, timing);
  });

  std::vector<double> restart;
  (void)lines.next_link();
  for (int i = 0; i < ROUNDS; ++i) {
    std::this_thread::sleep_for(timing.long_run + std::chrono::milliseconds(20));
    std::ifstream pid_file(params.journal_dir / "worker.pid");
    std::string text((std::istreambuf_iterator<char>(pid_file)), std::istreambuf_iterator<char>());
    auto pid = json::parse_generic(text);
    if (!pid || !pid->contains("pid")) die("no worker.pid");
    const auto t0 = Clock::now();
    ::kill((*pid)["pid"].get<int>(), SIGKILL);
    (void)lines.next_link();
    restart.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // The events and states published meanwhile are dropped.
    while (orx.poll().kind == agent::OutboundReceiver::Poll::Kind::Item) {
    }
  }
  stop.request();
  loop.join();
  std::error_code ec;
  fs::remove_all(dir, ec);

  const double r = median_ms(restart);
  const double b = median_ms(bare);
  std::printf("capture program killed to next run's link line: median %.2f ms, max %.2f ms (%d runs)\n", r,
              *std::max_element(restart.begin(), restart.end()), ROUNDS);
  std::printf("bare start with spawn_worker to its hello: median %.2f ms, max %.2f ms (%d runs)\n", b,
              *std::max_element(bare.begin(), bare.end()), ROUNDS);
  std::printf("restart / (bare start + 150 ms): %.3f\n", r / (b + 150.0));
}
