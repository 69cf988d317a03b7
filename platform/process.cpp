#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "common/text.hpp"
#include "platform/fs.hpp"

extern char** environ;

namespace tarvek::platform {

namespace {

// Children whose handle was dropped before they were collected; reaped when they end, at the
// next start of a child, so none stays a zombie for long.
std::mutex g_abandoned_mutex;
std::vector<pid_t> g_abandoned;

// Asks for each listed pid by itself, not for any child, so a child that a live Process still owns
// is never collected here.
void reap_abandoned() {
  std::lock_guard lock(g_abandoned_mutex);
  std::erase_if(g_abandoned, [](pid_t pid) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    // A result of 0 means still running and keeps the entry; ECHILD means there is nothing left to
    // collect, so the entry goes too.
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

// Straight system calls: glibc 2.36's <sys/pidfd.h> declares these without C linkage.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u)); }

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Resetting to -1 makes a second call harmless, which lets close_all in spawn_process run after
// some ends are already closed.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A close-on-exec pipe whose two ends are both above the standard descriptors, so that placing
// them on 0-2 in the child can never overwrite one another.
Result<void> make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error(errno));
  for (int i = 0; i < 2; ++i) {
    // If pipe2 returns 0 and 5 because standard input was closed, end 0 is duplicated to a free
    // number from 3 up and the original is closed; 5 stays as it is.
    if (fds[i] < 3) {
      int high = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
      if (high < 0) {
        // Saved first, since the closes below may change errno.
        int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return fail(os_error(err));
      }
      ::close(fds[i]);
      fds[i] = high;
    }
  }
  return {};
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  // The regular-file test matters because X_OK also succeeds on a directory that can be searched.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program named by `name` on PATH, or the error of the lookup.
Result<std::string> find_on_path(const std::string& name) {
  const char* path_var = std::getenv("PATH");
  std::string_view dirs = path_var && *path_var ? path_var : "/usr/local/bin:/usr/bin:/bin";
  // Once set to EACCES this is not reset by later directories, so a permission problem is reported
  // in preference to a plain "not found".
  int err = ENOENT;
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry stands for the working folder: "/a::/b" tries /a, then ".", then /b.
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    if (errno == EACCES) err = EACCES;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return fail(os_error(err));
}

// The child's side between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const char* path, char* const* argv, const SpawnOptions& options, pid_t parent,
                             int in_fd, int out_fd, int err_fd, int report_fd, int gate_fd, int gate_write_fd) {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // Ignored signals stay ignored across exec, so without this the program would inherit the
  // SIGPIPE setting made by ignore_sigpipe_once.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  ::setpgid(0, 0);
  if (options.die_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that ends after prctl. A parent already gone shows as
    // a changed parent pid, and the child leaves by itself.
    if (::getppid() != parent) ::_exit(127);
  }
  if (options.below_normal) {
    errno = 0;
    (void)::nice(10);
  }
  // Holds the first failure; the later steps are skipped once it is set, and it is what goes into
  // the report pipe.
  int err = 0;
  // The sources are all 3 or higher, so each dup2 makes a real copy, and copies do not carry the
  // close-on-exec flag. That is why 0-2 survive the exec.
  if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) err = errno;
  // Descriptors are marked, not closed, because the gate and report pipes are still needed before
  // the exec.
  if (err == 0 && ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
    // Older kernels: mark every descriptor the limit allows.
    struct rlimit rl;
    long top = (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) ? static_cast<long>(rl.rlim_cur)
                                                                                       : 65536;
    for (long fd = 3; fd < top && fd < 1 << 20; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  // The child inherited its own copy of the gate's write end. Left open, it would keep the read
  // below from ever seeing the end of the pipe.
  if (err == 0 && gate_fd >= 0) {
    // The agent's go-ahead; the end of the pipe instead means it declined or died.
    ::close(gate_write_fd);
    char go = 0;
    ssize_t r;
    do {
      r = ::read(gate_fd, &go, 1);
    } while (r < 0 && errno == EINTR);
    if (r != 1) ::_exit(127);
  }
  if (err == 0) {
    // The mask filled before the fork would pass through exec, so it is emptied here, after the
    // handlers were reset; a signal that arrived meanwhile now takes its default action.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv, environ);
    // execve returns only on failure. On success the close-on-exec report descriptor closes with
    // nothing written.
    err = errno;
  }
  ssize_t w;
  do {
    w = ::write(report_fd, &err, sizeof err);
  } while (w < 0 && errno == EINTR);
  ::_exit(127);
}

ExitStatus status_from_wait(int st) {
  ExitStatus s;
  if (WIFSIGNALED(st)) {
    s.signalled = true;
    s.signal = WTERMSIG(st);
  } else {
    s.code = WEXITSTATUS(st);
  }
  return s;
}

}  // namespace

std::string ExitStatus::text() const {
  if (!signalled) return "exit code: " + std::to_string(code);
  std::string name;
  // The abbreviation comes without its prefix: signal 9 gives "KILL" and so "SIGKILL". A number
  // without a name gives null and prints as "unknown".
  if (const char* abbrev = ::sigabbrev_np(signal)) name = std::string("SIG") + abbrev;
  else name = "unknown";
  return "terminated by signal " + std::to_string(signal) + " (" + name + ")";
}

// ---------------------------------------------------------------- Pipe

Pipe& Pipe::operator=(Pipe&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Pipe::close() { close_fd(fd_); }

Result<void> Pipe::write_all(std::string_view bytes) {
  if (fd_ < 0) return fail(os_error(EBADF));
  while (!bytes.empty()) {
    ssize_t w = ::write(fd_, bytes.data(), bytes.size());
    if (w >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(w));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(os_error(errno));
    // A non-blocking end that is full: wait for room.
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return fail(os_error(errno));
  }
  return {};
}

Result<std::size_t> Pipe::write_some(std::string_view bytes) {
  if (fd_ < 0) return fail(os_error(EBADF));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (w >= 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) break;
    return fail(os_error(errno));
  }
  return done;
}

// Pass n above 0, otherwise a result of 0 cannot be told from the end of the pipe.
Result<std::size_t> Pipe::read(char* buf, std::size_t n) {
  if (fd_ < 0) return fail(os_error(EBADF));
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return fail(os_error(errno));
  }
}

// ---------------------------------------------------------------- Process

struct SpawnAccess {
  static Process make(pid_t pid, int pidfd) {
    Process p;
    p.pid_ = pid;
    p.pidfd_ = pidfd;
    return p;
  }
};

// Dropping a handle does not stop the child. One that has ended is collected on the spot; one
// still running is handed to the abandoned list, so the destructor never blocks.
Process::~Process() {
  if (pid_ > 0 && !collected_) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == 0) {
      std::lock_guard lock(g_abandoned_mutex);
      g_abandoned.push_back(pid_);
    }
  }
  close_fd(pidfd_);
}

Process::Process(Process&& o) noexcept
    : pid_(o.pid_), pidfd_(o.pidfd_), collected_(o.collected_), status_(o.status_) {
  // With pid -1 the moved-from object's destructor leaves the child alone.
  o.pid_ = -1;
  o.pidfd_ = -1;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // Moves the child held so far into a temporary, whose destructor at the end of this block
    // collects or abandons it like any dropped handle.
    Process gone(std::move(*this));
    pid_ = o.pid_;
    pidfd_ = o.pidfd_;
    collected_ = o.collected_;
    status_ = o.status_;
    o.pid_ = -1;
    o.pidfd_ = -1;
  }
  return *this;
}

Result<std::optional<ExitStatus>> Process::try_wait() {
  // Also answers after wait has collected the child, when asking the kernel would fail.
  if (status_) return status_;
  if (pid_ <= 0) return fail(os_error(ECHILD));
  siginfo_t si;
  // With WNOHANG, waitid also returns 0 when nothing has ended; the zeroed si_pid is what tells
  // the two cases apart.
  std::memset(&si, 0, sizeof si);
  // WNOWAIT leaves the child uncollected, so its id (and its group's) stays ours.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return fail(os_error(errno));
  }
  if (si.si_pid == 0) return std::optional<ExitStatus>{};
  ExitStatus s;
  if (si.si_code == CLD_EXITED) {
    s.code = si.si_status;
  } else {
    s.signalled = true;
    s.signal = si.si_status;
  }
  status_ = s;
  return status_;
}

Result<bool> Process::wait_for(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Checked before the deadline, so a limit of 0 still asks once, and a child that ended just in
    // time counts as ended.
    auto st = try_wait();
    if (!st) return fail(st.error());
    if (st->has_value()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Rounded up: 0.4 ms left becomes 1 ms, where rounding down would give a timeout of 0 and spin
    // until the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      int timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
      if (::poll(&p, 1, timeout) < 0 && errno != EINTR) return fail(os_error(errno));
    } else {
      // Without a pidfd there is nothing to poll, so the state is looked at again every 10 ms at
      // most.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
    }
  }
}

Result<ExitStatus> Process::wait() {
  // Both tests are needed: try_wait fills status_ without collecting, and then waitpid below must
  // still run.
  if (collected_ && status_) return *status_;
  if (pid_ <= 0) return fail(os_error(ECHILD));
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    int err = errno;
    // Whatever collected it, the id is no longer ours to signal.
    collected_ = true;
    close_fd(pidfd_);
    return fail(os_error(err));
  }
  collected_ = true;
  close_fd(pidfd_);
  status_ = status_from_wait(st);
  return *status_;
}

Result<void> Process::signal_group(int sig) {
  if (pid_ <= 0 || collected_) return fail(os_error(ESRCH));
  if (::killpg(pid_, sig) != 0) return fail(os_error(errno));
  return {};
}

// wait_for leaves an ended leader uncollected, so its pid still names the group when SIGKILL is
// sent. The call can take up to twice kill_after, and the caller still has to call wait.
void Process::terminate(std::chrono::milliseconds kill_after) {
  if (pid_ <= 0 || collected_) return;
  (void)signal_group(SIGTERM);
  (void)wait_for(kill_after);
  (void)signal_group(SIGKILL);
  // SIGKILL cannot be refused, but it lands a moment later: return once it has.
  (void)wait_for(kill_after);
}

// ---------------------------------------------------------------- spawning

Result<SpawnedProcess> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                     const SpawnOptions& options) {
  ignore_sigpipe_once();
  reap_abandoned();
  auto start_error = [&](Error e) { return fail(std::move(e).context("start " + path_text(program))); };

  std::string path = program.native();
  if (options.search_path && path.find('/') == std::string::npos) {
    auto found = find_on_path(path);
    if (!found) return start_error(found.error());
    path = *found;
  }
  // Everything the child needs is built here: between fork and exec nothing may allocate.
  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(program.native());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1}, gate[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err, report, gate}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  for (int* p : {in, out, err, report}) {
    if (auto r = make_pipe(p); !r) {
      close_all();
      return start_error(r.error());
    }
  }
  if (options.before_run) {
    if (auto r = make_pipe(gate); !r) {
      close_all();
      return start_error(r.error());
    }
  }

  // No handler of the agent may run in the child before its dispositions are reset.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) exec_child(path.c_str(), argv.data(), options, parent, in[0], out[1], err[1], report[1], gate[0], gate[1]);
  int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    close_all();
    return start_error(os_error(fork_err));
  }
  // Both sides set the group, so it is in place whichever runs first.
  ::setpgid(pid, pid);
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(report[1]);
  if (options.before_run) {
    close_fd(gate[0]);
    auto ready = options.before_run(static_cast<std::uint32_t>(pid));
    if (ready) {
      const char go = 1;
      ssize_t w;
      do {
        w = ::write(gate[1], &go, 1);
      } while (w < 0 && errno == EINTR);
    }
    close_fd(gate[1]);
    if (!ready) {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      close_all();
      return fail(std::move(ready.error()));
    }
  }

  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  close_fd(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    close_all();
    return start_error(os_error(child_err));
  }

  int pidfd = pidfd_open(pid);
  if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  SpawnedProcess sp;
  sp.process = SpawnAccess::make(pid, pidfd);
  // Our end only (the child's is a description of its own): a write can then wait for room
  // with a bound instead of inside write(2).
  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  sp.stdin_pipe = Pipe(in[1]);
  sp.stdout_pipe = Pipe(out[0]);
  sp.stderr_pipe = Pipe(err[0]);
  in[1] = out[0] = err[0] = -1;
  return sp;
}

Result<CommandOutput> run_command(const std::string& program, const std::vector<std::string>& args,
                                  std::string_view input) {
  SpawnOptions options;
  options.search_path = true;
  TRY(SpawnedProcess sp, spawn_process(program, args, options));
  CommandOutput result;
  if (input.empty()) sp.stdin_pipe.close();
  std::size_t written = 0;
  char buf[65536];
  while (sp.stdin_pipe.is_open() || sp.stdout_pipe.is_open() || sp.stderr_pipe.is_open()) {
    pollfd fds[3];
    Pipe* pipes[3];
    nfds_t count = 0;
    if (sp.stdin_pipe.is_open()) {
      fds[count] = {sp.stdin_pipe.fd(), POLLOUT, 0};
      pipes[count++] = &sp.stdin_pipe;
    }
    for (Pipe* p : {&sp.stdout_pipe, &sp.stderr_pipe}) {
      if (p->is_open()) {
        fds[count] = {p->fd(), POLLIN, 0};
        pipes[count++] = p;
      }
    }
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      sp.process.terminate(std::chrono::milliseconds(0));
      (void)sp.process.wait();
      return fail(os_error(e));
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (pipes[i] == &sp.stdin_pipe) {
        ssize_t w = ::write(sp.stdin_pipe.fd(), input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // A program that stops reading early (EPIPE) simply gets no more input.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) sp.stdin_pipe.close();
        continue;
      }
      ssize_t r = ::read(pipes[i]->fd(), buf, sizeof buf);
      if (r > 0) {
        (pipes[i] == &sp.stdout_pipe ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        pipes[i]->close();
      }
    }
  }
  TRY(result.status, sp.process.wait());
  return result;
}

// ---------------------------------------------------------------- executables

Result<std::filesystem::path> executable_of_pid(std::uint32_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return fail(os_error(errno));
    // readlink cuts a long path without saying so. A result that fills the buffer may be cut, so
    // the size doubles, 256 to 512 and on, until there is room to spare.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  // A program file replaced or removed since the process started keeps its old name, marked.
  constexpr std::string_view deleted = " (deleted)";
  // "/usr/bin/x (deleted)" shrinks from 20 characters to the 10 of "/usr/bin/x".
  if (target.size() > deleted.size() && target.ends_with(deleted)) target.resize(target.size() - deleted.size());
  return std::filesystem::path(target);
}

Result<std::filesystem::path> current_executable() { return executable_of_pid(static_cast<std::uint32_t>(::getpid())); }

namespace {

// A small file of /proc, whole; empty when it cannot be read (the process has gone).
std::string read_proc_file(std::uint32_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  std::string text;
  char buf[4096];
  while (in && text.size() < 65536) {
    in.read(buf, sizeof buf);
    text.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether a live process other than a zombie is in process group `group`.
bool group_has_live_member(pid_t group) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid == 0 || pid > UINT32_MAX) continue;
    const std::string stat = read_proc_file(static_cast<std::uint32_t>(pid), "stat");
    // "pid (comm) state ppid pgrp ...": the name may hold anything, so read after its last ")".
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z' && state != 'X') {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace

bool started_as(std::string_view name, std::string_view comm, const std::vector<std::string>& argv) {
  if (name.empty()) return false;
  if (name.size() <= PROCESS_NAME_BYTES) return comm == name;
  // The kernel keeps only the name's first bytes; the rest is read from the command line, where
  // the name the program was started as is the first argument (a binary's) or stands after the
  // interpreter and its one optional argument (a script's).
  if (comm.size() != PROCESS_NAME_BYTES || name.substr(0, PROCESS_NAME_BYTES) != comm) return false;
  for (std::size_t k = 0; k < argv.size() && k < 3; ++k) {
    const std::string_view file = file_name_of(argv[k]);
    if (file.starts_with(comm)) return file == name;
  }
  return false;
}

bool process_started_as(std::uint32_t pid, std::string_view name) {
  std::string comm = read_proc_file(pid, "comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  std::vector<std::string> argv;
  const std::string cmdline = read_proc_file(pid, "cmdline");
  for (std::size_t at = 0; at < cmdline.size();) {
    const auto nul = cmdline.find('\0', at);
    const auto end = nul == std::string::npos ? cmdline.size() : nul;
    argv.emplace_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  return started_as(name, comm, argv);
}

bool kill_process_running(std::uint32_t pid, std::string_view program_file_name, std::chrono::milliseconds end_wait) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX) || program_file_name.empty()) return false;
  pid_t p = static_cast<pid_t>(pid);
  if (p == ::getpid()) return false;
  // Pin the process first: whatever holds the id from now on, signals through the pidfd reach
  // only this one, and its end shows as the pidfd becoming readable.
  int pidfd = pidfd_open(p);
  if (pidfd < 0) return false;
  auto still_running = [&] {
    pollfd q{pidfd, POLLIN, 0};
    return ::poll(&q, 1, 0) == 0;
  };
  bool killed = false;
  bool group_killed = false;
  const bool matches = process_started_as(pid, program_file_name);
  pid_t group = ::getpgid(p);
  // Still running after the look-ups: they were about the pinned process.
  if (matches && still_running()) {
    if (group == p && group != ::getpgrp()) {
      // Stopped, the leader cannot end by itself, so its group id stays its own for the group kill.
      if (pidfd_send_signal(pidfd, SIGSTOP) == 0 && still_running()) {
        killed = group_killed = ::killpg(p, SIGKILL) == 0;
      }
      pidfd_send_signal(pidfd, SIGKILL);
    } else {
      killed = pidfd_send_signal(pidfd, SIGKILL) == 0;
    }
  }
  if (killed) {
    // SIGKILL only marks the process; it lets go of its files when the kernel has run its exit.
    // A script's program runs as its child, in its group: the group is waited for too.
    const auto until = std::chrono::steady_clock::now() + end_wait;
    auto left = [&] {
      return std::max<std::chrono::milliseconds::rep>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count(), 0);
    };
    for (;;) {
      pollfd q{pidfd, POLLIN, 0};
      const int r = ::poll(&q, 1, static_cast<int>(left()));
      if (r < 0 && errno == EINTR) continue;
      break;
    }
    while (group_killed && left() > 0 && group_has_live_member(p)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ::close(pidfd);
  return killed;
}

}  // namespace tarvek::platform
