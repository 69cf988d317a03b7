// Parts of the link that need no peer: the address rules, client ids, packet ids, the transport
// settings table, and the queue that carries the roles' messages across threads.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tarvek-link/src/client/link_client_internal.hpp"
#include "tarvek-link/src/client/link_task.hpp"
#include "tarvek-link/src/wire/ids.hpp"

namespace tarvek::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::make_address;

// Drives one coroutine to its end from an ordinary test function and hands back its result. The
// outer lambda coroutine moves the awaited value into out, which is an optional so that T needs no
// default constructor and an unfinished run can be told from a finished one.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); }, asio::detached);
  // An io_context that has run out of work stays stopped, and run_for would then return at once.
  // Restarting lets the same io serve several calls in a row.
  io.restart();
  io.run_for(5s);
  // An empty out covers both a coroutine still waiting after 5 s and one that threw, because
  // detached discards the exception.
  if (!out) throw std::runtime_error("did not finish");
  return std::move(*out);
}

TEST(LinkAddress, TheHostAndPortAreCheckedFirst) {
  struct Case {
    std::string host;
    std::uint16_t port;
    bool ok;
  };
  // Refused are an empty host, port 0, and a host containing a slash or an at sign. "::1" passes
  // here although the link needs IPv4: this check looks at the form of the address, and the family
  // is decided later by first_ipv4.
  for (const auto& c : std::vector<Case>{{"", 4433, false},
                                         {"hub.example", 0, false},
                                         {"hub.example/x", 4433, false},
                                         {"user@hub.example", 4433, false},
                                         {"/", 1, false},
                                         {"hub.example", 4433, true},
                                         {"127.0.0.1", 1, true},
                                         {"::1", 4433, true}}) {
    auto r = check_router_address(c.host, c.port);
    EXPECT_EQ(r.has_value(), c.ok) << c.host << ":" << c.port;
    if (!r) {
      EXPECT_EQ(error_chain_text(r.error()), "invalid router address");
    }
  }
}

TEST(LinkAddress, TheFirstIpv4AddressIsTheRouters) {
  auto v4a = make_address("10.1.2.3"), v4b = make_address("10.9.9.9"), v6 = make_address("2001:db8::1");
  EXPECT_EQ(*first_ipv4({v4a, v4b}), v4a.to_v4());
  EXPECT_EQ(*first_ipv4({v6, v4b, v4a}), v4b.to_v4()) << "an IPv6 address first is passed over";
  for (const auto& none : std::vector<std::vector<asio::ip::address>>{{}, {v6}, {v6, make_address("::1")}}) {
    auto r = first_ipv4(none);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_chain_text(r.error()), "router has no IPv4 address");
  }
}

TEST(LinkAddress, LoopbackRoutersAreReachedFromLoopback) {
  EXPECT_EQ(local_address_for(asio::ip::make_address_v4("127.0.0.1")), asio::ip::address_v4::loopback());
  EXPECT_EQ(local_address_for(asio::ip::make_address_v4("127.200.1.9")), asio::ip::address_v4::loopback());
  EXPECT_EQ(local_address_for(asio::ip::make_address_v4("10.0.0.1")), asio::ip::address_v4::any());
  EXPECT_EQ(local_address_for(asio::ip::make_address_v4("128.0.0.1")), asio::ip::address_v4::any());
}

TEST(LinkAddress, ConnectRefusesBeforeAnyLookupOrSocket) {
  asio::io_context io;
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string error;
  };
  // The first three rows fail the host and port check. The last two pass it, being well-formed
  // IPv6 literals, and fail at the next step with the text that first_ipv4 gives.
  for (const auto& c : std::vector<Case>{{"a/b", 1, "invalid router address"},
                                         {"", 1, "invalid router address"},
                                         {"127.0.0.1", 0, "invalid router address"},
                                         {"::1", 4433, "router has no IPv4 address"},
                                         {"2001:db8::7", 4433, "router has no IPv4 address"}}) {
    LinkOptions o;
    o.host = c.host;
    o.port = c.port;
    // No TLS settings are needed to get this far: the address fails first.
    auto r = run(io, LinkClient::connect(o, nullptr));
    ASSERT_FALSE(r) << c.host;
    EXPECT_EQ(error_chain_text(r.error()), c.error) << c.host;
  }
}

TEST(LinkIds, ClientIdsAreRandomVersionFourUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = random_client_id();
    ASSERT_TRUE(is_canonical_uuid(id)) << id;
    // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group (8+1+4+1) and holds
    // the version. Index 19 starts the fourth group, where the two variant bits 10 leave just 8,
    // 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(LinkIds, PacketIdsRunFromOneToSixtyThousandAndNeverZero) {
  // The counter holds the id given last, so starting from 0 makes the first id 1. The caller owns
  // the counter, and each call moves it on.
  std::uint16_t counter = 0;
  EXPECT_EQ(take_packet_id(counter), 1);
  EXPECT_EQ(take_packet_id(counter), 2);
  // The wrap happens after 60,000: a counter of 59,999 gives 60,000, and the next call starts
  // again at 1 instead of passing through 0.
  counter = 59'999;
  EXPECT_EQ(take_packet_id(counter), 60'000);
  EXPECT_EQ(take_packet_id(counter), 1);
  counter = 65'535;  // cannot happen through take_packet_id, but stays in range
  // The rule is counter % 60,000 + 1, so 65,535 leaves 5,535 and gives 5,536.
  EXPECT_EQ(take_packet_id(counter), 5'536);
  counter = 0;
  // Two full rounds of the cycle: i = 59,999 expects 60,000, and i = 60,000 expects 1 again.
  for (int i = 0; i < 120'000; ++i) {
    auto id = take_packet_id(counter);
    ASSERT_GE(id, 1);
    ASSERT_LE(id, 60'000);
    ASSERT_EQ(id, i % 60'000 + 1);
  }
}

TEST(LinkTransport, TheSettingsTableOfTheLink) {
  auto c = link_transport_config();
  // Four keep-alive intervals of 10 s fit into the 45 s idle timeout, so a few lost keep-alives do
  // not end the connection. Whoever changes one of the two values has to look at the other.
  EXPECT_EQ(c->idle_timeout, 45s);
  EXPECT_EQ(c->keep_alive_interval, 10s);
  EXPECT_FALSE(c->path_mtu_discovery);
  EXPECT_EQ(c->initial_mtu, 1200u);
  EXPECT_EQ(c->min_mtu, 1200u);
  EXPECT_EQ(c->max_concurrent_bidi_streams, 1u);
  EXPECT_EQ(c->max_concurrent_uni_streams, 0u);
  // 4,259,840 is 4 MiB plus 64 KiB. The stream and connection windows are equal, so the single
  // permitted stream can use the whole connection allowance.
  EXPECT_EQ(c->stream_receive_window, 4'259'840u);
  EXPECT_EQ(c->receive_window, 4'259'840u);
  EXPECT_EQ(c->send_window, 10'000'000u);
  EXPECT_EQ(c->initial_rtt, 333ms);
  // Ten datagrams of the initial 1,200 byte MTU.
  EXPECT_EQ(c->initial_congestion_window, 12'000u);
  EXPECT_EQ(c->crypto_buffer_size, 16'384u);
  EXPECT_EQ(c->datagram_receive_buffer, 1'250'000u);
  EXPECT_EQ(c->datagram_send_buffer, 1'048'576u);
  EXPECT_EQ(c->packet_reorder_threshold, 3u);
  // 9/8 is 1.125, which a double holds exactly, so comparing with == is sound here.
  EXPECT_EQ(c->time_reorder_threshold, 9.0 / 8.0);
  EXPECT_EQ(c->persistent_congestion_threshold, 3u);
  EXPECT_FALSE(c->ack_frequency);
  EXPECT_TRUE(c->allow_spin);
  EXPECT_FALSE(c->pad_to_mtu);
  EXPECT_TRUE(c->send_fairness);
  EXPECT_TRUE(c->segmentation_offload);
  // The transport can carry out every value of the table.
  EXPECT_TRUE(quic::check_transport_config(*c));
  // Each call makes a new object.
  EXPECT_NE(link_transport_config().get(), c.get());
  // The times in LinkTiming replace those of the table: idle_timeout keeps its name, while
  // quic_keep_alive arrives as keep_alive_interval.
  LinkTiming quick;
  quick.idle_timeout = 2s;
  quick.quic_keep_alive = 500ms;
  EXPECT_EQ(link_transport_config(quick)->idle_timeout, 2s);
  EXPECT_EQ(link_transport_config(quick)->keep_alive_interval, 500ms);
}

TEST(LinkTransport, ValuesTheTransportCannotCarryOutAreRefused) {
  using C = quic::TransportConfig;
  // Lambdas without captures convert to plain function pointers, which lets the table hold them.
  // Each one changes a single field of a table that check_transport_config accepts, so a refusal
  // can be put down to that field.
  const std::vector<std::pair<const char*, void (*)(C&)>> changes{
      {"packet threshold", [](C& c) { c.packet_reorder_threshold = 4; }},
      {"time threshold", [](C& c) { c.time_reorder_threshold = 1.25; }},
      {"persistent congestion", [](C& c) { c.persistent_congestion_threshold = 2; }},
      {"minimum MTU", [](C& c) { c.min_mtu = 1280; }},
      {"initial MTU", [](C& c) { c.initial_mtu = 1000; }},
      {"initial window", [](C& c) { c.initial_congestion_window = 14'720; }},
      {"ACK frequency", [](C& c) { c.ack_frequency = true; }},
      {"padding", [](C& c) { c.pad_to_mtu = true; }},
  };
  for (const auto& [name, change] : changes) {
    // A fresh copy for each row keeps one change from leaking into the next.
    C c = *link_transport_config();
    change(c);
    EXPECT_FALSE(quic::check_transport_config(c)) << name;
  }
}

// Parts of a second are cut off, not rounded: 39,999 ms shows as 39 s and 999 ms as 0 s.
TEST(LinkTask, SilenceIsShownInWholeSeconds) {
  EXPECT_EQ(silence_text(30s), "router silent for 30 s");
  EXPECT_EQ(silence_text(39'999ms), "router silent for 39 s");
  EXPECT_EQ(silence_text(999ms), "router silent for 0 s");
}

TEST(UnboundedQueue, CarriesMessagesFromOtherThreadsInOrderAndEndsWithTheLastSender) {
  asio::io_context io;
  auto [tx, rx] = UnboundedQueue<int>::make();
  std::vector<int> got;
  bool ended = false;
  // The coroutine does not start before io.run_for below. By then both threads have finished, so
  // all 10,000 messages are already waiting in the queue when the first receive runs.
  asio::co_spawn(io, [&, r = std::move(rx)]() mutable -> asio::awaitable<void> {
    for (;;) {
      auto v = co_await r.receive();
      if (!v) break;
      got.push_back(*v);
    }
    ended = true;
  }, asio::detached);
  // This thread gets a copy of the sender, and the next one takes tx itself by move. No sender is
  // then left in the test body; one kept here would hold the queue open, and the receive loop
  // would never see its end.
  std::thread a([s = tx] {
    for (int i = 0; i < 5000; ++i) s.send(i);
  });
  std::thread b([s = std::move(tx)] {
    for (int i = 5000; i < 10000; ++i) s.send(i);
  });
  a.join();
  b.join();
  io.run_for(5s);
  // Set only when receive returned an empty value, so this tells a proper end of the queue from
  // run_for giving up after 5 s.
  ASSERT_TRUE(ended);
  ASSERT_EQ(got.size(), 10000u);
  // Each sender's messages keep their order.
  int last_a = -1, last_b = 4999;
  // The two senders may interleave in any way, so order is checked per sender. last_a and last_b
  // start one below the first value of their range, and a strict rise also rules out duplicates.
  for (int v : got) {
    if (v < 5000) {
      EXPECT_GT(v, last_a);
      last_a = v;
    } else {
      EXPECT_GT(v, last_b);
      last_b = v;
    }
  }
}

TEST(UnboundedQueue, ASendAfterTheReceiverIsGoneFails) {
  auto [tx, rx] = UnboundedQueue<int>::make();
  // A send succeeds as soon as the receiver exists, with nobody waiting in receive. Moving rx into
  // the inner block then destroys the receiving end at the closing brace, and the moved-from rx no
  // longer counts as one.
  EXPECT_TRUE(tx.send(1));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(2));
}

}  // namespace
}  // namespace tarvek::link
