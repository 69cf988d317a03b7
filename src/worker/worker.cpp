#include "src/worker/worker.hpp"
#include "src/worker/worker_internal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "async/spawn.hpp"
#include "common/text.hpp"
#include "platform/console.hpp"
#include "platform/file_handle.hpp"
#include "platform/fs.hpp"
#include "src/worker/lines.hpp"

namespace tarvek::worker {

namespace {

constexpr std::size_t READ_BUFFER = 8 * 1024;
// A pid file is a few dozen bytes; anything far larger is not one of ours.
constexpr std::size_t PID_FILE_LIMIT = 64 * 1024;

bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// Reads the pipe in pieces of READ_BUFFER into `split` until its end, a read error or the
// cancel descriptor becoming readable, calling after_feed() once the lines of each piece are
// out. True when the end of the pipe was reached normally (then the last partial line counts).
template <class OnLine, class AfterFeed>
bool pump(platform::Pipe& pipe, int cancel_fd, LineSplitter& split, OnLine&& on_line, AfterFeed&& after_feed,
          const bool& stop) {
  // Non-blocking here, so that waiting happens in poll, where a cancel is seen too.
  ::fcntl(pipe.fd(), F_SETFL, ::fcntl(pipe.fd(), F_GETFL) | O_NONBLOCK);
  char buf[READ_BUFFER];
  for (;;) {
    ssize_t n = ::read(pipe.fd(), buf, sizeof buf);
    if (n > 0) {
      split.feed(std::string_view(buf, static_cast<std::size_t>(n)), on_line);
      after_feed();
      if (stop) return false;
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return true;
    pollfd fds[2] = {{pipe.fd(), POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    int r = ::poll(fds, cancel_fd >= 0 ? 2 : 1, -1);
    if (r < 0 && errno != EINTR) return true;
    if (cancel_fd >= 0 && (fds[1].revents & POLLIN)) return false;
  }
}

}  // namespace

// The two reader threads of one worker and the descriptor that stops them.
class ReaderThreads {
 public:
  ReaderThreads() : cancel_fd_(::eventfd(0, EFD_CLOEXEC)) {}
  ~ReaderThreads() {
    if (cancel_fd_ >= 0) {
      std::uint64_t one = 1;
      (void)!::write(cancel_fd_, &one, sizeof one);
    }
    for (auto* t : {&stdout_thread, &stderr_thread}) {
      if (t->joinable()) t->join();
    }
    if (cancel_fd_ >= 0) ::close(cancel_fd_);
  }
  ReaderThreads(const ReaderThreads&) = delete;
  ReaderThreads& operator=(const ReaderThreads&) = delete;

  int cancel_fd() const { return cancel_fd_; }
  std::thread stdout_thread;
  std::thread stderr_thread;

 private:
  int cancel_fd_;
};

// ---------------------------------------------------------------- StderrTail

void StderrTail::push(std::string line) {
  std::lock_guard lock(m_);
  if (lines_.size() == STDERR_TAIL_LINES) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::vector<std::string> StderrTail::lines() const {
  std::lock_guard lock(m_);
  return {lines_.begin(), lines_.end()};
}

std::string StderrTail::last_nonblank() const {
  std::lock_guard lock(m_);
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    if (!is_blank(*it)) return *it;
  }
  return {};
}

// ---------------------------------------------------------------- WorkerProcess

WorkerProcess::WorkerProcess() = default;
WorkerProcess::~WorkerProcess() {
  // Closing standard input first lets a reader blocked on a worker that is ending see its end.
  stdin.close();
  readers.reset();
}
WorkerProcess::WorkerProcess(WorkerProcess&&) noexcept = default;
WorkerProcess& WorkerProcess::operator=(WorkerProcess&&) noexcept = default;

std::string PidFile::to_text() const {
  json::OrderedJson v;
  v["pid"] = pid;
  v["program"] = program;
  return json::to_compact(v);
}

// ---------------------------------------------------------------- readers

void read_worker_stdout(platform::Pipe pipe, async::BlockingQueue<OutputLines>::Sender lines, int cancel_fd) {
  LineSplitter split(STDOUT_LINE_LIMIT, LineSplitter::Overlong::Drop);
  bool receiver_gone = false;
  // The lines of one read go onto the queue together, before the next read: one hand-off per
  // read rather than per line (waking the receiver for every line costs more than parsing it),
  // and no line waits for more output.
  OutputLines batch;
  auto on_line = [&](std::string_view line) {
    if (receiver_gone) return;
    batch.bytes.append(line);
    batch.ends.push_back(batch.bytes.size());
  };
  auto hand_off = [&] {
    if (batch.ends.empty()) return;
    if (!lines.send(std::move(batch))) receiver_gone = true;
    batch = OutputLines{};
  };
  if (pump(pipe, cancel_fd, split, on_line, hand_off, receiver_gone)) {
    split.finish(on_line);
    hand_off();
  }
  pipe.close();
  lines.reset();
}

std::optional<json::Json> OutputValues::next_in_hand() {
  while (next_line_ < in_hand_.ends.size()) {
    const std::size_t begin = next_line_ == 0 ? 0 : in_hand_.ends[next_line_ - 1];
    const std::size_t end = in_hand_.ends[next_line_++];
    // The reader refuses bytes that are not UTF-8, so such a line is skipped like any other
    // line that is not JSON.
    if (auto value = json::parse_generic(std::string_view(in_hand_.bytes).substr(begin, end - begin))) {
      return std::move(*value);
    }
  }
  return std::nullopt;
}

void read_worker_stderr(platform::Pipe pipe, std::shared_ptr<StderrTail> tail,
                        async::BlockingQueue<StderrDone>::Sender done, int cancel_fd) {
  LineSplitter split(STDERR_LINE_LIMIT, LineSplitter::Overlong::Cut);
  auto on_line = [&](std::string_view line) {
    std::string text = lossy_utf8(line);
    platform::write_stderr(text + "\n");
    tail->push(std::move(text));
  };
  const bool never = false;
  bool reached_end = pump(pipe, cancel_fd, split, on_line, [] {}, never);
  if (reached_end) split.finish(on_line);
  pipe.close();
  if (reached_end) done.send(StderrDone{});
  done.reset();
}

// ---------------------------------------------------------------- start, stop, wait

namespace {

Result<void> write_pid_file(const std::filesystem::path& path, const PidFile& record) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(platform::os_error(ec.value()));
  }
  TRY(auto file, platform::FileHandle::create_truncate(path));
  std::string text = record.to_text();
  std::string_view rest = text;
  while (!rest.empty()) {
    TRY(std::size_t n, file.write_some(rest.data(), rest.size()));
    if (n == 0) return fail(platform::os_error(EIO));
    rest.remove_prefix(n);
  }
  return {};
}

}  // namespace

namespace {

std::atomic<int> failing_reader_threads{0};

template <class F, class... A>
std::thread start_reader(F&& f, A&&... a) {
  for (int n = failing_reader_threads.load(); n > 0;) {
    if (failing_reader_threads.compare_exchange_weak(n, n - 1)) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
    }
  }
  return async::spawn_thread("agent", "worker reader",
                             [f = std::forward<F>(f), ... a = std::forward<A>(a)]() mutable {
                               f(std::move(a)...);
                             });
}

}  // namespace

void fail_next_reader_threads(int count) { failing_reader_threads.store(count); }

Result<WorkerProcess> spawn_worker(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   bool below_normal, const std::filesystem::path& pid_path) {
  platform::SpawnOptions options;
  options.below_normal = below_normal;
  return spawn_worker(program, args, options, pid_path);
}

Result<WorkerProcess> spawn_worker(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const platform::SpawnOptions& options, const std::filesystem::path& pid_path) {
  // The pid file is written before the program runs: a worker the next start cannot find would
  // run on beside the next one (two capture programs driving one mount). A pid file that cannot
  // be written ends the child before it has run.
  platform::SpawnOptions gated = options;
  bool recorded = false;
  gated.before_run = [&](std::uint32_t pid) -> Result<void> {
    TRY_VOID(write_pid_file(pid_path, PidFile{pid, path_text(program)}));
    recorded = true;
    return {};
  };
  auto started = platform::spawn_process(program, args, gated);
  if (!started) {
    std::error_code ec;
    if (recorded) std::filesystem::remove(pid_path, ec);
    return fail(std::move(started.error()));
  }
  platform::SpawnedProcess sp = std::move(*started);

  WorkerProcess w;
  w.pid_path = pid_path;
  w.stderr_tail = std::make_shared<StderrTail>();
  w.readers = std::make_unique<ReaderThreads>();
  auto [values_tx, values_rx] = async::BlockingQueue<OutputLines>::make();
  auto [done_tx, done_rx] = async::BlockingQueue<StderrDone>::make();
  w.stdout_values = OutputValues(std::move(values_rx));
  w.stderr_done = std::move(done_rx);
  int cancel = w.readers->cancel_fd();
  w.process = std::move(sp.process);
  w.stdin = std::move(sp.stdin_pipe);
  try {
    w.readers->stdout_thread = start_reader(read_worker_stdout, std::move(sp.stdout_pipe), std::move(values_tx), cancel);
    w.readers->stderr_thread =
        start_reader(read_worker_stderr, std::move(sp.stderr_pipe), w.stderr_tail, std::move(done_tx), cancel);
  } catch (const std::system_error& e) {
    // Nobody would read its output or collect it: it goes now, with what it started.
    w.stdin.close();
    w.process.terminate(WorkerTiming{}.kill_after);
    (void)w.process.wait();
    std::error_code ec;
    std::filesystem::remove(pid_path, ec);
    return fail(std::string("start the worker's reader threads: ") + e.what());
  }
  return w;
}

void stop_worker(WorkerProcess& worker, std::chrono::milliseconds grace, const WorkerTiming& timing) {
  worker.stdin.close();
  auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    auto state = worker.process.try_wait();
    if (!state || state->has_value()) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Wakes at the worker's end rather than at the next tick.
    auto step = std::min(timing.stop_poll, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    if (!worker.process.wait_for(step)) break;
  }
  worker.process.terminate(timing.kill_after);
}

WorkerExit wait_worker(WorkerProcess worker, const WorkerTiming& timing) {
  WorkerExit out;
  auto status = worker.process.wait();
  if (status) {
    out.status = status->text();
    out.success = status->success();
  } else {
    out.status = error_chain_text(status.error());
  }
  if (worker.stderr_done) (void)worker.stderr_done.take_for(timing.stderr_drain);
  std::error_code ec;
  std::filesystem::remove(worker.pid_path, ec);
  if (worker.stderr_tail) out.error = worker.stderr_tail->last_nonblank();
  return out;
}

// ---------------------------------------------------------------- stale workers

std::optional<std::uint32_t> kill_stale_worker(const std::filesystem::path& pid_path) {
  auto file = platform::FileHandle::open_read(pid_path);
  if (!file) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    auto n = file->read(buf, sizeof buf);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    text.append(buf, *n);
    if (text.size() > PID_FILE_LIMIT) return std::nullopt;
  }
  file->close();
  auto value = json::parse_generic(text);
  if (!value) return std::nullopt;
  // The file goes once its process is dealt with, not before: an agent that dies while it ends
  // the process leaves the file for the next start to finish the job.
  auto ended = [&]() -> std::optional<std::uint32_t> {
    if (!value->is_object()) return std::nullopt;
    auto pid_it = value->find("pid");
    auto program_it = value->find("program");
    if (pid_it == value->end() || program_it == value->end()) return std::nullopt;
    auto pid = json::as_non_negative_integer(*pid_it);
    if (!pid || *pid > 0xFFFF'FFFFull || !program_it->is_string()) return std::nullopt;
    std::string name = std::filesystem::path(program_it->get<std::string>()).filename().native();
    if (name.empty()) return std::nullopt;
    auto id = static_cast<std::uint32_t>(*pid);
    if (!platform::kill_process_running(id, name)) return std::nullopt;
    return id;
  }();
  std::error_code ec;
  std::filesystem::remove(pid_path, ec);
  return ended;
}

Result<std::filesystem::path> worker_program_path(const std::optional<std::filesystem::path>& folder,
                                                  std::string_view name) {
  std::string file = std::string(name) + std::string(platform::EXECUTABLE_SUFFIX);
  if (folder) return *folder / file;
  TRY(auto self, platform::current_executable());
  return self.replace_filename(file);
}

}  // namespace tarvek::worker
