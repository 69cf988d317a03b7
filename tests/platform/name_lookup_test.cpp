// Address texts go through the resolver without a lookup and come back with the port and family
// the socket calls need.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "platform/name_lookup.hpp"

using tarvek::error_chain_text;
using tarvek::platform::lookup_host;
using tarvek::platform::SocketType;

// Both socket types are tried for both families, since the resolver takes the type as an input.
TEST(NameLookup, AddressTextsGiveOneAddressWithThePort) {
  struct Case {
    const char* host;
    SocketType type;
    int family;
  };
  for (const auto& c : {Case{"127.0.0.1", SocketType::Stream, AF_INET}, Case{"127.0.0.1", SocketType::Datagram, AF_INET},
                        Case{"::1", SocketType::Stream, AF_INET6}, Case{"::1", SocketType::Datagram, AF_INET6}}) {
    auto r = lookup_host(c.host, 8443, c.type);
    ASSERT_TRUE(r) << c.host << ": " << error_chain_text(r.error());
    // A resolver asked without a socket type commonly lists an address once per type, so a single
    // entry shows that the type was passed on.
    ASSERT_EQ(r->size(), 1u) << c.host;
    const auto& a = (*r)[0];
    ASSERT_EQ(a.family(), c.family) << c.host;
    if (c.family == AF_INET) {
      // Socket calls take the length along with the address, so it must be the size of the
      // family's own structure and not of the larger storage.
      ASSERT_EQ(a.len, sizeof(sockaddr_in));
      const auto* in = reinterpret_cast<const sockaddr_in*>(a.get());
      // The port is stored in network byte order and is converted back before it is compared.
      EXPECT_EQ(ntohs(in->sin_port), 8443);
      EXPECT_EQ(ntohl(in->sin_addr.s_addr), INADDR_LOOPBACK);
    } else {
      ASSERT_EQ(a.len, sizeof(sockaddr_in6));
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a.get());
      EXPECT_EQ(ntohs(in6->sin6_port), 8443);
      EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr));
    }
  }
}
