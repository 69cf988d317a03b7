/*
 * Gives tests temporary folders, whole-file reading and writing, child processes, port numbers and
 * polling. Apart from a TempDir, which owns its folder until destruction, the helpers are free
 * functions that hold no state between calls. Failures to set up a folder, file, pipe or child are
 * thrown, whereas a command that cannot be executed shows up as an exit code. file_lines builds on
 * read_file and split_lines, and returns an empty list for an absent file, which suits a condition
 * passed to eventually.
 */
#include "tests/support/helpers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tarvek::test {

TempDir::TempDir() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto p = std::filesystem::temp_directory_path() / ("tarvek-test-" + std::to_string(rd()));
    std::error_code ec;
    // create_directory returns false for a folder that already exists, so only a newly made one is
    // adopted and later deleted; a name clash just draws another number.
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temp folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal through ec instead of throwing out of the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  // A bare file name has an empty parent, which create_directories would reject.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // "a\n\nb" gives "a", "", "b". For "a\n" start becomes 2, the size, so no empty line follows the
  // final LF; empty text gives no lines.
  while (start < text.size()) {
    auto lf = text.find('\n', start);
    if (lf == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return out;
}

std::vector<std::string> file_lines(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::exists(p, ec)) return {};
  return split_lines(read_file(p));
}

RunResult run_program(const std::string& exe, const std::vector<std::string>& args,
                      const std::string& input, const std::vector<std::string>& env,
                      const std::filesystem::path& cwd) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // dup2 clears close-on-exec on 0, 1 and 2 while the original pipe ends close at exec.
    // Otherwise the child would hold the write end of its own input and never see it end.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The folder changes before execve, so a relative exe is resolved against cwd. A failure here
    // and a failed exec both give 127.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execve(exe.c_str(), argv.data(), environ);
    _exit(127);
  }
  // The parent must drop its copies of the child's ends: while it held out[1] or err[1], the reads
  // below would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Writing to a child that has closed its input now fails with EPIPE instead of killing the test
  // process. The setting is process-wide and outlasts this call.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  RunResult r;
  bool out_open = true, err_open = true;
  while (out_open || err_open || in[1] >= 0) {
    pollfd fds[3];
    int n = 0;
    int io = -1, oo = -1, eo = -1;
    // Only open descriptors are polled, so slots shift: with input closed and both outputs open,
    // oo is 0 and eo is 1. An index of -1 means not polled this round.
    if (in[1] >= 0) { fds[n] = {in[1], POLLOUT, 0}; io = n++; }
    if (out_open) { fds[n] = {out[0], POLLIN, 0}; oo = n++; }
    if (err_open) { fds[n] = {err[0], POLLIN, 0}; eo = n++; }
    if (poll(fds, n, -1) < 0) continue;
    char buf[65536];
    if (io >= 0 && fds[io].revents) {
      ssize_t w = write(in[1], input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w <= 0 || written == input.size()) { close(in[1]); in[1] = -1; }
    }
    // Any event counts, not just POLLIN: a hangup may arrive alone, and the read returning 0 is
    // what ends the stream.
    if (oo >= 0 && fds[oo].revents) {
      ssize_t k = read(out[0], buf, sizeof buf);
      if (k > 0) r.out.append(buf, static_cast<size_t>(k)); else out_open = false;
    }
    if (eo >= 0 && fds[eo].revents) {
      ssize_t k = read(err[0], buf, sizeof buf);
      if (k > 0) r.err.append(buf, static_cast<size_t>(k)); else err_open = false;
    }
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

int free_port(bool udp) {
  int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname then reads the choice back in network byte order.
  a.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit, std::chrono::milliseconds every) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The deadline is sampled before done() runs, so a check that begins in time but ends late is
    // followed by another. A limit of zero still checks once.
    const bool last = std::chrono::steady_clock::now() >= until;
    if (done()) return true;
    if (last) return false;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace tarvek::test
