/*
 * Starts an openssl child process with its output on a pipe, waits until it announces its port,
 * and then lets a thread collect whatever else it prints. The constructor returns only once the
 * port is known, and throws otherwise. The destructor ends the process first, which closes the
 * pipe and so lets the thread finish.
 */
#include "tests/support/pki/openssl_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tarvek::test::pki {

OpensslServer::OpensslServer(const std::vector<std::string>& args, std::chrono::milliseconds start_timeout) {
  int out[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv_s = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_s, which must not change before execv. Building them before the
  // fork leaves the child only simple system calls to make.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // The copies made by dup2 lack the close-on-exec flag, so they survive execv while the
    // original pipe ends close.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // With the parent's copy of the write end closed, reading ends when the server exits.
  close(out[1]);
  close(in[0]);
  out_fd_ = out[0];
  in_fd_ = in[1];  // kept open: the server must not see its standard input end

  // Wait for "ACCEPT 127.0.0.1:<port>".
  auto deadline = std::chrono::steady_clock::now() + start_timeout;
  std::string seen;
  while (port_ == 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out_fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
    auto at = seen.find("ACCEPT 127.0.0.1:");
    if (at != std::string::npos) {
      auto end = seen.find('\n', at);
      if (end != std::string::npos) port_ = std::stoi(seen.substr(at + 17, end - at - 17));
    }
  }
  output_ = seen;
  // The destructor does not run when a constructor throws, so the child and the pipes are dealt
  // with here.
  if (port_ == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(out_fd_);
    close(in_fd_);
    throw std::runtime_error("openssl s_server did not start: " + seen);
  }
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(out_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      // Taken after the blocking read, so output() never waits for the server to print.
      std::lock_guard lock(mutex_);
      output_.append(buf, static_cast<std::size_t>(n));
    }
  });
}

OpensslServer::~OpensslServer() {
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  close(in_fd_);
  if (reader_.joinable()) reader_.join();  // the pipe ends with the process
  close(out_fd_);
}

std::string OpensslServer::output() {
  std::lock_guard lock(mutex_);
  return output_;
}

}  // namespace tarvek::test::pki
