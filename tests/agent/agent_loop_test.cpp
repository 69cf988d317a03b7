// The agent loop's decisions without a router: the back-off, what happens to a message queued
// while the loop waits, and what an inbound or outbound message becomes.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "src/agent/agent_loop.hpp"
#include "src/agent/reply_size.hpp"
#include "tarvek-link/src/wire/mqtt.hpp"

namespace tarvek::agent {
namespace {

using namespace std::chrono_literals;
using link::mqtt::MQTT_PACKET_LIMIT;

// One Backoff object runs through the whole table, so each row depends on the rows before it and
// cannot be moved alone. The wait doubles as 1, 2, 4, 8, 16 s, and the next doubling, 32 s, is cut
// to 30 s and stays there. An attempt whose link was up waits 1 s again, and the failure after it
// goes on with 2 s, not with the old wait.
TEST(Backoff, DoublesFromOneSecondToThirtyAndStartsAgainAfterAnUpLink) {
  const AgentLoopTiming defaults;
  EXPECT_EQ(defaults.link.connect_timeout, 15s);  // the link's own waits are handed on unchanged
  Backoff backoff(defaults);
  const struct {
    bool link_was_up;
    std::chrono::milliseconds wait;
  } steps[] = {{false, 1s}, {false, 2s},  {false, 4s}, {false, 8s}, {false, 16s}, {false, 30s}, {false, 30s},
               {true, 1s},  {false, 2s},  {false, 4s}, {true, 1s},  {true, 1s},   {false, 2s}};
  // The trace carries the row's index because several rows hold the same values and could not be
  // told apart by them.
  int k = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(k++);
    EXPECT_EQ(backoff.after_attempt(s.link_was_up), s.wait);
  }
}

// A queued message wins over the deadline. With one still queued when the time is up, the steps
// are Drop, then Finish once the queue looks empty, so a message from the waiting time is not left
// over for the next link.
TEST(Backoff, WaitStepDropsQueuedMessagesFirstAndSleepsOutAClosedQueue) {
  const struct {
    QueueLook look;
    bool deadline_passed;
    WaitStep step;
  } cases[] = {
      {QueueLook::Message, false, WaitStep::Drop},
      {QueueLook::Message, true, WaitStep::Drop},  // still queued at the deadline: dropped too
      {QueueLook::Empty, false, WaitStep::WaitForEither},
      {QueueLook::Empty, true, WaitStep::Finish},
      {QueueLook::Closed, false, WaitStep::SleepOut},  // not an end of the wait: no reconnect storm
      {QueueLook::Closed, true, WaitStep::Finish},
  };
  for (const auto& c : cases) {
    // The look is cast to int because a scoped enum does not convert to a number by itself.
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.look) << " " << c.deadline_passed);
    EXPECT_EQ(backoff_step(c.look, c.deadline_passed), c.step);
  }
}

// The size the loop checks must be the size the encoder writes, at the length-field steps and
// at the limit itself.
TEST(OutboundSize, MatchesTheEncodedPublishUpToTheLimit) {
  // This topic is 28 bytes long, and every size below depends on that.
  const std::string topic = "tarvek/v3/site-a/reply/ops-7";
  // An empty payload has a one-byte length field; at the limit it takes four.
  const std::size_t at_limit = MQTT_PACKET_LIMIT - publish_packet_size(topic, 0) - 3;
  // The MQTT length field grows by a byte at 128, 16,384 and 2,097,152. With the topic added, 100
  // is past the first step and 16,400 past the second, while at_limit needs all four bytes. A size
  // formula that assumed a fixed header would agree with the encoder for some of these payloads
  // and not for others.
  for (std::size_t payload : {std::size_t{0}, std::size_t{90}, std::size_t{100}, std::size_t{16'300},
                              std::size_t{16'400}, std::size_t{2'097'100}, at_limit - 3, at_limit}) {
    SCOPED_TRACE(payload);
    link::mqtt::Publish p;
    p.topic = topic;
    p.payload.assign(payload, 'x');
    auto encoded = link::mqtt::encode_packet(link::mqtt::Packet(p));
    ASSERT_TRUE(encoded) << error_chain_text(encoded.error());
    EXPECT_EQ(publish_packet_size(topic, payload), encoded->size());
  }
  // This ties the subtraction above to the limit: the empty packet's size, three more length bytes
  // and at_limit add up to it exactly. One more payload byte must then make the encoder itself
  // refuse.
  EXPECT_EQ(publish_packet_size(topic, at_limit), MQTT_PACKET_LIMIT);
  link::mqtt::Publish over;
  over.topic = topic;
  over.payload.assign(at_limit + 1, 'x');
  EXPECT_FALSE(link::mqtt::encode_packet(link::mqtt::Packet(over)));
}

// A Publication gives an empty text, so a message that was wrongly let through shows up as a plain
// difference from the expected line instead of an exception from std::get.
std::string dropped_line(const std::variant<Publication, Dropped>& v) {
  const auto* d = std::get_if<Dropped>(&v);
  return d ? d->line : "";
}

TEST(PrepareOutbound, ARepliesClientMustNameOneTopicLevel) {
  const json::Json reply = {{"id", "6f1c2a9e-0b7d-4e3f-8a21-5c4d3b2a1f00"}, {"status", "done"}};
  // The refused names are the empty one and those holding a level separator, a wildcard or a NUL.
  // The NUL case is built with its length, 5, since a plain literal would end at "ops". The column
  // `shown` is the name as JSON text, which keeps such a byte visible in the log line.
  const struct {
    std::string client;
    const char* shown;
  } bad[] = {{"", R"("")"}, {"ops/7", R"("ops/7")"}, {"+", R"("+")"}, {"#", R"("#")"},
             {std::string("ops\0x", 5), R"("ops\u0000x")"}, {"a/#", R"("a/#")"}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(dropped_line(prepare_outbound(Outbound::reply(c.client, reply), "site-a")),
              std::string("link: reply not sent: client id ") + c.shown + " cannot name a reply topic\n");
  }
  // Dots, hyphens and underscores are ordinary characters within a topic level, so this name
  // reaches the topic unchanged.
  auto ok = prepare_outbound(Outbound::reply("ops-7.a_b", reply), "site-a");
  ASSERT_TRUE(std::holds_alternative<Publication>(ok)) << dropped_line(ok);
  EXPECT_EQ(std::get<Publication>(ok).topic.render(), "tarvek/v3/site-a/reply/ops-7.a_b");
  const std::string payload(std::get<Publication>(ok).payload.begin(), std::get<Publication>(ok).payload.end());
  EXPECT_EQ(payload, R"({"id":"6f1c2a9e-0b7d-4e3f-8a21-5c4d3b2a1f00","status":"done"})");
}

TEST(PrepareOutbound, OverThePacketLimitAMessageIsDroppedAReplyAnsweredFailed) {
  const std::string topic = "tarvek/v3/site-a/state";
  // A JSON string of n characters is n + 2 bytes in compact form; the length field takes four.
  const std::size_t fits = MQTT_PACKET_LIMIT - publish_packet_size(topic, 0) - 3 - 2;
  auto at_limit = prepare_outbound(Outbound::state(json::Json(std::string(fits, 'x'))), "site-a");
  ASSERT_TRUE(std::holds_alternative<Publication>(at_limit)) << dropped_line(at_limit);
  EXPECT_EQ(std::get<Publication>(at_limit).payload.size(), fits + 2);

  const struct {
    Outbound message;
    std::string line;
  } over[] = {
      {Outbound::state(json::Json(std::string(fits + 1, 'x'))),
       "link: state not sent: 4194305 bytes is more than the MQTT packet limit of 4194304 bytes\n"},
      {Outbound::event(json::Json(std::string(fits + 1000, 'x'))),
       "link: event not sent: 4195304 bytes is more than the MQTT packet limit of 4194304 bytes\n"},
  };
  for (const auto& c : over) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(dropped_line(prepare_outbound(c.message, "site-a")), c.line);
  }

  // A reply is never dropped for its size: the requester gets a short failed answer instead.
  json::Json big = {{"id", "6f1c2a9e-0b7d-4e3f-8a21-5c4d3b2a1f00"}, {"status", "done"},
                    {"result", std::string(fits, 'x')}};
  const std::size_t big_size = json::to_compact(big).size();
  auto reply = prepare_outbound(Outbound::reply("ops-7", big), "site-a");
  ASSERT_TRUE(std::holds_alternative<Publication>(reply)) << dropped_line(reply);
  EXPECT_EQ(std::get<Publication>(reply).topic.render(), "tarvek/v3/site-a/reply/ops-7");
  const auto& bytes = std::get<Publication>(reply).payload;
  EXPECT_EQ(json::parse_generic(std::string(bytes.begin(), bytes.end())).value(),
            (json::Json{{"id", "6f1c2a9e-0b7d-4e3f-8a21-5c4d3b2a1f00"},
                        {"status", "failed"},
                        {"error", "reply too large for the link: " + std::to_string(big_size) + " bytes, at most " +
                                      std::to_string(reply_payload_limit("ops-7")) + " bytes fit"}}));
}

TEST(ReplySize, AResultMeasuredOnceSizesAndFitsTheReplyAsMeasuringTheWholeReplyDoes) {
  const std::string client = "ops-7";
  const auto make = [](link::Status status, json::Json result, std::optional<std::string> error = std::nullopt) {
    link::Reply r;
    r.id = "6f1c2a9e-0b7d-4e3f-8a21-5c4d3b2a1f00";
    r.status = status;
    r.result = std::move(result);
    r.error = std::move(error);
    return r;
  };
  // The result of a reply whose compact text is exactly the limit, and one byte over it.
  const std::size_t envelope = json::to_compact(make(link::Status::Done, "").to_generic()).size();
  const std::size_t room = reply_payload_limit(client) - envelope;
  const struct {
    const char* name;
    link::Reply reply;
  } cases[] = {
      {"a list", make(link::Status::Done, {{"jobs", json::Json::array({{{"id", "a"}, {"n", 1.5}}, nullptr})}})},
      {"escapes and other scripts", make(link::Status::Done, "\u00e9t\u00e9 \"x\"\t\u0001")},
      {"a byte that is not UTF-8", make(link::Status::Done, "a\xff" "b")},
      {"no result", make(link::Status::Done, nullptr)},
      {"an error", make(link::Status::Rejected, nullptr, "invalid op")},
      {"a result and an error", make(link::Status::Failed, {{"partial", true}}, "stopped")},
      {"at the limit", make(link::Status::Done, std::string(room, 'x'))},
      {"one byte over", make(link::Status::Done, std::string(room + 1, 'x'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t result_bytes = c.reply.result.is_null() ? 0 : json::to_compact(c.reply.result).size();
    EXPECT_EQ(reply_compact_size(c.reply, result_bytes), json::to_compact(c.reply.to_generic()).size());
    link::Reply measured = c.reply;
    link::Reply given = c.reply;
    const bool measured_replaced = fit_reply(measured, client);
    EXPECT_EQ(fit_reply(given, client, result_bytes), measured_replaced);
    EXPECT_EQ(json::to_compact(given.to_generic()), json::to_compact(measured.to_generic()));
  }
}

TEST(ReadInbound, CommandsAreReadOnlyFromTheCommandTopic) {
  const auto message = [](link::Topic topic, std::string payload) {
    return link::InboundMessage{std::move(topic), std::vector<std::uint8_t>(payload.begin(), payload.end())};
  };
  auto cmd = read_inbound(message(link::Topic::command("site-a"),
                                  R"({"id":"6f1c2a9e-0b7d-4e3f-8a21-5c4d3b2a1f00","op":"station.state","client":"ops-7"})"));
  ASSERT_TRUE(std::holds_alternative<link::Command>(cmd));
  EXPECT_EQ(std::get<link::Command>(cmd).op, "station.state");
  EXPECT_EQ(std::get<link::Command>(cmd).client, "ops-7");

  // The rows are text that is no JSON, a missing member, a byte that is not UTF-8, and a second
  // object after a complete one. Only the missing member has its reason spelled out; the others
  // fix just the start of the line.
  const struct {
    std::string payload;
    const char* line_starts;
  } unreadable[] = {
      {"not json", "link: unreadable command: "},
      {R"({"id":"6f1c2a9e-0b7d-4e3f-8a21-5c4d3b2a1f00"})", "link: unreadable command: missing field `op`"},
      {"{\"id\":\"\xff\",\"op\":\"x\"}", "link: unreadable command: "},
      {R"({"id":"a","op":"b"} {"id":"c","op":"d"})", "link: unreadable command: "},
  };
  for (const auto& c : unreadable) {
    SCOPED_TRACE(c.payload);
    auto r = read_inbound(message(link::Topic::command("site-a"), c.payload));
    ASSERT_TRUE(std::holds_alternative<Dropped>(r));
    const std::string& line = std::get<Dropped>(r).line;
    // rfind with position 0 can match only at the start, so it serves as a prefix test.
    EXPECT_EQ(line.rfind(c.line_starts, 0), 0u) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;  // one line
  }
  // The payload has the shape of a command, so it is the topic alone that makes the result Ignored
  // rather than a Command or a Dropped line.
  for (auto topic : {link::Topic::state("site-a"), link::Topic::event("site-a"), link::Topic::reply("site-a", "ops-7")}) {
    EXPECT_TRUE(std::holds_alternative<Ignored>(read_inbound(message(topic, R"({"id":"a","op":"b"})"))));
  }
}

}  // namespace
}  // namespace tarvek::agent
