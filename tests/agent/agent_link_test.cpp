// The station's agent loop against the QUIC test router and mosquitto, with short waits: its
// attempts and back-off, the link status it keeps, the commands it hands on and what it
// publishes. A second link client, on a router of its own, watches the hub's side.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "src/agent/agent_loop.hpp"
#include "src/station/link_thread.hpp"
#include "tests/client/link_fixture.hpp"
#include "tests/support/wire/mosquitto.hpp"

namespace tarvek::agent {
namespace {

using namespace std::chrono_literals;
using link::testing::pump_until;
using station::CommandQueue;
using station::LinkStatus;
using station::station_hooks;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace lt = link::testing;

constexpr const char* SITE = "site-test";
constexpr const char* CMD_ID = "6f1c2a9e-0b7d-4e3f-8a21-5c4d3b2a1f00";
// The hub's clients are UUIDs: the link reads reply topics of no other form.
constexpr const char* CLIENT = "3d8e4f1a-2b7c-4d9e-8f01-a2b3c4d5e6f7";

// The tests vary the first wait and the cap; the link's own waits are the fixture's short ones.
AgentLoopTiming quick(std::chrono::milliseconds first, std::chrono::milliseconds max) {
  AgentLoopTiming t;
  t.first_backoff = first;
  t.max_backoff = max;
  t.link = lt::quick_timing();
  return t;
}

// The router answers this way until a test calls set_script({}), which lets the next attempt
// through.
test::RouterScript refuse_connect() {
  test::RouterScript s;
  s.connect_reply = test::connack_bytes(0x87);  // not authorized
  return s;
}

// One agent loop with the station's hooks on the test's own runtime, with everything it says
// recorded. The runtime is declared first so that it goes last, with the loop in it.
struct Station {
  asio::io_context io;
  // Left empty by tests whose link never gets past the router; those routers are given port 0.
  std::optional<test::Mosquitto> broker;
  std::unique_ptr<test::QuicRouter> router;
  OutboundSender outbound;
  // Exists from construction, so a test can queue messages before start() hands this end to the
  // loop.
  std::optional<OutboundReceiver> outbound_end;
  std::shared_ptr<LinkStatus> status = std::make_shared<LinkStatus>();
  // Empty until start() makes the queue.
  std::optional<CommandQueue::Receiver> commands;
  struct Line {
    Clock::time_point at;
    std::string text;
  };
  // The time of each line is what gaps() measures the back-off by.
  std::vector<Line> lines;
  std::vector<json::Json> statuses;  // LinkStatus after each change

  explicit Station(bool with_broker, test::RouterScript script = {}) {
    // The broker comes first because the router's options need its port.
    if (with_broker) broker.emplace();
    router = std::make_unique<test::QuicRouter>(lt::router_options(broker ? broker->port() : 0), std::move(script));
    auto [s, r] = OutboundQueue::make();
    outbound = std::move(s);
    outbound_end.emplace(std::move(r));
  }

  // Call it once at most: it moves the receiving end of the outbound queue into the loop. The
  // hooks and the log callback keep `this`, so the Station must stay where it is.
  void start(AgentLoopTiming timing) {
    auto [cs, cr] = CommandQueue::make();
    commands.emplace(std::move(cr));
    AgentHooks hooks = station_hooks(std::move(cs), status);
    // The capture copies the station's own hook before the assignment replaces it. The copy runs
    // first, so the snapshot taken afterwards already holds the new status.
    hooks.link_change = [this, inner = hooks.link_change](bool up, const std::optional<std::string>& text) {
      inner(up, text);
      statuses.push_back(status->copy());
    };
    // This starts nothing by itself; the loop advances while the test runs io.
    asio::co_spawn(io,
                   agent_loop(lt::options_for(router->port()), lt::site_tls(), SITE, std::move(*outbound_end),
                              std::move(hooks), timing,
                              [this](std::string_view line) { lines.push_back({Clock::now(), std::string(line)}); }),
                   asio::detached);
  }

  // The predicate should check what the loop has done so far; a false result means the limit
  // passed first.
  bool pump(std::function<bool()> pred, std::chrono::milliseconds limit = 10s) { return pump_until(io, pred, limit); }
  bool up() const { return status->copy()["up"] == true; }

  // One entry fewer than there are lines, and none for zero or one line. Each gap is cut to whole
  // milliseconds, so a wait of at least 100 ms never shows as 99.
  std::vector<std::chrono::milliseconds> gaps() const {
    std::vector<std::chrono::milliseconds> out;
    for (std::size_t k = 1; k < lines.size(); ++k)
      out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(lines[k].at - lines[k - 1].at));
    return out;
  }
};

// The hub's side: a client on a router of its own, relaying to the station's broker.
struct Watcher {
  test::QuicRouter router;
  std::optional<link::LinkClient> client;
  std::vector<link::InboundMessage> seen;

  // Needs a Station built with a broker, as its port is read here. The constructor runs the
  // station's io until it is connected and subscribed, so a loop that was already started advances
  // meanwhile.
  Watcher(Station& station) : router(lt::router_options(station.broker->port())) {
    auto c = lt::run(station.io, link::LinkClient::connect_with_timeout(lt::options_for(router.port()), lt::site_tls(),
                                                                        lt::quick_timing()));
    // Thrown because the fatal ASSERT macros return from the function and cannot be used in a
    // constructor.
    if (!c) throw std::runtime_error(error_chain_text(c.error()));
    client.emplace(std::move(*c));
    auto sub = lt::run(station.io, client->subscribe({link::Topic::event(SITE), link::Topic::state(SITE),
                                                      link::Topic::reply(SITE, CLIENT)}));
    if (!sub) throw std::runtime_error(error_chain_text(sub.error()));
    // Collects messages in the background for as long as the test runs io. It uses `this`, so the
    // Watcher must be alive whenever io runs.
    asio::co_spawn(
        station.io,
        [this]() -> asio::awaitable<void> {
          while (auto m = co_await client->next_message()) seen.push_back(std::move(*m));
        },
        asio::detached);
  }

  // Runs io until the publish has finished, so two calls in a row send their commands one after
  // the other.
  void send_command(Station& station, const std::string& payload) {
    auto r = lt::run(station.io, client->publish(link::Topic::command(SITE), lt::bytes_of(payload)));
    if (!r) throw std::runtime_error(error_chain_text(r.error()));
  }
};

std::string payload_of(const link::InboundMessage& m) { return lt::text_of(m.payload); }

// Each failed attempt writes one line, so the times between lines show the back-off.
TEST(AgentLoop, AnUnreachableHubIsTriedAgainWithDoublingWaitsUpToTheCap) {
  Station st(false, refuse_connect());
  st.start(quick(100ms, 250ms));
  // Six lines give the five gaps checked below.
  ASSERT_TRUE(st.pump([&] { return st.lines.size() >= 6; }, 20s));
  for (const auto& l : st.lines) {
    EXPECT_EQ(l.text.rfind("link: ", 0), 0u) << l.text;
    EXPECT_NE(l.text.find("router refused the connection"), std::string::npos) << l.text;
  }
  const auto g = st.gaps();
  // Gaps are the wait plus one attempt: at least 100, 200, 250, 250, 250 ms, and the capped ones
  // well below the 800 and 1600 ms that doubling without a cap would give.
  const std::chrono::milliseconds least[] = {100ms, 200ms, 250ms, 250ms, 250ms};
  for (std::size_t k = 0; k < 5; ++k) EXPECT_GE(g[k], least[k]) << k;
  EXPECT_LT(g[3], 600ms);
  EXPECT_LT(g[4], 600ms);
  // The link never came up, so no change was reported and the status keeps its initial value,
  // without an error text.
  EXPECT_TRUE(st.statuses.empty());
  EXPECT_EQ(json::to_compact(st.status->copy()), R"({"up":false})");
}

// Covers the whole course of a link: refused, up, closed by the router, and up again with the
// back-off reset.
TEST(AgentLoop, ALinkTheRouterClosesIsReportedDownAndTriedAgainAfterTheFirstWait) {
  Station st(true, refuse_connect());
  st.start(quick(100ms, 1600ms));
  // Three refusals: the next wait would be 800 ms.
  ASSERT_TRUE(st.pump([&] { return st.lines.size() >= 3; }, 20s));
  // The loop is now in its third wait, 400 ms, so the new script is in place before the fourth
  // attempt.
  st.router->set_script({});
  ASSERT_TRUE(st.pump([&] { return st.up(); }));
  ASSERT_EQ(st.statuses.size(), 1u);
  EXPECT_EQ(json::to_compact(st.statuses[0]), R"({"host":"127.0.0.1","up":true})");

  st.router->close_all(0, "maintenance");
  ASSERT_TRUE(st.pump([&] { return st.statuses.size() >= 2; }));
  const auto down_at = Clock::now();
  const json::Json down = st.statuses[1];
  EXPECT_EQ(down["up"], false);
  const std::string error = down["error"].get<std::string>();
  EXPECT_EQ(error.rfind("router connection closed: ", 0), 0u) << error;
  EXPECT_NE(error.find("maintenance"), std::string::npos) << error;
  // Three refusals and the closed link; coming up writes no line.
  ASSERT_EQ(st.lines.size(), 4u);
  EXPECT_EQ(st.lines[3].text, "link: " + error + "\n");

  // The wait starts again at 100 ms instead of going on to 800 ms.
  ASSERT_TRUE(st.pump([&] { return st.statuses.size() >= 3; }));
  const auto again = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - down_at);
  // The bound is 90 and not 100 because down_at is read after the pump has noticed the change,
  // slightly later than the loop's wait began.
  EXPECT_GE(again, 90ms);
  EXPECT_LT(again, 700ms);
  EXPECT_EQ(st.statuses[2]["up"], true);
  EXPECT_EQ(st.lines.size(), 4u);
}

// The router's close phrase is outside text: it cannot add lines of its own or reach a terminal
// as control bytes.
TEST(AgentLoop, TheRouterCloseReasonIsPrintedEscapedOnOneLine) {
  Station st(true);
  st.start(quick(100ms, 400ms));
  ASSERT_TRUE(st.pump([&] { return st.up(); }));
  st.router->close_all(0, "bye\nlink: forged line\x1b[2J\r");
  ASSERT_TRUE(st.pump([&] { return !st.lines.empty(); }));
  const std::string line = st.lines[0].text;
  EXPECT_EQ(line.rfind("link: router connection closed: ", 0), 0u) << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  EXPECT_EQ(line.find_first_of("\x1b\r"), std::string::npos) << line;
  EXPECT_NE(line.find("; router: bye\\u000alink: forged line\\u001b[2J\\u000d"), std::string::npos) << line;
  ASSERT_GE(st.statuses.size(), 2u);
  EXPECT_EQ(st.statuses[1]["error"].get<std::string>() + "\n", line.substr(6));
}

TEST(AgentLoop, AnUnreadableCommandIsReportedAndTheLinkStaysForTheNextOne) {
  Station st(true);
  st.start(quick(100ms, 400ms));
  // The link counts as up once its subscription is accepted, so the loop is listening before the
  // first command is sent.
  ASSERT_TRUE(st.pump([&] { return st.up(); }));
  Watcher hub(st);
  // JSON cut off before its closing brace, which cannot be parsed.
  hub.send_command(st, "{\"id\": 5");
  const std::string good = std::string(R"({"id":")") + CMD_ID + R"(","op":"station.state","client":")" + CLIENT + R"("})";
  hub.send_command(st, good);
  std::optional<link::Command> got;
  ASSERT_TRUE(st.pump([&] {
    // try_value() takes the command out of the queue, so the result is kept and the queue is left
    // alone once there is one.
    if (!got) got = st.commands->try_value();
    return got.has_value();
  }));
  EXPECT_EQ(got->id, CMD_ID);
  EXPECT_EQ(got->op, "station.state");
  EXPECT_EQ(got->client, CLIENT);
  // The unreadable command accounts for the one line; the good one writes none.
  ASSERT_EQ(st.lines.size(), 1u);
  EXPECT_EQ(st.lines[0].text.rfind("link: unreadable command: ", 0), 0u) << st.lines[0].text;
  EXPECT_EQ(st.statuses.size(), 1u);  // up once, never down
}

TEST(AgentLoop, MessagesQueuedDuringTheFirstAttemptArePublishedInOrderOnTheirTopics) {
  Station st(true);
  // Subscribed before the loop starts, so the first messages it publishes are seen.
  Watcher hub(st);
  const std::vector<Outbound> queued = {
      Outbound::event(json::Json{{"seq", 1}, {"kind", "started"}, {"t", 1.5}}),
      Outbound::state(json::Json{{"agent", {{"version", "0.2.16"}}}}),
      Outbound::reply(CLIENT, json::Json{{"id", CMD_ID}, {"status", "done"}}),
      Outbound::event(json::Json{{"seq", 2}, {"kind", "command"}, {"t", 2.5}}),
  };
  // Sent before start(), so all four are waiting when the first attempt begins.
  for (const auto& m : queued) ASSERT_TRUE(st.outbound.send(m));
  st.start(quick(100ms, 400ms));
  ASSERT_TRUE(st.pump([&] { return hub.seen.size() >= queued.size(); }));
  // The payloads are compact JSON with sorted keys: "seq" is given first above but comes out after
  // "kind".
  const struct {
    const char* topic;
    const char* payload;
  } expected[] = {
      {"tarvek/v3/site-test/event", R"({"kind":"started","seq":1,"t":1.5})"},
      {"tarvek/v3/site-test/state", R"({"agent":{"version":"0.2.16"}})"},
      {"tarvek/v3/site-test/reply/3d8e4f1a-2b7c-4d9e-8f01-a2b3c4d5e6f7", R"({"id":"6f1c2a9e-0b7d-4e3f-8a21-5c4d3b2a1f00","status":"done"})"},
      {"tarvek/v3/site-test/event", R"({"kind":"command","seq":2,"t":2.5})"},
  };
  ASSERT_EQ(hub.seen.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(hub.seen[k].topic.render(), expected[k].topic) << k;
    EXPECT_EQ(payload_of(hub.seen[k]), expected[k].payload) << k;
  }
  EXPECT_TRUE(st.lines.empty());
}

// Unlike messages queued before the first attempt, those sent between a failure and the next
// attempt are discarded, so the hub gets no stale events after an outage.
TEST(AgentLoop, MessagesQueuedWhileItWaitsAreDropped) {
  Station st(true, refuse_connect());
  Watcher hub(st);
  st.start(quick(300ms, 600ms));
  ASSERT_TRUE(st.pump([&] { return st.lines.size() >= 1; }));
  // Falls into the 300 ms wait after the first refusal.
  ASSERT_TRUE(st.outbound.send(Outbound::event(json::Json{{"kind", "while waiting"}})));
  ASSERT_TRUE(st.pump([&] { return st.lines.size() >= 2; }));
  // Falls into the 600 ms wait after the second refusal; the script changed next lets the third
  // attempt succeed.
  ASSERT_TRUE(st.outbound.send(Outbound::event(json::Json{{"kind", "in the second wait"}})));
  st.router->set_script({});
  ASSERT_TRUE(st.pump([&] { return st.up(); }));
  ASSERT_TRUE(st.outbound.send(Outbound::event(json::Json{{"kind", "while up"}})));
  ASSERT_TRUE(st.pump([&] { return !hub.seen.empty(); }));
  // Gives a message that should have been dropped time to arrive before the count is checked.
  lt::pump_for(st.io, 200ms);
  ASSERT_EQ(hub.seen.size(), 1u);
  EXPECT_EQ(payload_of(hub.seen[0]), R"({"kind":"while up"})");
}

TEST(AgentLoop, ARefusedSubscriptionIsAFailedAttempt) {
  test::RouterScript s;
  // The connection itself is accepted and the subscription refused, so the attempt fails one step
  // later than with refuse_connect().
  s.connect_reply = test::connack_bytes(0);
  s.suback_codes = std::vector<std::uint8_t>{0x87};
  Station st(false, s);
  st.start(quick(100ms, 1600ms));
  // Four lines give the three gaps checked below.
  ASSERT_TRUE(st.pump([&] { return st.lines.size() >= 4; }, 20s));
  for (const auto& l : st.lines) EXPECT_NE(l.text.find("refused"), std::string::npos) << l.text;
  EXPECT_TRUE(st.statuses.empty());  // never up, so never reported
  const auto g = st.gaps();
  // The delay went on doubling (100, 200, 400 ms) instead of starting again at 100.
  EXPECT_GE(g[0], 100ms);
  EXPECT_GE(g[1], 200ms);
  EXPECT_GE(g[2], 400ms);
}

TEST(AgentLoop, AClosedOutboundQueueSleepsOutTheWait) {
  Station st(true);
  // Replaces the only sender, which closes the queue before the loop reads from it.
  st.outbound = OutboundSender{};  // every sender gone
  st.start(quick(250ms, 1000ms));
  const auto start = Clock::now();
  lt::pump_for(st.io, 1500ms);
  const auto elapsed = Clock::now() - start;
  // Each link ends at once with "agent ended" and the wait restarts at 250 ms: at most one
  // attempt per 250 ms, not one per handshake.
  ASSERT_GE(st.lines.size(), 2u);
  // The first attempt needs no wait, hence the + 1: 1500 ms of running allows 1500 / 250 + 1 = 7
  // lines.
  EXPECT_LE(st.lines.size(), static_cast<std::size_t>(elapsed / 250ms) + 1);
  for (const auto& l : st.lines) EXPECT_EQ(l.text, "link: agent ended\n");
  for (std::size_t k = 1; k < st.lines.size(); ++k) EXPECT_GE(st.lines[k].at - st.lines[k - 1].at, 250ms);
}

TEST(AgentLoop, AMessageTheTopicOrThePacketCannotCarryIsDroppedAndTheLinkStays) {
  Station st(true);
  Watcher hub(st);
  st.start(quick(100ms, 400ms));
  ASSERT_TRUE(st.pump([&] { return st.up(); }));
  const json::Json reply = {{"id", CMD_ID}, {"status", "done"}};
  // None of these can stand as one level of a topic: a slash, an empty text, the two MQTT
  // wildcards and a NUL. The length 4 keeps the NUL, where a plain literal would end at "ops".
  for (std::string client : {std::string(CLIENT) + "/x", std::string(), std::string("#"), std::string("+"),
                             std::string("ops\0", 4)}) {
    ASSERT_TRUE(st.outbound.send(Outbound::reply(client, reply)));
  }
  // The text alone fills the packet limit, and its JSON quotes already put the payload two bytes
  // over.
  ASSERT_TRUE(st.outbound.send(Outbound::event(json::Json(std::string(link::mqtt::MQTT_PACKET_LIMIT, 'x')))));
  // Sent last on purpose: its arrival shows that the loop got past the six before it.
  ASSERT_TRUE(st.outbound.send(Outbound::reply(CLIENT, reply)));
  ASSERT_TRUE(st.pump([&] { return !hub.seen.empty(); }));
  lt::pump_for(st.io, 200ms);
  ASSERT_EQ(hub.seen.size(), 1u);
  EXPECT_EQ(hub.seen[0].topic, link::Topic::reply(SITE, CLIENT));
  // Five replies with unusable clients and one oversized event, one line each.
  ASSERT_EQ(st.lines.size(), 6u);
  for (const auto& l : st.lines) EXPECT_NE(l.text.find(" not sent: "), std::string::npos) << l.text;
  EXPECT_EQ(st.statuses.size(), 1u);  // still the first link
  EXPECT_TRUE(st.up());
}

}  // namespace
}  // namespace tarvek::agent
