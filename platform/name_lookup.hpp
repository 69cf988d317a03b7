// Host names to socket addresses through the system's resolver, and the one socket-address type
// the clients hand to the socket calls.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tarvek::platform {

// One IPv4 or IPv6 socket address, as bind/connect take it.
struct SocketAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
  int family() const { return addr.ss_family; }
};

enum class SocketType { Stream, Datagram };

// The IPv4 and IPv6 addresses of `host` (a name or an address text) with `port`, in the
// resolver's order. Errors: "failed to lookup address information: {resolver's text}", or the
// system's text when the resolver itself failed.
Result<std::vector<SocketAddress>> lookup_host(const std::string& host, std::uint16_t port, SocketType type);

}  // namespace tarvek::platform
