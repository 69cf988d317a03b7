// TCP client sockets as the HTTPS client uses them: a connect with a time limit, keep-alive
// probes and non-blocking mode. Sockets are plain descriptors; errors carry the system's text.
#pragma once

#include <sys/socket.h>

#include <chrono>

#include "common/error.hpp"

namespace tarvek::platform {

using SocketHandle = int;

struct ConnectError {
  Error error;
  bool refused = false;  // the peer refused the connection
};

// Creates a stream socket for the address's family and connects it within the time limit.
// The socket is left in blocking mode. On failure the socket is closed.
expected<SocketHandle, ConnectError> connect_socket(const sockaddr* addr, socklen_t len,
                                                    std::chrono::milliseconds limit);

// SO_KEEPALIVE on.
Result<void> enable_keepalive(SocketHandle s);
// Keep-alive probes: first after `idle` without traffic, then every `interval`. The number of
// probes stays the system's.
Result<void> set_keepalive_values(SocketHandle s, std::chrono::seconds idle,
                                  std::chrono::seconds interval);
Result<void> set_nonblocking(SocketHandle s);
void close_socket(SocketHandle s);

}  // namespace tarvek::platform
