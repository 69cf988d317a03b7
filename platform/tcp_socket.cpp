/*
 * Connects a TCP socket under a time limit and sets options on open descriptors. The connect runs
 * in non-blocking mode, waits in poll for the outcome and then puts the socket back into blocking
 * mode. The caller owns a descriptor it receives and ends it with close_socket; a caller that
 * wants non-blocking transfers asks for that afterwards.
 */
#include "platform/tcp_socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.hpp"

namespace tarvek::platform {

expected<SocketHandle, ConnectError> connect_socket(const sockaddr* addr, socklen_t len,
                                                    std::chrono::milliseconds limit) {
  auto failure = [](int err) {
    return unexpected<ConnectError>(ConnectError{os_error(err), err == ECONNREFUSED});
  };
  // Non-blocking from the start, or connect itself could wait far beyond the limit.
  int s = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return failure(errno);
  if (::connect(s, addr, len) != 0) {
    if (errno != EINPROGRESS) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(s);
      return failure(err);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Recomputed in each round, so interrupted waits do not extend the limit. Less than one
      // millisecond left is cut to 0 and counts as timed out.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::close(s);
        return failure(ETIMEDOUT);
      }
      pollfd p{s, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(s);
        return failure(err);
      }
      if (n == 0) continue;
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      // A failed connect makes the socket writable too; only SO_ERROR tells the two apart.
      if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) soerr = errno;
      if (soerr != 0) {
        ::close(s);
        return failure(soerr);
      }
      break;
    }
  }
  int flags = ::fcntl(s, F_GETFL);
  // Clears this one flag and keeps the others.
  if (flags < 0 || ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int err = errno;
    ::close(s);
    return failure(err);
  }
  return s;
}

Result<void> enable_keepalive(SocketHandle s) {
  int on = 1;
  if (::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return fail(os_error(errno));
  return {};
}

Result<void> set_keepalive_values(SocketHandle s, std::chrono::seconds idle,
                                  std::chrono::seconds interval) {
  int i = static_cast<int>(idle.count());
  int v = static_cast<int>(interval.count());
  if (::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &i, sizeof i) != 0) return fail(os_error(errno));
  if (::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &v, sizeof v) != 0) return fail(os_error(errno));
  return {};
}

Result<void> set_nonblocking(SocketHandle s) {
  int flags = ::fcntl(s, F_GETFL);
  if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return fail(os_error(errno));
  return {};
}

void close_socket(SocketHandle s) { ::close(s); }

}  // namespace tarvek::platform
