#include "src/agent/agent_loop.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/text.hpp"
#include "platform/console.hpp"
#include "src/agent/reply_size.hpp"
#include "tarvek-link/src/wire/mqtt.hpp"

namespace tarvek::agent {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

void write_to_stderr(std::string_view line) { platform::write_stderr(line); }

// With a first wait of 1 s and a maximum of 5 s, failed attempts wait 1, 2, 4, 5 and 5 s. A link
// that came up starts the row again at 1 s.
std::chrono::milliseconds Backoff::after_attempt(bool link_was_up) {
  if (link_was_up) next_ = first_;
  const auto wait = next_;
  next_ = std::min(next_ * 2, max_);
  return wait;
}

WaitStep backoff_step(QueueLook look, bool deadline_passed) {
  // The queue is looked at before the clock, so what is still queued at the deadline goes too.
  if (look == QueueLook::Message) return WaitStep::Drop;
  // This has to come before the test for a closed queue: with the timer already expired, SleepOut
  // would return at once, again and again.
  if (deadline_passed) return WaitStep::Finish;
  // A closed queue would end every wait at once and turn the back-off into a reconnect storm.
  if (look == QueueLook::Closed) return WaitStep::SleepOut;
  return WaitStep::WaitForEither;
}

std::size_t publish_packet_size(std::string_view topic, std::size_t payload_size) {
  // Topic length (2 bytes), topic, property length (1 byte: no properties), payload.
  const std::size_t remaining = 2 + topic.size() + 1 + payload_size;
  // MQTT stores this length with 7 bits to a byte, hence the steps at 2^7, 2^14 and 2^21. A topic
  // of 10 bytes and a payload of 200 give 213 remaining, 2 length bytes and a packet of 216.
  const std::size_t length_bytes = remaining < 128 ? 1 : remaining < 16'384 ? 2 : remaining < 2'097'152 ? 3 : 4;
  return 1 + length_bytes + remaining;
}

bool is_topic_safe_client(std::string_view client) {
  // The id has to stay one topic level: "/" would add a level, and "+" and "#" are wildcards. The
  // explicit length 4 keeps the zero byte in the set, where a plain literal would end before it.
  return !client.empty() && client.find_first_of(std::string_view("/+#\0", 4)) == std::string_view::npos;
}

namespace {

const char* kind_name(const Outbound& message) {
  // The numbers follow the order of the variant's alternatives; reordering those would silently
  // swap the words.
  switch (message.message.index()) {
    case 0: return "event";
    case 1: return "state";
    default: return "reply";
  }
}

}  // namespace

std::variant<Publication, Dropped> prepare_outbound(const Outbound& message, const std::string& site_id) {
  if (const auto* reply = std::get_if<Outbound::Reply>(&message.message); reply && !is_topic_safe_client(reply->client)) {
    return Dropped{"link: reply not sent: client id " + json::to_compact(json::Json(lossy_utf8(reply->client))) +
                   " cannot name a reply topic\n"};
  }
  link::Topic topic = outbound_topic(message, site_id);
  std::string payload = outbound_payload(message);
  std::size_t size = publish_packet_size(topic.render(), payload.size());
  if (const auto* reply = std::get_if<Outbound::Reply>(&message.message);
      reply && size > link::mqtt::MQTT_PACKET_LIMIT) {
    // The requester is told, not left waiting: a short failed answer goes in its place.
    payload = json::to_compact(
        oversized_reply(reply->value, payload.size(), reply_payload_limit(reply->client)));
    size = publish_packet_size(topic.render(), payload.size());
  }
  if (size > link::mqtt::MQTT_PACKET_LIMIT) {
    return Dropped{std::string("link: ") + kind_name(message) + " not sent: " + std::to_string(size) +
                   " bytes is more than the MQTT packet limit of " + std::to_string(link::mqtt::MQTT_PACKET_LIMIT) +
                   " bytes\n"};
  }
  return Publication{std::move(topic), std::vector<std::uint8_t>(payload.begin(), payload.end())};
}

std::variant<link::Command, Dropped, Ignored> read_inbound(const link::InboundMessage& message) {
  if (message.topic.kind != link::TopicKind::Command) return Ignored{};
  std::string_view text(reinterpret_cast<const char*>(message.payload.data()), message.payload.size());
  auto command = link::Command::from_text(text);
  if (!command) return Dropped{"link: unreadable command: " + error_chain_text(command.error()) + "\n"};
  return std::move(*command);
}

namespace {

// Lives as long as the loop; the attempts borrow it by reference.
struct LoopContext {
  link::LinkOptions options;
  link::TlsClientConfigPtr tls;
  std::string site_id;
  OutboundReceiver outbound;
  AgentHooks hooks;
  AgentLoopTiming timing;
  DiagnosticSink diagnostics;
};

// One attempt and, when it succeeds, the link until it ends. Returns why it ended; `up` tells
// whether the link came up. The client is gone (the link closed) once this returns.
asio::awaitable<Error> attempt(LoopContext& c, bool& up) {
  auto client = co_await link::LinkClient::connect_with_timeout(c.options, c.tls, c.timing.link);
  if (!client) co_return std::move(client.error());
  std::vector<link::Topic> topics{link::Topic::command(c.site_id)};
  auto sub = co_await client->subscribe(std::move(topics));
  if (!sub) co_return std::move(sub.error());
  // Set only after the subscription, so a router that accepts the connection but refuses the
  // subscription still lengthens the back-off, and no link-down call comes without a link-up call
  // before it.
  up = true;
  if (c.hooks.link_change) c.hooks.link_change(true, c.options.host);
  for (;;) {
    auto got = co_await link::wait_link_or_outbound<Outbound>(*client, c.outbound);
    if (got.source == link::LinkOrOutbound<Outbound>::Source::Link) {
      if (!got.message) {
        std::string why = "router connection closed: " + client->close_reason();
        co_return Error(std::move(why));
      }
      auto meaning = read_inbound(*got.message);
      if (auto* command = std::get_if<link::Command>(&meaning)) {
        // The loop goes on only when the hook returns, so a slow hook holds up traffic in both
        // directions.
        if (c.hooks.command) c.hooks.command(std::move(*command));
      } else if (auto* dropped = std::get_if<Dropped>(&meaning)) {
        c.diagnostics(dropped->line);
      }
      continue;
    }
    if (!got.outbound) co_return Error(std::string("agent ended"));
    auto prepared = prepare_outbound(*got.outbound, c.site_id);
    if (auto* dropped = std::get_if<Dropped>(&prepared)) {
      c.diagnostics(dropped->line);
      continue;
    }
    auto& p = std::get<Publication>(prepared);
    auto published = co_await client->publish(std::move(p.topic), std::move(p.payload));
    // The message has left the queue by now and is not put back.
    if (!published) co_return std::move(published.error());
  }
}

// Waits `delay`, dropping every Outbound message that is queued meanwhile.
asio::awaitable<void> back_off(OutboundReceiver& outbound, std::chrono::milliseconds delay) {
  using namespace asio::experimental::awaitable_operators;
  // Fixed once, so messages arriving during the wait do not prolong it.
  const auto deadline = Clock::now() + delay;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  for (;;) {
    auto p = outbound.poll();
    using K = OutboundReceiver::Poll::Kind;
    const QueueLook look = p.kind == K::Item ? QueueLook::Message : p.kind == K::Ended ? QueueLook::Closed : QueueLook::Empty;
    switch (backoff_step(look, Clock::now() >= deadline)) {
      case WaitStep::Drop:
        // The poll already took the message out of the queue; it is discarded when p goes out of
        // scope.
        break;
      case WaitStep::Finish:
        co_return;
      case WaitStep::SleepOut:
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        break;
      case WaitStep::WaitForEither:
        // Whichever ends first cancels the other. The result is not needed, since the next round
        // looks at queue and clock again.
        co_await (outbound.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        break;
    }
  }
}

}  // namespace

asio::awaitable<void> agent_loop(link::LinkOptions options, link::TlsClientConfigPtr tls, std::string site_id,
                                 OutboundReceiver outbound, AgentHooks hooks, AgentLoopTiming timing,
                                 DiagnosticSink diagnostics) {
  LoopContext c{std::move(options), std::move(tls),    std::move(site_id),    std::move(outbound),
                std::move(hooks),   std::move(timing), std::move(diagnostics)};
  if (!c.diagnostics) c.diagnostics = write_to_stderr;
  Backoff backoff(c.timing);
  for (;;) {
    bool up = false;
    const Error end = co_await attempt(c, up);
    const std::string text = error_chain_text(end);
    // The second argument is the reason here, but the host when the link comes up.
    if (up && c.hooks.link_change) c.hooks.link_change(false, text);
    c.diagnostics("link: " + text + "\n");
    co_await back_off(c.outbound, backoff.after_attempt(up));
  }
}

}  // namespace tarvek::agent
