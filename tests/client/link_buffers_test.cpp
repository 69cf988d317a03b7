// The UDP socket of a link connection: its buffers are sized for the receive window as far as
// the system grants, read back from the socket, and a smaller grant is said on one "link: " line
// per process.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "tarvek-link/src/client/link_client_internal.hpp"
#include "tarvek-link/src/client/quic_transport.hpp"
#include "tarvek-link/src/client/quic_transport_internal.hpp"
#include "tests/client/link_fixture.hpp"

namespace tarvek::link::testing {
namespace {

using asio::ip::udp;

// The capability sets of the calling thread (capabilities are per thread on Linux).
bool thread_caps(__user_cap_header_struct& h, __user_cap_data_struct (&d)[2]) {
  h = {_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &h, d) == 0;
}

bool may_pass_buffer_limits() {
  __user_cap_header_struct h;
  __user_cap_data_struct d[2];
  return thread_caps(h, d) && (d[0].effective & (1u << CAP_NET_ADMIN)) != 0;
}

// Takes the right to pass the system's buffer limits from the calling thread only.
void give_up_passing_buffer_limits() {
  __user_cap_header_struct h;
  __user_cap_data_struct d[2];
  if (!thread_caps(h, d)) return;
  d[0].effective &= ~(1u << CAP_NET_ADMIN);
  if (syscall(SYS_capset, &h, d) != 0) throw std::runtime_error("capset failed");
}

std::size_t sysctl_bytes(const char* path) {
  std::ifstream f(path);
  std::size_t v = 0;
  f >> v;
  return v;
}

struct Attempt {
  Result<quic::Connection> connection = fail("not tried");
  quic::SocketBuffers buffers;
};

// A connection with `config` on a new endpoint; the endpoint's buffers as it got them.
Attempt connect_with(asio::io_context& io, const test::QuicRouter& router,
                     std::shared_ptr<const quic::TransportConfig> config) {
  Attempt a;
  auto endpoint = quic::open_quic_endpoint(io.get_executor(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
  if (!endpoint) {
    a.connection = fail(std::move(endpoint.error()));
    return a;
  }
  a.connection = run(io, quic::Connection::connect(*endpoint, udp::endpoint(asio::ip::address_v4::loopback(),
                                                                             static_cast<unsigned short>(router.port())),
                                                   "127.0.0.1", *site_tls(), std::move(config)));
  a.buffers = (*endpoint)->socket_buffers();
  return a;
}

struct BufferCase {
  const char* id;
  const char* name;
  bool give_up_the_right;  // run without the right to pass the system's limits
  bool beyond_the_limits;  // a receive window larger than the system's limits; else the link's own
};
void PrintTo(const BufferCase& c, std::ostream* os) { *os << c.name; }

class LinkSocketBuffers : public ::testing::TestWithParam<BufferCase> {};

TEST_P(LinkSocketBuffers, SizedForTheWindowAsFarAsTheSystemGrantsAndSaidOnceWhenLess) {
  const BufferCase& c = GetParam();
  const std::size_t rmem_max = sysctl_bytes("/proc/sys/net/core/rmem_max");
  const std::size_t wmem_max = sysctl_bytes("/proc/sys/net/core/wmem_max");
  ASSERT_GT(rmem_max, 0u);
  ASSERT_GT(wmem_max, 0u);

  auto config = std::make_shared<quic::TransportConfig>(*link_transport_config(quick_timing()));
  if (c.beyond_the_limits) config->receive_window = std::max(rmem_max, wmem_max) + (1 << 20);
  const std::size_t want = config->receive_window;

  test::QuicRouter router(router_options());
  quic::forget_buffer_notice();
  asio::io_context io;  // outlives the connections made on it
  Attempt first, second;
  bool privileged = false;
  ::testing::internal::CaptureStderr();
  std::string failure;
  std::thread client([&] {
    try {
      if (c.give_up_the_right) give_up_passing_buffer_limits();
      privileged = may_pass_buffer_limits();
      first = connect_with(io, router, config);
      second = connect_with(io, router, config);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  client.join();
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(failure, "");

  ASSERT_TRUE(first.connection) << error_chain_text(first.connection.error());
  ASSERT_TRUE(second.connection) << error_chain_text(second.connection.error());
  if (c.give_up_the_right) {
    EXPECT_FALSE(privileged);
  }

  // What the system must grant: the window where the process may pass its limits, else the
  // window up to the limit.
  const std::size_t receive = privileged ? want : std::min(want, rmem_max);
  const std::size_t send = privileged ? want : std::min(want, wmem_max);
  for (const Attempt* a : {&first, &second}) {
    if (privileged || want <= rmem_max) EXPECT_GE(a->buffers.receive, receive);
    else EXPECT_EQ(a->buffers.receive, receive);
    if (privileged || want <= wmem_max) EXPECT_GE(a->buffers.send, send);
    else EXPECT_EQ(a->buffers.send, send);
  }

  // One line for the process, however many connections get too little.
  const std::string line = quic::buffer_notice(first.buffers, want);
  if (first.buffers.receive < want || first.buffers.send < want) {
    EXPECT_EQ(said, line);
    EXPECT_EQ(line.rfind("link: UDP socket buffers smaller than asked: ", 0), 0u) << line;
  } else {
    EXPECT_EQ(line, "");
    EXPECT_EQ(said, "");
  }
}

const BufferCase BUFFER_CASES[] = {
    {"LinksOwnWindow", "the link's own window with the process's rights", false, false},
    {"PastTheLimitsWithoutTheRight", "a window past the limits without the right to pass them", true, true},
    {"PastTheLimitsWithTheProcesssRights", "a window past the limits with the process's rights", false, true},
};
INSTANTIATE_TEST_SUITE_P(Cases, LinkSocketBuffers, ::testing::ValuesIn(BUFFER_CASES),
                         [](const auto& info) { return std::string(info.param.id); });

TEST(LinkBufferNotice, NamesWhatFellShort) {
  const struct {
    quic::SocketBuffers got;
    const char* line;
  } cases[] = {
      {{4'259'840, 4'259'840}, ""},
      {{9'000'000, 9'000'000}, ""},
      {{212'992, 4'259'840}, "link: UDP socket buffers smaller than asked: receive 212992 of 4259840 bytes\n"},
      {{4'259'840, 212'992}, "link: UDP socket buffers smaller than asked: send 212992 of 4259840 bytes\n"},
      {{4'194'304, 4'194'304},
       "link: UDP socket buffers smaller than asked: receive 4194304 of 4259840 bytes, send 4194304 of 4259840 "
       "bytes\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(quic::buffer_notice(c.got, 4'259'840), c.line);
}

}  // namespace
}  // namespace tarvek::link::testing
