// Numeric socket addresses as the configuration writes them: "192.0.2.1:123" or
// "[2001:db8::1]:123". Host names are not accepted and nothing is resolved.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "common/record.hpp"

namespace tarvek::station {

struct SocketAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  // an IPv4 address fills the first four bytes
  std::uint32_t scope_id = 0;         // IPv6 only: "[fe80::1%2]:123"
  std::uint16_t port = 0;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// IPv4 "a.b.c.d:port" (no leading zeros in the parts) or "[IPv6]:port"; the port is required.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace tarvek::station

// A JSON string holding a socket address: "invalid type: ..., expected socket address" for
// anything but a string, "invalid socket address syntax" for a string that is none.
template <>
struct tarvek::json::Reader<tarvek::station::SocketAddress> {
  static Result<tarvek::station::SocketAddress> read(const Ctx& c, const Node& n);
};
