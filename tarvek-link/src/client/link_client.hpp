// The hub link: MQTT version 5 on one bidirectional QUIC stream to the hub's router, under
// TLS 1.3 with the site's client certificate.
//
// LinkClient::connect_with_timeout opens it (CONNECT, CONNACK) and starts the link task that
// carries it; publish, subscribe and next_message use it; close_reason tells why it ended;
// dropping the client ends it. Everything runs on the caller's single-threaded executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/error.hpp"
#include "tarvek-link/src/client/quic_transport.hpp"
#include "async/unbounded_queue.hpp"
#include "tarvek-link/src/pfx/tls_config.hpp"
#include "tarvek-link/src/wire/mqtt.hpp"
#include "tarvek-link/src/wire/topic.hpp"

namespace tarvek::link {

// The settings of one connection attempt.
struct LinkOptions {
  std::string host;  // the router's name or IPv4 address; also the name its certificate must carry
  std::uint16_t port = 0;
  std::string user_name;  // "station:" + site id in both roles
  std::string password;   // empty in both roles: then none is sent
};

// Every wait of the link, with the system's values as defaults.
struct LinkTiming {
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds subscribe_timeout{10'000};
  std::chrono::milliseconds ping_interval{10'000};   // PINGREQ and silence check
  std::chrono::milliseconds silence_limit{30'000};   // nothing read and no write finished
  std::chrono::milliseconds idle_timeout{45'000};    // QUIC, offered by this side
  std::chrono::milliseconds quic_keep_alive{10'000};  // a QUIC PING after this long without sending
};

inline constexpr std::uint16_t MQTT_KEEP_ALIVE_SECONDS = 30;
inline constexpr std::size_t OUTGOING_QUEUE_CAPACITY = 256;
inline constexpr std::size_t INBOUND_QUEUE_CAPACITY = 1024;

// One PUBLISH from the router.
struct InboundMessage {
  Topic topic;                        // parsed and valid
  std::vector<std::uint8_t> payload;  // unchanged
};

class LinkClient {
 public:
  // Connects and starts the link task. Not bounded in time by itself.
  static boost::asio::awaitable<Result<LinkClient>> connect(LinkOptions options, TlsClientConfigPtr tls,
                                                            LinkTiming timing = {});
  // The same, or "connect timed out" when timing.connect_timeout passes first; the unfinished
  // attempt is dropped where it waits.
  static boost::asio::awaitable<Result<LinkClient>> connect_with_timeout(LinkOptions options,
                                                                         TlsClientConfigPtr tls,
                                                                         LinkTiming timing = {});

  LinkClient(LinkClient&&) noexcept;
  LinkClient& operator=(LinkClient&&) noexcept;
  // Stops the link task where it waits, then closes the QUIC connection with application code 0
  // and "client closed". No MQTT DISCONNECT is sent.
  ~LinkClient();

  const std::string& client_id() const;

  // Why the link ended: "still open", "{task's text}", "{}; router: {}" or "{}; {}".
  std::string close_reason() const;

  // Queues a QoS 0 PUBLISH, waiting for room. Success means queued, not delivered.
  // Error: "connection closed".
  boost::asio::awaitable<Result<void>> publish(Topic topic, std::vector<std::uint8_t> payload);

  // Subscribes at QoS 0 and waits for the SUBACK (timing.subscribe_timeout). Errors: "nothing to
  // subscribe", "connection closed", "subscribe timed out", "subscription to {} refused: {}",
  // "subscription reply incomplete".
  boost::asio::awaitable<Result<void>> subscribe(std::vector<Topic> topics);

  // The next inbound message; none once the link task has ended and all it queued was taken.
  boost::asio::awaitable<std::optional<InboundMessage>> next_message();

  // next_message without waiting, and the wait behind it.
  struct MessagePoll {
    enum class Kind { Message, Ended, Nothing } kind = Kind::Nothing;
    std::optional<InboundMessage> message;
  };
  MessagePoll poll_message();
  boost::asio::awaitable<void> wait_message();

  struct Impl;

 private:
  explicit LinkClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What wait_link_or_outbound got, and from where.
template <class T>
struct LinkOrOutbound {
  enum class Source { Link, Outbound } source = Source::Link;
  std::optional<InboundMessage> message;  // Link: none means the link has ended
  std::optional<T> outbound;              // Outbound: none means every sender is gone
};

// Waits for the next inbound message and the next message of the roles at once. Each call (and
// each wake-up) looks at the two in a random order; what is not taken stays queued.
template <class T>
boost::asio::awaitable<LinkOrOutbound<T>> wait_link_or_outbound(LinkClient& client,
                                                                typename UnboundedQueue<T>::Receiver& outbound) {
  using namespace boost::asio::experimental::awaitable_operators;
  thread_local std::minstd_rand rng{std::random_device{}()};
  using R = LinkOrOutbound<T>;
  for (;;) {
    const bool link_first = (rng() & 1) != 0;
    for (int k = 0; k < 2; ++k) {
      if ((k == 0) == link_first) {
        auto m = client.poll_message();
        if (m.kind == LinkClient::MessagePoll::Kind::Message) co_return R{R::Source::Link, std::move(m.message), {}};
        if (m.kind == LinkClient::MessagePoll::Kind::Ended) co_return R{R::Source::Link, std::nullopt, {}};
      } else {
        auto p = outbound.poll();
        using K = typename UnboundedQueue<T>::Receiver::Poll::Kind;
        if (p.kind == K::Item) co_return R{R::Source::Outbound, std::nullopt, std::move(p.item)};
        if (p.kind == K::Ended) co_return R{R::Source::Outbound, std::nullopt, std::nullopt};
      }
    }
    co_await (client.wait_message() || outbound.wait());
  }
}

}  // namespace tarvek::link
