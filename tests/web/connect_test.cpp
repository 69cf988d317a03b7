// The connect loop: passes over the resolver's addresses until the deadline, a refused
// connection at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include "tarvek-station/src/station/web/execution.hpp"
#include "tests/support/helpers.hpp"

namespace web = tarvek::station::web;
using tarvek::error_chain_text;

namespace {

// Fills the generic address storage as IPv4. Port 0 is useful for bind, which then picks a free
// port.
tarvek::platform::SocketAddress loopback(int port) {
  tarvek::platform::SocketAddress a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.addr);
  in->sin_family = AF_INET;
  in->sin_port = htons(static_cast<std::uint16_t>(port));
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.len = sizeof(sockaddr_in);
  return a;
}

// Short limits keep the tests quick while leaving room for several passes: a 300 ms deadline with
// a 100 ms pause between passes.
web::HttpsTiming quick() {
  web::HttpsTiming t;
  t.connect_deadline = std::chrono::milliseconds(300);
  t.connect_pause = std::chrono::milliseconds(100);
  t.connect_attempt = std::chrono::milliseconds(200);
  return t;
}

}  // namespace

// An empty answer and a failed lookup are both retried. When time runs out, the caller gets the
// lookup's own error, or a fixed text if the list was empty.
TEST(HttpsConnect, RetriesUntilTheDeadlineWhenNothingResolves) {
  struct Case {
    std::string name;
    tarvek::Result<std::vector<tarvek::platform::SocketAddress>> answer;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", std::vector<tarvek::platform::SocketAddress>{}, "the host name has no address"});
  cases.push_back({"failed", tarvek::fail("failed to lookup address information: Name or service not known"),
                   "failed to lookup address information: Name or service not known"});
  for (const auto& c : cases) {
    int passes = 0;
    auto start = std::chrono::steady_clock::now();
    auto r = web::connect_with_retry("nowhere", 443, quick(), [&](const std::string& host, std::uint16_t port) {
      EXPECT_EQ(host, "nowhere");
      EXPECT_EQ(port, 443);
      ++passes;
      return c.answer;
    });
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(error_chain_text(r.error()), c.error);
    // Passes at 0, 100, 200, 300 ms: the deadline is looked at only between passes.
    EXPECT_GE(passes, 3) << c.name;
    // The upper bound shows that the pause is kept: a loop without it would make far more passes
    // in 300 ms.
    EXPECT_LE(passes, 5) << c.name;
    EXPECT_GE(took, std::chrono::milliseconds(300));
  }
}

// Nothing listens on the port, so both addresses are refused. The resolver ignores "h" and 1,
// which therefore play no part in where the connection goes. One pass proves that a refusal on the
// last address is not retried.
TEST(HttpsConnect, RefusedOnTheLastAddressFailsAtOnce) {
  int closed = tarvek::test::free_port();
  int passes = 0;
  auto r = web::connect_with_retry("h", 1, quick(), [&](const std::string&, std::uint16_t) {
    ++passes;
    return tarvek::Result<std::vector<tarvek::platform::SocketAddress>>(std::vector{loopback(closed), loopback(closed)});
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(error_chain_text(r.error()), "Connection refused (os error 111)");
}

// The first address is refused and the second accepts, so a refusal must not end the pass while
// addresses remain.
TEST(HttpsConnect, LaterAddressOfThePassWins) {
  int closed = tarvek::test::free_port();
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binding to port 0 lets the kernel choose; getsockname then writes the chosen port back into
  // the same address.
  auto a = loopback(0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a.addr), a.len), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof a.addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a.addr), &len);
  int port = ntohs(reinterpret_cast<sockaddr_in*>(&a.addr)->sin_port);
  auto r = web::connect_with_retry("h", 1, quick(), [&](const std::string&, std::uint16_t) {
    return tarvek::Result<std::vector<tarvek::platform::SocketAddress>>(std::vector{loopback(closed), loopback(port)});
  });
  // On success the result holds the connected descriptor, which the test has to close.
  ASSERT_TRUE(r) << error_chain_text(r.error());
  ::close(*r);
  ::close(listener);
}
