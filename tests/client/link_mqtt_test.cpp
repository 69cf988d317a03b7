// The link end to end: our client, the QUIC test router relaying to mosquitto, and mosquitto's
// own MQTT 5 clients on the other side.
#include <gtest/gtest.h>

#include "tarvek-link/src/wire/mqtt.hpp"
#include "tests/client/link_fixture.hpp"
#include "tests/support/wire/mosquitto.hpp"

namespace tarvek::link::testing {
namespace {

using test::Mosquitto;
using test::QuicRouter;

// Each test here starts a mosquitto broker with the QUIC router in front of it, connects our
// client to the router and checks what crosses between the two sides. The router is built from the
// broker's port, so the broker must be declared first, and on teardown the router goes before the
// broker it relays to. The client's side moves only while the test thread drives the io_context
// through run or pump_for. The far end is a mosquitto program or, for the large messages, the
// client itself subscribed to its own topic.
struct Hub {
  Mosquitto broker;
  QuicRouter router{router_options(broker.port())};
};

// Holds an accessor of the PKI and not a path, so that listing the cases does not create the PKI;
// the test body makes the call.
struct IdentityForm {
  const char* name;
  std::filesystem::path (test::pki::Pki::*file)() const;
};
void PrintTo(const IdentityForm& c, std::ostream* os) { *os << c.name; }

class LinkThroughBroker : public ::testing::TestWithParam<IdentityForm> {};

// The subscription has to be granted before mosquitto_pub runs: the message is not retained, so
// the broker would not keep it for a later subscriber.
TEST_P(LinkThroughBroker, ReceivesWhatMosquittoPubSendsOnTheCommandTopic) {
  asio::io_context io;
  Hub hub;
  // The inner parentheses are needed because a call binds tighter than the .* operator.
  auto tls = tls_from((TestPki::get().pki.*GetParam().file)());
  auto client = run(io, LinkClient::connect_with_timeout(options_for(hub.router.port()), tls, quick_timing()));
  ASSERT_TRUE(client) << error_chain_text(client.error());
  auto sub = run(io, client->subscribe({Topic::command("site-test")}));
  ASSERT_TRUE(sub) << error_chain_text(sub.error());

  const std::string payload = R"({"id":"6f1c2a9e-0b7d-4e3f-8a21-5c4d3b2a1f00","op":"station.state"})";
  auto pub = test::run_program("/usr/bin/mosquitto_pub", {"-V", "mqttv5", "-h", "127.0.0.1", "-p",
                                                          std::to_string(hub.broker.port()), "-t",
                                                          "tarvek/v3/site-test/command", "-m", payload});
  ASSERT_EQ(pub.exit_code, 0) << pub.err;
  auto m = run(io, client->next_message());
  ASSERT_TRUE(m.has_value()) << client->close_reason();
  EXPECT_EQ(m->topic, Topic::command("site-test"));
  EXPECT_EQ(text_of(m->payload), payload);
}

INSTANTIATE_TEST_SUITE_P(IdentityForms, LinkThroughBroker,
                         ::testing::Values(IdentityForm{"Pfx", &test::pki::Pki::client_identity_json},
                                           IdentityForm{"Pem", &test::pki::Pki::client_pem_identity_json}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LinkMqtt, MosquittoSubSeesWhatWePublish) {
  asio::io_context io;
  Hub hub;
  auto client = run(io, LinkClient::connect_with_timeout(options_for(hub.router.port()), site_tls(), quick_timing()));
  ASSERT_TRUE(client) << error_chain_text(client.error());

  test::TempDir dir;
  // With -C 1 the program exits with 0 after one message, and with -W 10 it gives up after ten
  // seconds. The loop below stops at eight, so its own limit comes first.
  test::BackgroundProgram sub("/usr/bin/mosquitto_sub",
                              {"-V", "mqttv5", "-h", "127.0.0.1", "-p", std::to_string(hub.broker.port()), "-t",
                               "tarvek/v3/site-test/state", "-C", "1", "-W", "10"},
                              dir / "out", dir / "err");
  const std::string state = R"({"agent":{"version":"0.2.16"}})";
  // mosquitto_sub gives no sign that it has subscribed: publish until it has one message.
  const auto until = std::chrono::steady_clock::now() + 8s;
  while (!sub.poll() && std::chrono::steady_clock::now() < until) {
    // Success means that the message was queued; the pumping after it gives the link time to write
    // it out.
    ASSERT_TRUE(run(io, client->publish(Topic::state("site-test"), bytes_of(state))));
    pump_for(io, 100ms);
  }
  // An empty poll means that the program is still running. It becomes -2, so running out of time
  // fails here like a bad exit code.
  ASSERT_EQ(sub.poll().value_or(-2), 0) << test::read_file(dir / "err");
  // mosquitto_sub adds a line break after the payload.
  EXPECT_EQ(test::read_file(dir / "out"), state + "\n");
  EXPECT_EQ(client->close_reason(), "still open");
}

TEST(LinkMqtt, TheBrokerAnswersTheKeepAliveAndALinkTheRouterClosesSaysWhy) {
  asio::io_context io;
  Hub hub;
  auto timing = quick_timing();
  // The 1500 ms of pumping outlast the silence limit of 1 s, so the link can only stay open if it
  // hears from the router in between.
  timing.ping_interval = 100ms;
  timing.silence_limit = 1s;
  auto client = run(io, LinkClient::connect_with_timeout(options_for(hub.router.port()), site_tls(), timing));
  ASSERT_TRUE(client) << error_chain_text(client.error());
  pump_for(io, 1500ms);  // PINGREQ every 100 ms, each answered by mosquitto
  ASSERT_EQ(client->close_reason(), "still open");
  hub.router.close_all(0x10, "router restarting");
  EXPECT_FALSE(run(io, client->next_message()).has_value());
  const auto reason = client->close_reason();
  // rfind with position 0 tests for a prefix. The read error between the prefix and the router's
  // phrase is left unchecked.
  EXPECT_EQ(reason.rfind("connection lost: ", 0), 0u) << reason;
  EXPECT_NE(reason.find("; router: router restarting"), std::string::npos) << reason;
}

// Large messages after a long run of small ones: each side of the stream must keep giving its
// peer flow-control credit while a packet is only partly read. The 4 MB case stays under the
// link's packet limit.
TEST(LinkMqtt, LargeMessagesBothWaysAfterAThousandSmallOnes) {
  // The 64 bytes leave room for the topic and the headers around the largest payload, so lowering
  // the packet limit too far stops the build.
  static_assert(4'000'000 + 64 < link::mqtt::MQTT_PACKET_LIMIT);
  asio::io_context io;
  Hub hub;
  auto client = run(io, LinkClient::connect_with_timeout(options_for(hub.router.port()), site_tls(), quick_timing()));
  ASSERT_TRUE(client) << error_chain_text(client.error());
  // What the client publishes on its command topic, the broker sends back to it.
  const Topic topic = Topic::command("site-test");
  auto sub = run(io, client->subscribe({topic}));
  ASSERT_TRUE(sub) << error_chain_text(sub.error());

  // Only one message is under way at a time, so the next one received must be the echo of the one
  // just published. The 30 s replace run's usual 10 s for the large payloads; past them run
  // throws.
  auto round_trip = [&](const std::vector<std::uint8_t>& payload) -> ::testing::AssertionResult {
    auto pub = run(io, client->publish(topic, payload), 30s);
    if (!pub) return ::testing::AssertionFailure() << error_chain_text(pub.error());
    auto m = run(io, client->next_message(), 30s);
    if (!m) return ::testing::AssertionFailure() << "link ended: " << client->close_reason();
    if (m->payload != payload) return ::testing::AssertionFailure() << "payload of " << m->payload.size() << " bytes differs";
    return ::testing::AssertionSuccess();
  };

  // The counter makes each payload different, so an echo that is repeated or late fails the
  // comparison.
  for (int i = 0; i < 1000; ++i) {
    const std::string command = R"({"id":"6f1c2a9e-0b7d-4e3f-8a21-5c4d3b2a1f00","op":"station.state","n":)" +
                                std::to_string(i) + "}";
    ASSERT_TRUE(round_trip(bytes_of(command))) << "small message " << i;
  }
  for (std::size_t size : {1'000'000u, 4'000'000u}) {
    std::vector<std::uint8_t> big(size);
    // Neighbouring bytes step by 31 % 26 = 5 letters, giving a, f, k and so on. The i / 997 term
    // shifts the pattern by one letter after each 997 bytes: byte 997 is u where the plain pattern
    // has t. This helps to expose a block that was lost or moved.
    for (std::size_t i = 0; i < size; ++i) big[i] = static_cast<std::uint8_t>('a' + (i * 31 + i / 997) % 26);
    EXPECT_TRUE(round_trip(big)) << size << " bytes";
  }
  EXPECT_EQ(client->close_reason(), "still open");
}

}  // namespace
}  // namespace tarvek::link::testing
