// Worker processes: the child programs both roles run their heavy work in.
//
// A worker is started with its three standard streams piped and its process id recorded in a
// pid file; its standard output is read as JSON lines onto a queue and its standard error as
// text lines (echoed to the agent's standard error and kept as a short tail), each on a reader
// thread of its own. Closing a worker's standard input is the agreed request to end; a worker
// that does not end within its grace period is terminated. A pid file left by an agent that
// ended before collecting its worker lets the next start end that worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/blocking_queue.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "platform/process.hpp"
#include "tarvek-link/src/wire/mqtt.hpp"

namespace tarvek::worker {

// Every wait of this module, with the system's values.
struct WorkerTiming {
  // How often stop_worker looks whether the worker has ended within its grace.
  std::chrono::milliseconds stop_poll{100};
  // After SIGTERM, how long a worker has before SIGKILL.
  std::chrono::milliseconds kill_after{2000};
  // How long wait_worker waits for the standard-error reader to reach the end.
  std::chrono::milliseconds stderr_drain{2000};
  // How long a message may wait for room in a worker's standard input (input_queue.hpp) before
  // its write has failed. A worker that reads empties the pipe in well under a millisecond, so
  // only one that has stopped reading meets the bound; short enough that a command it never
  // takes is answered long before a forwarded stop is overdue (10 s), long enough that a
  // worker stalled for a moment is not cut off for good.
  std::chrono::milliseconds input_write{5000};
};

// The longest standard-output line that is read (a line is forwarded to the hub whole, so it
// cannot exceed one MQTT packet); a longer one is dropped whole.
inline constexpr std::size_t STDOUT_LINE_LIMIT = link::mqtt::MQTT_PACKET_LIMIT;
// Standard-error lines are cut to this.
inline constexpr std::size_t STDERR_LINE_LIMIT = 64 * 1024;
// Standard-error lines kept for the exit report.
inline constexpr std::size_t STDERR_TAIL_LINES = 20;

// The most recent standard-error lines of a worker, shared by its reader and its handle.
class StderrTail {
 public:
  void push(std::string line);
  std::vector<std::string> lines() const;
  // The newest line that is not blank once trimmed, as it was read; empty when none.
  std::string last_nonblank() const;

 private:
  mutable std::mutex m_;
  std::deque<std::string> lines_;
};

struct StderrDone {};

// The standard-output lines of one read, handed from the reading thread in one piece.
struct OutputLines {
  std::string bytes;               // the lines back to back, without their LF
  std::vector<std::size_t> ends;   // where each line ends in `bytes`
};

// A worker's standard output as JSON values, one per line that reads as JSON, in line order;
// lines that do not (UTF-8 included) are skipped. The lines are parsed here, on the thread that
// takes them: a value built on one thread and freed on another costs more than parsing it. The
// end comes once the reader has reached the end of the output and every line was taken.
class OutputValues {
 public:
  using Taken = std::variant<json::Json, async::Empty, async::Ended>;

  OutputValues() = default;
  explicit OutputValues(async::BlockingQueue<OutputLines>::Receiver lines) : lines_(std::move(lines)) {}

  // Without waiting.
  Taken try_take() {
    return next([&] { return lines_.try_take(); });
  }
  // Waits until a value or the end; never returns Empty.
  Taken take() {
    return next([&] { return lines_.take(); });
  }
  template <class Rep, class Period>
  Taken take_for(std::chrono::duration<Rep, Period> limit) {
    return take_until(std::chrono::steady_clock::now() + limit);
  }
  template <class Clock, class Dur>
  Taken take_until(std::chrono::time_point<Clock, Dur> deadline) {
    return next([&] { return lines_.take_until(deadline); });
  }
  // The value only (nothing yet and the end both give none).
  std::optional<json::Json> try_value() {
    auto t = try_take();
    if (auto* v = std::get_if<json::Json>(&t)) return std::move(*v);
    return std::nullopt;
  }
  // Senders also pulse `w` (for a thread that waits on several queues).
  void notify_also(std::shared_ptr<async::Wakeup> w) { lines_.notify_also(std::move(w)); }

 private:
  // The next value of the lines in hand, else of the lines `take_lines` brings.
  template <class TakeLines>
  Taken next(TakeLines take_lines) {
    for (;;) {
      if (auto v = next_in_hand()) return std::move(*v);
      auto t = take_lines();
      if (auto* lines = std::get_if<OutputLines>(&t)) {
        in_hand_ = std::move(*lines);
        next_line_ = 0;
        continue;
      }
      if (std::holds_alternative<async::Ended>(t)) return async::Ended{};
      return async::Empty{};
    }
  }
  std::optional<json::Json> next_in_hand();

  async::BlockingQueue<OutputLines>::Receiver lines_;
  OutputLines in_hand_;
  std::size_t next_line_ = 0;
};

class ReaderThreads;

// The handle of one started worker, owned by the caller. Dropped without wait_worker, its
// standard input and pipes are closed and its readers stopped; the worker itself is not
// terminated.
struct WorkerProcess {
  WorkerProcess();
  ~WorkerProcess();
  WorkerProcess(WorkerProcess&&) noexcept;
  WorkerProcess& operator=(WorkerProcess&&) noexcept;

  platform::Process process;
  // Write end of the worker's standard input; closing it asks the worker to end.
  platform::Pipe stdin;
  // One value per standard-output line that reads as JSON, in line order; ends when the
  // worker's standard output ends.
  OutputValues stdout_values;
  // One signal when the standard-error reader has reached the end.
  async::BlockingQueue<StderrDone>::Receiver stderr_done;
  std::filesystem::path pid_path;
  std::shared_ptr<StderrTail> stderr_tail;

  std::unique_ptr<ReaderThreads> readers;
};

struct WorkerExit {
  std::string status;  // "exit code: N", "terminated by signal N (NAME)", or the wait's error
  std::string error;   // the last standard-error line that is not blank, or empty
  bool success = false;
};

// The pid file of a running worker: {"pid":N,"program":"..."}, no line end.
struct PidFile {
  std::uint32_t pid = 0;
  std::string program;

  std::string to_text() const;
};

// Starts `program` with `args`; records its pid in `pid_path` (its folders created) before the
// program runs. A program that cannot run gives "start {program}" over the system error and
// leaves no pid file. A pid file that cannot be written gives that system error, and the child
// ends without having run, so no worker runs unrecorded.
Result<WorkerProcess> spawn_worker(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   bool below_normal, const std::filesystem::path& pid_path);
// The same with every start option given (a worker that must not outlive its spawning thread).
Result<WorkerProcess> spawn_worker(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const platform::SpawnOptions& options, const std::filesystem::path& pid_path);

// A worker whose reader threads cannot be started (the system has no thread left) is
// terminated and collected, its pid file removed, and the start fails with that error.

// Closes standard input, gives the worker `grace` to end by itself, then terminates it (and
// its process group). Does not collect it: wait_worker follows.
void stop_worker(WorkerProcess& worker, std::chrono::milliseconds grace, const WorkerTiming& timing = {});

// Waits without a limit for the worker to end, collects it, removes its pid file and reports
// how it ended. Never fails.
WorkerExit wait_worker(WorkerProcess worker, const WorkerTiming& timing = {});

// Ends the worker recorded in a pid file left by an earlier run. Returns the pid it signalled,
// or none (no file, a file that does not read, or no process with that pid running that
// program). A file that is not JSON is left in place; any other is removed.
std::optional<std::uint32_t> kill_stale_worker(const std::filesystem::path& pid_path);

// The program file of a worker: `name` with the platform's suffix, in `folder`, or beside the
// agent's own program without one.
Result<std::filesystem::path> worker_program_path(const std::optional<std::filesystem::path>& folder,
                                                  std::string_view name);

}  // namespace tarvek::worker
