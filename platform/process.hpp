// Child processes with piped standard streams.
//
// A child gets exactly the argument list it is given (no shell), the agent's working folder and
// environment, standard input, output and error as three new pipes and no other descriptor of
// ours, default signal dispositions with nothing blocked, and a process group of its own, so
// that terminating it also ends whatever it started.
//
// The child is collected only by `Process::wait`. Until then its process id stays reserved (an
// ended child is a zombie), which is what makes signalling its group safe: after collection
// nothing is ever signalled.
//
// Starting a child also makes the agent ignore SIGPIPE, so that writing to a child that has gone
// returns EPIPE instead of ending the agent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tarvek::platform {

struct SpawnOptions {
  // Lower priority than the agent's: nice +10, set before the program runs.
  bool below_normal = false;
  // A program name without "/" is looked up on PATH. Off, the path is used as given.
  bool search_path = false;
  // The child gets SIGKILL when the thread that spawned it ends (the agent crashing included).
  // Spawn from a thread that lives as long as the child should.
  bool die_with_parent = false;
  // Called in the agent once the child exists and before its program runs, with the child's
  // pid. The child waits for it: an error ends the child before it has run anything and is what
  // the start returns, and an agent that dies meanwhile leaves no child behind.
  std::function<Result<void>(std::uint32_t pid)> before_run;
};

// How a collected child ended.
struct ExitStatus {
  bool signalled = false;
  int code = 0;    // the exit code, when not signalled
  int signal = 0;  // the signal that ended it, when signalled

  bool success() const { return !signalled && code == 0; }
  // "exit code: 3" or "terminated by signal 9 (SIGKILL)".
  std::string text() const;
};

// One end of a pipe; closed on destruction.
class Pipe {
 public:
  Pipe() = default;
  explicit Pipe(int fd) : fd_(fd) {}
  ~Pipe() { close(); }
  Pipe(Pipe&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Pipe& operator=(Pipe&& o) noexcept;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();

  // Writes all bytes, waiting while the pipe is full. A reader that has gone gives EPIPE.
  Result<void> write_all(std::string_view bytes);
  // Writes what the pipe has room for now, without waiting (on a non-blocking end, such as a
  // child's standard input): the count written, 0 when it is full. A reader that has gone gives
  // EPIPE.
  Result<std::size_t> write_some(std::string_view bytes);
  // Up to n bytes, waiting for at least one; 0 at the end of the pipe.
  Result<std::size_t> read(char* buf, std::size_t n);

 private:
  int fd_ = -1;
};

// A started child. Not shared between threads: one owner asks, signals and waits.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  bool collected() const { return collected_; }

  // Without blocking: how it ended, or none while it runs. Does not collect the child.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits up to `limit` for the end; true when it has ended. Does not collect the child.
  Result<bool> wait_for(std::chrono::milliseconds limit);
  // Waits for the end without a limit and collects the child. The status is kept: later calls
  // (and try_wait) return it again.
  Result<ExitStatus> wait();

  // Sends `sig` to the child's process group. Fails once the child has been collected.
  Result<void> signal_group(int sig);
  // SIGTERM to the group, then, once the child has ended or `kill_after` has passed, SIGKILL to
  // the group (so nothing it started is left), and up to `kill_after` more for that to land.
  // Does nothing after collection; never fails.
  void terminate(std::chrono::milliseconds kill_after);

 private:
  friend struct SpawnAccess;
  int pid_ = -1;
  int pidfd_ = -1;  // readable once the child has ended
  bool collected_ = false;
  std::optional<ExitStatus> status_;
};

struct SpawnedProcess {
  Process process;
  Pipe stdin_pipe;   // write end of the child's standard input (non-blocking on our side)
  Pipe stdout_pipe;  // read end of its standard output
  Pipe stderr_pipe;  // read end of its standard error
};

// Starts `program` with `args` (not including the program itself; the program path is the
// child's first argument). Fails with "start {program}" over the system error when the program
// cannot be run; nothing is left running then.
Result<SpawnedProcess> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                     const SpawnOptions& options = {});

// What a finished command printed and how it ended.
struct CommandOutput {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs a program to its end (PATH lookup on), gives it `input` on standard input and collects
// both outputs. Fails only when the program cannot be started or its pipes fail.
Result<CommandOutput> run_command(const std::string& program, const std::vector<std::string>& args,
                                  std::string_view input = {});

// The program file a process runs, from /proc (a file deleted since it started is still
// named by its path).
Result<std::filesystem::path> executable_of_pid(std::uint32_t pid);
// The program file of the agent itself.
Result<std::filesystem::path> current_executable();

// The file-name suffix of programs on this platform (empty here).
inline constexpr std::string_view EXECUTABLE_SUFFIX = "";

// The bytes of a program's name that the kernel keeps for a process (/proc/PID/comm).
inline constexpr std::size_t PROCESS_NAME_BYTES = 15;

// Whether a process was started as the program file named `name`, from what the kernel says of
// it: `comm`, the name it keeps (the file name given to exec: for a script or a symbolic link
// their own name, never the interpreter's or the link target's; cut to PROCESS_NAME_BYTES), and
// `argv`, its command line, which tells the rest of a name that was cut. A name is never taken
// for another that it begins with.
bool started_as(std::string_view name, std::string_view comm, const std::vector<std::string>& argv);
// The same for a running process, read from /proc.
bool process_started_as(std::uint32_t pid, std::string_view name);

// Ends a process left by an earlier run: sends SIGKILL to it and to its process group when it
// leads one, only while the process that holds `pid` was started as a program whose file name
// is exactly `program_file_name` (process_started_as). The process is pinned before its program
// is checked, so a process that took over the id meanwhile is never signalled. A signalled
// process is waited for up to `end_wait`, and a group it led until no process of it is left
// (zombies aside), so what they held (open files, locks, devices) is free when this returns.
// True when it was signalled.
bool kill_process_running(std::uint32_t pid, std::string_view program_file_name,
                          std::chrono::milliseconds end_wait = std::chrono::seconds(5));

}  // namespace tarvek::platform
