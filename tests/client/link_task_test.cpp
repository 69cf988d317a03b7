// The running link against the QUIC test router: keep-alive, the silence rule, what the router
// sends, back-pressure, the end texts, subscribe and publish, and the agent loop's wait.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/detached.hpp>
#include <variant>

#include "tarvek-link/src/wire/mqtt.hpp"
#include "tests/client/link_fixture.hpp"

namespace tarvek::link::testing {
namespace {

using test::QuicRouter;
using test::RouterScript;

// These tests connect a client to a router that follows a script, then inject raw MQTT bytes or
// close the connection and check the messages, the bytes written and the text of close_reason.
// Live holds the io_context, router and client of one such link. The client's side advances only
// inside run, pump_until and pump_for, so a test must pump before it looks for an effect that no
// awaited call has waited for. Waits are shortened per test so that the timer under test is the
// one that fires first.
const Topic COMMAND = Topic::command("site-test");

// A router that answers by itself (no broker): CONNACK, PINGRESP, SUBACK granting QoS 0.
struct Live {
  // Connects before it returns, so a test starts with a running link. A failure is thrown because
  // the ASSERT macros of GoogleTest cannot be used in a constructor.
  explicit Live(RouterScript script = {}, LinkTiming timing = quick_timing())
      : router(router_options(), std::move(script)) {
    auto c = run(io, LinkClient::connect_with_timeout(options_for(router.port()), site_tls(), timing));
    if (!c) throw std::runtime_error(error_chain_text(c.error()));
    client.emplace(std::move(*c));
  }
  ~Live() { client.reset(); }

  // Every packet the client wrote, in order.
  std::vector<mqtt::Packet> sent() const {
    // Decodes from the first byte at each call, so a later call can return a longer list. Decoding
    // stops at the first result that is not a whole packet, such as a tail still arriving, and
    // leaves the rest out.
    auto bytes = router.last_client_bytes();
    std::vector<mqtt::Packet> out;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      auto d = mqtt::decode_packet(std::span(bytes).subspan(pos));
      if (!std::holds_alternative<mqtt::Decoded>(d)) break;
      out.push_back(std::get<mqtt::Decoded>(d).packet);
      pos += std::get<mqtt::Decoded>(d).size;
    }
    return out;
  }
  std::size_t pings_sent() const {
    std::size_t n = 0;
    for (const auto& p : sent()) n += std::holds_alternative<mqtt::PingReq>(p);
    return n;
  }
  // Compares only the start, so a longer text that begins with "still open" counts as running too.
  bool ended() { return client->close_reason().rfind("still open", 0) != 0; }
  // Waits for the end of the inbound messages, taking what comes.
  std::optional<InboundMessage> next() { return run(io, client->next_message()); }

  // Members are destroyed in reverse order, so the io_context must stay first to outlive what runs
  // on it.
  asio::io_context io;
  QuicRouter router;
  // Optional because the client exists only once the connect in the constructor body has
  // succeeded.
  std::optional<LinkClient> client;
};

// The 150 ms limit is shorter than the 200 ms interval, so a ping that waited for the first
// interval would come too late.
TEST(LinkTask, PingsAtOnceThenEveryInterval) {
  Live live;
  ASSERT_TRUE(pump_until(live.io, [&] { return live.pings_sent() >= 1; }, 150ms)) << "no PINGREQ at the start";
  pump_for(live.io, 1000ms);
  // 200 ms apart: five more in a second, give or take a tick at either end.
  EXPECT_GE(live.pings_sent(), 5u);
  // The first ping and five more make six; 5 to 7 allows one either way.
  EXPECT_LE(live.pings_sent(), 7u);
  EXPECT_EQ(live.client->close_reason(), "still open");
}

TEST(LinkTask, ABlockedWriterWithNothingReadEndsTheLinkAsSilence) {
  RouterScript script;
  script.stall_after_connect = true;  // reads nothing more: its 32 KiB window runs out
  script.stream_window = 32 * 1024;
  auto timing = quick_timing();
  timing.silence_limit = 1s;
  Live live(script, timing);
  // The payload is about three times the 32 KiB window, so the writer gets stuck part of the way.
  // The publish still succeeds, as it only queues the message.
  auto pub = run(live.io, live.client->publish(COMMAND, std::vector<std::uint8_t>(100'000, 'x')));
  ASSERT_TRUE(pub);
  // Three seconds leave room for the silence limit of 1 s and stay below the idle timeout of 5 s.
  ASSERT_TRUE(pump_until(live.io, [&] { return live.ended(); }, 3s));
  EXPECT_EQ(live.client->close_reason(), "router silent for 1 s");
  EXPECT_FALSE(live.next().has_value());
}

// The counterpart of the blocked writer: pings go unanswered for three times the silence limit,
// yet the link must stay open because the writer still gets through and QUIC still answers.
TEST(LinkTask, ARouterWhoseMqttSideIsQuietButWhoseQuicSideAnswersIsNotSilent) {
  RouterScript script;
  script.connect_reply = test::connack_bytes(0);
  script.answer_pings = false;
  auto timing = quick_timing();
  timing.silence_limit = 500ms;
  timing.ping_interval = 100ms;
  Live live(script, timing);
  pump_for(live.io, 1500ms);
  EXPECT_EQ(live.client->close_reason(), "still open");
  // About 15 pings are due in 1500 ms at 100 ms apart; the lower bound of 10 leaves room for a
  // slow machine.
  EXPECT_GE(live.pings_sent(), 10u);
}

TEST(LinkTask, ARouterThatVanishesIsFoundByTheIdleTimeout) {
  auto timing = quick_timing();
  // The silence limit stays at 5 s, so the idle timeout of 600 ms is the first to fire. The
  // keep-alive has to be shorter than the idle timeout, or a quiet but healthy connection would
  // run into it.
  timing.idle_timeout = 600ms;
  timing.quic_keep_alive = 200ms;
  Live live({}, timing);
  live.router.vanish();
  EXPECT_FALSE(live.next().has_value());
  const auto reason = live.client->close_reason();
  // The first "timed out" is the read error, the second the reason the connection ended. There is
  // no "router:" part because the router sent no close.
  EXPECT_EQ(reason, "connection lost: timed out; timed out");
}

// A topic is dropped when it does not parse, as with the reply whose last part is not a UUID. The
// state of another site parses and is delivered, so the site name is not what is filtered. A
// dropped message does not end the link.
TEST(LinkTask, PublishesAreDeliveredInOrderAndForeignTopicsDropped) {
  Live live;
  std::vector<std::uint8_t> bytes;
  for (const auto& [topic, payload] : std::vector<std::pair<std::string, std::string>>{
           {"tarvek/v3/site-test/command", "one"},
           {"elsewhere/topic", "dropped"},
           {"tarvek/v3/site-test/reply/NOT-A-UUID", "dropped too"},
           {"tarvek/v3/other_site/state", "two"},
       }) {
    auto b = test::publish_bytes(topic, payload);
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  live.router.inject(bytes);
  auto a = live.next();
  auto b = live.next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->topic, COMMAND);
  EXPECT_EQ(text_of(a->payload), "one");
  EXPECT_EQ(b->topic, Topic::state("other_site"));
  EXPECT_EQ(text_of(b->payload), "two");
  EXPECT_EQ(live.client->close_reason(), "still open");
}

TEST(LinkTask, ADisconnectEndsTheLinkAfterTheQueuedMessagesAndTheRouterCloseIsShown) {
  Live live;
  auto bytes = test::publish_bytes("tarvek/v3/site-test/command", "queued");
  // A DISCONNECT packet: type 14 in the upper four bits and a remaining length of 0.
  bytes.insert(bytes.end(), {0xE0, 0x00});
  live.router.inject(bytes);
  auto m = live.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(text_of(m->payload), "queued");
  EXPECT_FALSE(live.next().has_value());
  EXPECT_EQ(live.client->close_reason(), "closed");
  // The QUIC connection stays open until the router closes it.
  live.router.close_all(7, "maintenance");
  // The reason can still grow after the link has ended. The router's close is noticed only while
  // io is driven, hence the pumping before the check.
  ASSERT_TRUE(pump_until(live.io, [&] { return live.client->close_reason() != "closed"; }));
  EXPECT_EQ(live.client->close_reason(), "closed; router: maintenance");
}

// The phrase appears twice: once inside the read error, next to the application code 3, and once
// as the router's own words.
TEST(LinkTask, ARouterCloseWhileRunningIsTheReadErrorAndTheRouterPhrase) {
  Live live;
  live.router.close_all(3, "going away");
  EXPECT_FALSE(live.next().has_value());
  EXPECT_EQ(live.client->close_reason(),
            "connection lost: closed by peer: application error 3: going away; router: going away");
}

// The reason is compared as a prefix, so a case need not spell out details that follow it.
struct EndCase {
  const char* name;
  std::vector<std::uint8_t> bytes;  // what the router sends
  const char* reason;               // the start of close_reason
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class LinkTaskEnd : public ::testing::TestWithParam<EndCase> {};

// None of the cases carries a deliverable message, so the first wait must already return the end.
TEST_P(LinkTaskEnd, EndsWithItsText) {
  Live live;
  live.router.inject(GetParam().bytes);
  EXPECT_FALSE(live.next().has_value());
  EXPECT_EQ(live.client->close_reason().rfind(GetParam().reason, 0), 0u) << live.client->close_reason();
}

// The packet type is the upper half of the first byte: 0x40 is 4, 0x00 is 0 and 0xF0 is 15, which
// MQTT 5 defines as AUTH but this link rejects. OverLimit announces 1 + 2 * 128 * 128 * 128 =
// 4194305 bytes and sends none of them, so the length alone must cause the refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkTaskEnd,
    ::testing::Values(EndCase{"PubAck", {0x40, 0x02, 0x00, 0x07}, "unexpected packet PUBACK"},
                      EndCase{"Connack", test::connack_bytes(0), "unexpected packet CONNACK"},
                      EndCase{"ReservedType", {0x00, 0x00}, "invalid MQTT packet: InvalidPacketType(0)"},
                      EndCase{"Auth", {0xF0, 0x00}, "invalid MQTT packet: InvalidPacketType(15)"},
                      EndCase{"OverLimit", {0x30, 0x81, 0x80, 0x80, 0x02}, "invalid MQTT packet: PayloadSizeLimitExceeded"}),
    [](const auto& info) { return std::string(info.param.name); });

// The stream ends inside a packet, and the link reports the end of the stream, not a decoding
// error.
TEST(LinkTask, TheRouterFinishingTheStreamEndsTheLink) {
  Live live;
  live.router.inject({0x30});  // half a packet, then the end
  live.router.finish_streams();
  EXPECT_FALSE(live.next().has_value());
  EXPECT_EQ(live.client->close_reason(), "MQTT stream ended");
}

TEST(LinkTask, AFullInboundQueueHoldsTheReaderBack) {
  Live live;
  std::vector<std::uint8_t> bytes;
  // With room for 1024 messages this makes 1030, enough to fill the queue and leave several unread
  // behind it.
  const int n = static_cast<int>(INBOUND_QUEUE_CAPACITY) + 6;
  for (int i = 0; i < n; ++i) {
    auto b = test::publish_bytes("tarvek/v3/site-test/command", std::to_string(i));
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  bytes.insert(bytes.end(), {0xE0, 0x00});
  live.router.inject(bytes);
  // Nothing is taken: the reader stops at the 1025th PUBLISH and never reaches the DISCONNECT.
  pump_for(live.io, 500ms);
  // Had the reader gone on past the full queue, it would have met the DISCONNECT and the reason
  // would be "closed".
  EXPECT_EQ(live.client->close_reason(), "still open");
  // Taking messages frees room and lets the reader continue. All of them, "0" to "1029", must come
  // out in order before the end is reported.
  for (int i = 0; i < n; ++i) {
    auto m = live.next();
    ASSERT_TRUE(m) << i;
    ASSERT_EQ(text_of(m->payload), std::to_string(i));
  }
  EXPECT_FALSE(live.next().has_value());
  EXPECT_EQ(live.client->close_reason(), "closed");
}

TEST(LinkOps, APublishTooLargeIsQueuedAndThenEndsTheLink) {
  Live live;
  // The payload alone is as large as the limit, so the topic and header push the packet over it.
  // The size is judged after queueing, so the caller sees success and the error shows up only as
  // the reason the link ended.
  auto r = run(live.io, live.client->publish(COMMAND, std::vector<std::uint8_t>(mqtt::MQTT_PACKET_LIMIT, 'x')));
  ASSERT_TRUE(r) << "queued";
  EXPECT_FALSE(live.next().has_value());
  EXPECT_EQ(live.client->close_reason(), "MQTT packet too large");
}

TEST(LinkOps, AfterTheEndPublishAndSubscribeFailAtOnce) {
  Live live;
  live.router.inject({0xE0, 0x00});
  EXPECT_FALSE(live.next().has_value());
  auto p = run(live.io, live.client->publish(COMMAND, bytes_of("x")));
  ASSERT_FALSE(p);
  EXPECT_EQ(error_chain_text(p.error()), "connection closed");
  // The 200 ms are well below the subscribe timeout of 1 s. A subscribe that waited for a reply on
  // the dead link would make run throw.
  auto s = run(live.io, live.client->subscribe({COMMAND}), 200ms);
  ASSERT_FALSE(s);
  EXPECT_EQ(error_chain_text(s.error()), "connection closed");
}

TEST(LinkOps, PublishWritesAQosZeroPublish) {
  Live live;
  ASSERT_TRUE(run(live.io, live.client->publish(Topic::event("site-test"), bytes_of("{\"seq\":1}"))));
  // Publishing returns once the message is queued, so the test pumps until the router has recorded
  // the packet. This also ensures that the loop below finds something to check.
  ASSERT_TRUE(pump_until(live.io, [&] {
    for (const auto& p : live.sent())
      if (std::holds_alternative<mqtt::Publish>(p)) return true;
    return false;
  }));
  for (const auto& p : live.sent()) {
    if (const auto* pub = std::get_if<mqtt::Publish>(&p)) {
      EXPECT_EQ(pub->topic, "tarvek/v3/site-test/event");
      EXPECT_EQ(text_of(pub->payload), "{\"seq\":1}");
      EXPECT_EQ(pub->qos, mqtt::QoS::AtMostOnce);
      EXPECT_FALSE(pub->retain);
      EXPECT_FALSE(pub->dup);
      EXPECT_EQ(pub->properties, mqtt::Properties{});
    }
  }
}

TEST(LinkOps, SubscribeSendsOneQosZeroFilterPerTopicWithPacketIdOne) {
  Live live;
  const std::vector<Topic> topics{COMMAND, Topic::reply("site-test", "0d8f6c1e-2b7a-4c3d-9e5f-1a2b3c4d5e6f")};
  auto r = run(live.io, live.client->subscribe(topics));
  ASSERT_TRUE(r) << error_chain_text(r.error());
  const mqtt::Subscribe* sub = nullptr;
  // The pointer found below refers into this vector, so the list needs a name; looping over the
  // temporary from live.sent() would leave the pointer dangling. No pumping is needed, since
  // subscribe returned only after the router's answer to the packet.
  auto sent = live.sent();
  for (const auto& p : sent)
    if ((sub = std::get_if<mqtt::Subscribe>(&p))) break;
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->packet_id, 1);
  ASSERT_EQ(sub->filters.size(), 2u);
  EXPECT_EQ(sub->filters[0], (mqtt::SubscriptionFilter{"tarvek/v3/site-test/command", mqtt::QoS::AtMostOnce, false, false, 0}));
  EXPECT_EQ(sub->filters[1].filter, "tarvek/v3/site-test/reply/0d8f6c1e-2b7a-4c3d-9e5f-1a2b3c4d5e6f");
  EXPECT_EQ(sub->properties, mqtt::Properties{});
}

// The refusal must come before a packet id is taken, so the first real subscription still gets 1
// and is the only one sent.
TEST(LinkOps, NothingToSubscribeLeavesThePacketIdAlone) {
  Live live;
  auto r = run(live.io, live.client->subscribe({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(error_chain_text(r.error()), "nothing to subscribe");
  ASSERT_TRUE(run(live.io, live.client->subscribe({COMMAND})));
  std::vector<std::uint16_t> ids;
  for (const auto& p : live.sent())
    if (const auto* s = std::get_if<mqtt::Subscribe>(&p)) ids.push_back(s->packet_id);
  EXPECT_EQ(ids, std::vector<std::uint16_t>{1});
}

// The codes are what the router puts in its SUBACK. A null error means that the subscription is
// granted.
struct SubackCase {
  const char* name;
  std::vector<Topic> topics;
  std::vector<std::uint8_t> codes;
  const char* error;
};
void PrintTo(const SubackCase& c, std::ostream* os) { *os << c.name; }

class LinkSubscribe : public ::testing::TestWithParam<SubackCase> {};

TEST_P(LinkSubscribe, TheSubackDecides) {
  RouterScript script;
  script.suback_codes = GetParam().codes;
  Live live(script);
  auto r = run(live.io, live.client->subscribe(GetParam().topics));
  if (!GetParam().error) {
    EXPECT_TRUE(r) << error_chain_text(r.error());
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(error_chain_text(r.error()), GetParam().error);
  }
  EXPECT_EQ(live.client->close_reason(), "still open") << "a refused subscription does not end the link";
}

// Codes match topics by position, so in SecondTopic 0x00 grants the command topic and 0x97 refuses
// the state topic, which the error names. The link asks for QoS 0, and even a grant of QoS 1
// counts as a refusal. When the number of codes differs from the number of topics, no topic is
// named.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkSubscribe,
    ::testing::Values(
        SubackCase{"Granted", {COMMAND}, {0x00}, nullptr},
        SubackCase{"NotAuthorized", {COMMAND}, {0x87}, "subscription to tarvek/v3/site-test/command refused: NotAuthorized"},
        SubackCase{"QoS1CountsAsRefusal", {COMMAND}, {0x01}, "subscription to tarvek/v3/site-test/command refused: QoS1"},
        SubackCase{"SecondTopic", {COMMAND, Topic::state("site-test")}, {0x00, 0x97},
                   "subscription to tarvek/v3/site-test/state refused: QuotaExceeded"},
        SubackCase{"TooManyCodes", {COMMAND}, {0x00, 0x00}, "subscription reply incomplete"},
        SubackCase{"TooFewCodes", {COMMAND, Topic::state("site-test")}, {0x00}, "subscription reply incomplete"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LinkOps, AnUnansweredSubscribeTimesOutAndItsLateSubackIsIgnored) {
  RouterScript script;
  script.swallow_subscribe = true;
  auto timing = quick_timing();
  // Shorter than the 1 s of quick_timing; the elapsed time is checked against the same 300 ms, so
  // change both together.
  timing.subscribe_timeout = 300ms;
  Live live(script, timing);
  const auto start = std::chrono::steady_clock::now();
  auto r = run(live.io, live.client->subscribe({COMMAND}));
  ASSERT_FALSE(r);
  EXPECT_EQ(error_chain_text(r.error()), "subscribe timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // The late SUBACK finds nobody waiting; the link goes on, and the next id is 2.
  live.router.inject({0x90, 0x04, 0x00, 0x01, 0x00, 0x00});
  pump_for(live.io, 200ms);
  EXPECT_EQ(live.client->close_reason(), "still open");
  // The second subscribe is spawned and not passed to run, because the test has to inject the
  // SUBACK while the call is waiting. The coroutine writes to this variable and reads topics by
  // reference, so both must outlive it.
  std::optional<Result<void>> second;
  const std::vector<Topic> topics{COMMAND};
  asio::co_spawn(live.io, [&]() -> asio::awaitable<void> { second = co_await live.client->subscribe(topics); },
                 asio::detached);
  // Long enough for the SUBSCRIBE to go out, and short of the 300 ms after which the call would
  // time out.
  pump_for(live.io, 100ms);
  // A SUBACK with four bytes after the header: packet id 2, an empty property list and one code,
  // 0x00, which grants QoS 0. The id must be that of the waiting call.
  live.router.inject({0x90, 0x04, 0x00, 0x02, 0x00, 0x00});
  ASSERT_TRUE(pump_until(live.io, [&] { return second.has_value(); }));
  EXPECT_TRUE(*second);
}

TEST(LinkOps, WaitLinkOrOutboundServesBothSidesFairlyAndLosesNothing) {
  Live live;
  // Below the capacity of the inbound queue, so all messages of the link can be waiting before the
  // first one is taken.
  constexpr int N = 200;
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < N; ++i) {
    auto b = test::publish_bytes("tarvek/v3/site-test/command", "in" + std::to_string(i));
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  live.router.inject(bytes);
  auto [tx, rx] = UnboundedQueue<std::string>::make();
  // The roles send from their own threads.
  std::thread sender([tx = tx] {
    for (int i = 0; i < N; ++i) tx.send("out" + std::to_string(i));
  });
  sender.join();
  pump_for(live.io, 300ms);  // let every inbound message arrive

  int from_link = 0, from_roles = 0, link_in_first_half = 0;
  // Each round starts a new wait. If a wait took an item from both sides and returned just one,
  // the other would be lost; the running numbers and the totals would show it.
  for (int k = 0; k < 2 * N; ++k) {
    auto got = run(live.io, wait_link_or_outbound<std::string>(*live.client, rx));
    if (got.source == LinkOrOutbound<std::string>::Source::Link) {
      ASSERT_TRUE(got.message);
      EXPECT_EQ(text_of(got.message->payload), "in" + std::to_string(from_link));
      ++from_link;
      // Each side starts with N messages, so neither can run dry during the first N rounds and
      // each of those is a real choice. Later rounds may have one side left and say nothing about
      // fairness.
      if (k < N) ++link_in_first_half;
    } else {
      ASSERT_TRUE(got.outbound);
      EXPECT_EQ(*got.outbound, "out" + std::to_string(from_roles));
      ++from_roles;
    }
  }
  EXPECT_EQ(from_link, N);
  EXPECT_EQ(from_roles, N);
  // While both sides had messages, each was chosen about half of the time.
  EXPECT_GT(link_in_first_half, N / 2 - 40);
  // With N = 200 the count must lie between 61 and 139. A fair random choice gives 100 with a
  // standard deviation of about 7, so chance alone will hardly fail the test.
  EXPECT_LT(link_in_first_half, N / 2 + 40);

  // Every sender gone: the roles' side reports its end.
  tx = {};
  // The thread's copy of the sender went away with its lambda and the loop has emptied the queue,
  // so clearing tx leaves nothing to wait for. An outbound result without a value marks this end.
  auto end = run(live.io, wait_link_or_outbound<std::string>(*live.client, rx));
  EXPECT_EQ(end.source, LinkOrOutbound<std::string>::Source::Outbound);
  EXPECT_FALSE(end.outbound.has_value());
}

TEST(LinkOps, WaitLinkOrOutboundReportsTheEndOfTheLink) {
  Live live;
  // The sender stays alive and unused, so the roles' side is empty but not ended, and only the
  // link can complete the wait.
  auto [tx, rx] = UnboundedQueue<std::string>::make();
  live.router.inject({0xE0, 0x00});
  auto got = run(live.io, wait_link_or_outbound<std::string>(*live.client, rx));
  EXPECT_EQ(got.source, LinkOrOutbound<std::string>::Source::Link);
  EXPECT_FALSE(got.message.has_value());
  EXPECT_EQ(live.client->close_reason(), "closed");
  // A message of the roles arriving from another thread wakes the wait.
  Live other;
  auto [tx2, rx2] = UnboundedQueue<std::string>::make();
  // A second link is needed because the first has ended and would answer at once. The result is
  // kept outside the coroutine so that pump_until can watch for it.
  std::optional<LinkOrOutbound<std::string>> woke;
  asio::co_spawn(other.io, [&]() -> asio::awaitable<void> {
    woke = co_await wait_link_or_outbound<std::string>(*other.client, rx2);
  }, asio::detached);
  // Lets the coroutine reach its wait before anything is sent, so that the message has to wake it
  // and is not simply found in the queue.
  pump_for(other.io, 50ms);
  std::thread([tx2 = tx2] { tx2.send("late"); }).join();
  ASSERT_TRUE(pump_until(other.io, [&] { return woke.has_value(); }));
  // tx2 still exists here, so an empty outbound value could not be excused as the end of the
  // queue.
  ASSERT_TRUE(woke->outbound);
  EXPECT_EQ(*woke->outbound, "late");
}

}  // namespace
}  // namespace tarvek::link::testing
