/*
 * Provides two test peers on loopback: a child nghttpd process and a TCP relay that can sit in
 * front of a server. The Nghttpd constructor returns only once the port accepts connections, and
 * the destructor ends and reaps the child and removes its log. The relay runs one thread that
 * polls the listener, a wake pipe and both ends of every connection, and copies bytes between the
 * ends. Its owner steers that thread through two atomic flags, one to hold back server bytes and
 * one to stop.
 */
#include "tests/support/https/nghttpd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/helpers.hpp"

extern char** environ;

namespace tarvek::test::https {

namespace {

constexpr const char* NGHTTPD = "/usr/sbin/nghttpd";

bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// WNOHANG makes waitpid give 0 while the child runs. A true result also reaps the child, so a
// second call for the same pid gives false.
bool exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

bool have_program(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

Nghttpd::Nghttpd(NghttpdOptions o) {
  out_ = std::filesystem::temp_directory_path() / ("tarvek-nghttpd-" + std::to_string(::getpid()) + "-" +
                                                   std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".log");
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = static_cast<std::uint16_t>(free_port());
    std::vector<std::string> args = {NGHTTPD, "-a", "127.0.0.1", "-d", o.docroot.string()};
    if (o.require_client_certificate) args.push_back("-V");
    if (o.verbose) args.push_back("-v");
    for (const auto& e : o.extra) args.push_back(e);
    // Positional arguments come last, in nghttpd's order: port, private key, certificate.
    args.push_back(std::to_string(port_));
    args.push_back(o.key_pem.string());
    args.push_back(o.cert_chain_pem.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Comes after the open of descriptor 1: swapped, standard error would go to the parent's
    // standard output instead of the log.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawn(&pid_, NGHTTPD, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start nghttpd");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      // Asked before the port is probed, so that a stranger listening there is not taken for a
      // child that has already ended.
      if (exited(pid_)) break;
      if (accepts(port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  throw std::runtime_error("nghttpd did not start: " + output());
}

Nghttpd::~Nghttpd() {
  // A pid of -1 must not reach kill, where it means every process the caller may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!exited(pid_)) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::error_code ec;
  std::filesystem::remove(out_, ec);
}

std::string Nghttpd::output() const {
  std::ifstream f(out_, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

struct TcpRelay::Impl {
  int listener = -1;
  std::uint16_t target = 0;
  std::atomic<bool> frozen{false};
  std::atomic<bool> stopping{false};
  int wake[2] = {-1, -1};
  std::thread thread;

  void run() {
    struct Pair {
      int client, server;
    };
    std::vector<Pair> pairs;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      // Rebuilt on each pass: slot 0 is the listener, 1 the wake pipe, and pair i has its client
      // at 2 + 2i and its server at 3 + 2i, so pair 1 uses slots 4 and 5.
      std::vector<pollfd> fds{{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
      for (auto& p : pairs) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, static_cast<short>(frozen ? 0 : POLLIN), 0});
      }
      if (::poll(fds.data(), fds.size(), 100) < 0) continue;
      if (stopping) break;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(target);
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            pairs.push_back({c, s});
          } else {
            ::close(c);
            if (s >= 0) ::close(s);
          }
        }
        // pairs may now be longer than fds allows for, so the indexing below would run past its
        // end; the next poll reports again whatever was ready.
        continue;
      }
      std::vector<std::size_t> dead;
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        auto& cf = fds[2 + 2 * i];
        auto& sf = fds[3 + 2 * i];
        bool bad = false;
        if (cf.revents & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t n = ::read(pairs[i].client, buf.data(), buf.size());
          if (n <= 0 || ::send(pairs[i].server, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) bad = true;
        }
        // frozen is tested again because poll reports POLLHUP and POLLERR even for an entry that
        // asks for no events.
        if (!bad && !frozen && (sf.revents & (POLLIN | POLLHUP | POLLERR))) {
          ssize_t n = ::read(pairs[i].server, buf.data(), buf.size());
          if (n <= 0 || ::send(pairs[i].client, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) bad = true;
        }
        if (bad) dead.push_back(i);
      }
      // Back to front, so that erasing does not shift indexes still to come: with 0 and 2 dead, 2
      // goes first and 0 stays valid.
      for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
        ::close(pairs[*it].client);
        ::close(pairs[*it].server);
        pairs.erase(pairs.begin() + static_cast<long>(*it));
      }
    }
    for (auto& p : pairs) {
      ::close(p.client);
      ::close(p.server);
    }
  }
};

TcpRelay::TcpRelay(std::uint16_t target) : impl_(new Impl) {
  impl_->target = target;
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // sin_port stays 0, so bind picks a free port and getsockname writes the chosen one back into a.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (impl_->listener < 0 || ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(impl_->listener, 16) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(impl_->wake, O_CLOEXEC) != 0)
    throw std::runtime_error("relay: cannot listen");
  port_ = ntohs(a.sin_port);
  impl_->thread = std::thread([this] { impl_->run(); });
}

TcpRelay::~TcpRelay() {
  // Set before the wake byte, so that the thread sees it when poll returns; the descriptors are
  // closed only after the join, as run() uses them.
  impl_->stopping = true;
  (void)::write(impl_->wake[1], "x", 1);
  impl_->thread.join();
  ::close(impl_->listener);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
  delete impl_;
}

void TcpRelay::freeze() { impl_->frozen = true; }

}  // namespace tarvek::test::https
