/*
 * Asks the system's resolver for a host's addresses and copies the usable ones into values that
 * outlive the resolver's list.
 */
#include "platform/name_lookup.hpp"

#include <netdb.h>

#include <cerrno>
#include <cstring>

#include "platform/fs.hpp"

namespace tarvek::platform {

Result<std::vector<SocketAddress>> lookup_host(const std::string& host, std::uint16_t port, SocketType type) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the resolver from listing the same address once for each type.
  hints.ai_socktype = type == SocketType::Stream ? SOCK_STREAM : SOCK_DGRAM;
  // The port is passed as digits, so no service name needs looking up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    // Only for this code does `errno` hold the cause.
    if (rc == EAI_SYSTEM) return fail(os_error(errno));
    return fail(std::string("failed to lookup address information: ") + ::gai_strerror(rc));
  }
  std::vector<SocketAddress> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    // Keeps the copy below within the fixed storage.
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress s;
    std::memcpy(&s.addr, a->ai_addr, a->ai_addrlen);
    s.len = static_cast<socklen_t>(a->ai_addrlen);
    out.push_back(s);
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace tarvek::platform
