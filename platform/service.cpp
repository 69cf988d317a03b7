#include "platform/service.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/fs.hpp"

namespace tarvek::platform {

namespace {

// The flags a stop signal sets, and which of them is the current one. A new service takes the
// other slot, so a signal handler still busy with the previous flag never meets a flag being
// replaced. Setting a flag is a store to a lock-free atomic, which a signal handler may do. The
// slots are never destroyed, so a request that comes while the process exits finds them.
StopFlag* const g_flags = new StopFlag[2];
std::atomic<int> g_current{0};

extern "C" void on_stop_signal(int) { g_flags[g_current.load()].request(); }

// The address of the manager's notification socket from $NOTIFY_SOCKET: a path, or an abstract
// name written with a leading "@". None when it is unset or names neither.
std::optional<std::string> notify_socket() {
  const char* value = std::getenv("NOTIFY_SOCKET");
  if (!value || (value[0] != '/' && value[0] != '@')) return std::nullopt;
  std::string address = value;
  if (address.size() >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
  return address;
}

// One datagram to the manager; a manager that does not take it changes nothing, and the send
// never waits.
void notify(const std::string& address, const std::string& message) {
  sockaddr_un sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, address.data(), address.size());
  if (address[0] == '@') sa.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  (void)::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), length);
  ::close(fd);
}

}  // namespace

Result<int> run_service_dispatcher(const std::string& name, const std::function<int(ServiceContext&)>& service_main) {
  (void)name;
  const int slot = 1 - g_current.load();
  g_flags[slot] = StopFlag{};
  g_current.store(slot);

  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGTERM, &sa, nullptr) != 0 || sigaction(SIGINT, &sa, nullptr) != 0) {
    return fail(os_error(errno));
  }
  ServiceContext ctx;
  ctx.stop = g_flags[slot];
  // A stop that is making progress asks the manager for more time, so that it is not killed at
  // its stop timeout with its last records unwritten. Outside systemd nobody listens.
  ctx.report_stopping = [socket = notify_socket()](std::chrono::milliseconds hint) {
    if (!socket) return;
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(hint).count();
    notify(*socket, "EXTEND_TIMEOUT_USEC=" + std::to_string(std::max<long long>(usec, 0)));
  };
  return service_main(ctx);
}

}  // namespace tarvek::platform
