/*
 * Starts a child process with its output sent to files, follows it to its end, and builds a
 * ready-to-use broker on top. The broker's constructor writes a configuration for a free port,
 * spawns the program and connects to that port until it answers, so a constructed object already
 * accepts clients. Reaping goes through poll(), which caches the exit code; wait_for() and stop()
 * build on it, so a pid that has been reaped is neither waited for nor signalled again.
 */
#include "tests/support/wire/mosquitto.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

extern char** environ;

namespace tarvek::test {

BackgroundProgram::BackgroundProgram(const std::string& exe, const std::vector<std::string>& args,
                                     const std::filesystem::path& out_file,
                                     const std::filesystem::path& err_file) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The pointers refer to the strings in exe and args, which need to live only until the spawn
  // returns; the child has its own copy. The list must end with a null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // A name without a slash is looked up on PATH, which the plain "mosquitto" fallback below relies
  // on. The error comes back as the return value, not in errno.
  const int rc = posix_spawnp(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + exe);
}

BackgroundProgram::~BackgroundProgram() { stop(); }

std::optional<int> BackgroundProgram::poll() {
  if (exit_code_ || pid_ <= 0) return exit_code_;
  int status = 0;
  // waitpid gives 0 while the child runs, so nothing is cached then. An exit with status 3 is
  // stored as 3, an end by SIGTERM as -1.
  if (waitpid(pid_, &status, WNOHANG) == pid_) exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exit_code_;
}

std::optional<int> BackgroundProgram::wait_for(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Polls before looking at the clock, so even a limit of zero checks once.
  while (!poll() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return exit_code_;
}

void BackgroundProgram::stop() {
  if (pid_ <= 0 || poll()) return;
  kill(pid_, SIGTERM);
  if (!wait_for(std::chrono::milliseconds(2000))) {
    kill(pid_, SIGKILL);
    // SIGKILL cannot be caught; this wait is there to reap the child.
    wait_for(std::chrono::milliseconds(2000));
  }
}

namespace {

bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The broker lives in sbin, which is not on every PATH.
std::string broker_program() {
  for (const char* p : {"/usr/sbin/mosquitto", "/usr/local/sbin/mosquitto"})
    if (access(p, X_OK) == 0) return p;
  return "mosquitto";
}

}  // namespace

Mosquitto::Mosquitto() {
  // A port that was free a moment ago may be taken by the time the broker binds it: try again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    const auto conf = dir_ / "mosquitto.conf";
    write_file(conf, "listener " + std::to_string(port_) + " 127.0.0.1\n"
                     "allow_anonymous true\n"
                     "persistence false\n"
                     "log_dest stderr\n"
                     "log_type error\n"
                     "log_type warning\n"
                     "log_type notice\n");
    broker_.emplace(broker_program(), std::vector<std::string>{"-c", conf.string()}, dir_ / "broker.out",
                    dir_ / "broker.log");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Leaves early when the broker exits, for instance because its port was taken, so the next
    // attempt starts without waiting out the 5 seconds.
    while (std::chrono::steady_clock::now() < until && !broker_->poll()) {
      if (accepts(port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    broker_.reset();
  }
  // Each attempt truncates broker.log, so the message carries the output of the last one.
  throw std::runtime_error("mosquitto did not start: " + log());
}

Mosquitto::~Mosquitto() { broker_.reset(); }

std::string Mosquitto::log() const {
  try {
    return read_file(dir_ / "broker.log");
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace tarvek::test
