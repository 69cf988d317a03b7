#include "tarvek-link/src/client/link_client.hpp"
#include "tarvek-link/src/client/link_client_internal.hpp"

#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/rand.h>

#include "async/spawn.hpp"
#include "common/text.hpp"
#include "platform/crypto.hpp"
#include "platform/name_lookup.hpp"
#include "tarvek-link/src/client/async_primitives.hpp"
#include "tarvek-link/src/client/link_task.hpp"
#include "tarvek-link/src/client/packet_reader.hpp"

namespace tarvek::link {

namespace asio = boost::asio;
using asio::ip::udp;

// ---------------------------------------------------------------------------------------------
// Settings and address rules

std::shared_ptr<const quic::TransportConfig> link_transport_config(const LinkTiming& timing) {
  auto c = std::make_shared<quic::TransportConfig>();
  c->idle_timeout = timing.idle_timeout;
  c->keep_alive_interval = timing.quic_keep_alive;
  c->path_mtu_discovery = false;
  // With discovery off and both MTU values equal, datagrams stay at 1200 bytes, the size every
  // QUIC path must be able to carry.
  c->initial_mtu = 1200;
  c->min_mtu = 1200;
  c->max_concurrent_bidi_streams = 1;
  c->max_concurrent_uni_streams = 0;
  c->stream_receive_window = 0x410000;
  c->receive_window = 0x410000;
  c->send_window = 10'000'000;
  c->initial_rtt = std::chrono::milliseconds(333);
  c->initial_congestion_window = 12'000;
  c->crypto_buffer_size = 16'384;
  c->datagram_receive_buffer = 1'250'000;
  c->datagram_send_buffer = 1'048'576;
  c->packet_reorder_threshold = 3;
  c->time_reorder_threshold = 9.0 / 8.0;
  c->persistent_congestion_threshold = 3;
  c->ack_frequency = false;
  c->allow_spin = true;
  c->pad_to_mtu = false;
  c->send_fairness = true;
  c->segmentation_offload = true;
  return c;
}

Result<void> check_router_address(const std::string& host, std::uint16_t port) {
  // A host with "/" or "@" is a URL or a user@host form, not a bare name. An IPv6 literal passes
  // here and is refused by resolve_router.
  if (host.empty() || port == 0 || host.find_first_of("/@") != std::string::npos)
    return fail("invalid router address");
  return {};
}

Result<asio::ip::address_v4> first_ipv4(const std::vector<asio::ip::address>& found) {
  // Keeps the resolver's order and skips IPv6 entries; an empty list gives the same error as one
  // holding only IPv6.
  for (const auto& a : found)
    if (a.is_v4()) return a.to_v4();
  return fail("router has no IPv4 address");
}

asio::ip::address_v4 local_address_for(const asio::ip::address_v4& router) {
  return (router.to_bytes()[0] == 127) ? asio::ip::address_v4::loopback() : asio::ip::address_v4::any();
}

std::uint16_t take_packet_id(std::uint16_t& counter) {
  // Ids run from 1 to 60000 and then start again: 59999 gives 60000, and 60000 is first reduced to
  // 0 and then gives 1. Zero is never returned, as MQTT forbids it as a packet id.
  if (counter >= 60000) counter = static_cast<std::uint16_t>(counter - 60000);
  counter = static_cast<std::uint16_t>(counter + 1);
  return counter;
}

std::string random_client_id() { return platform::random_uuid_v4(); }

namespace {

// The runtime's pool for blocking work: name lookups.
asio::thread_pool& blocking_pool() {
  // Created on first use and shared by all clients of the process. Two lookups run at once; a
  // third waits for a free thread.
  static asio::thread_pool pool(2);
  return pool;
}

Result<std::vector<asio::ip::address>> lookup_blocking(const std::string& host) {
  auto found = platform::lookup_host(host, 0, platform::SocketType::Datagram);
  if (!found) return fail(std::move(found.error()));
  std::vector<asio::ip::address> out;
  for (const auto& a : *found) {
    // The endpoint serves as storage for the raw socket address; once its bytes and length are
    // set, address() reads the family from it. The port is not used.
    udp::endpoint ep;
    std::memcpy(ep.data(), a.get(), a.len);
    ep.resize(a.len);
    out.push_back(ep.address());
  }
  return out;
}

// Runs the lookup on the blocking pool. Abandoning the wait leaves the lookup to finish there;
// its result is then dropped.
asio::awaitable<Result<std::vector<asio::ip::address>>> lookup(std::string host) {
  // Shared by the waiting coroutine, the pool job and the posted handler, so it outlives whichever
  // of them is dropped first.
  struct Pending {
    explicit Pending(const asio::any_io_executor& ex) : ex(ex), done(ex) {}
    asio::any_io_executor ex;
    Signal done;
    std::optional<Result<std::vector<asio::ip::address>>> result;
  };
  auto p = std::make_shared<Pending>(co_await asio::this_coro::executor);
  asio::post(blocking_pool(), [p, host] {
    auto r = lookup_blocking(host);
    // The result is stored on the executor, not on the pool thread, so the result and the signal
    // need no lock.
    asio::post(p->ex, [p, r = std::move(r)]() mutable {
      p->result = std::move(r);
      p->done.notify();
    });
  });
  while (!p->result) co_await p->done.wait();
  co_return std::move(*p->result);
}

asio::awaitable<Result<asio::ip::address_v4>> resolve_router(const std::string& host) {
  boost::system::error_code ec;
  auto v4 = asio::ip::make_address_v4(host, ec);
  if (!ec) co_return v4;
  // An IPv6 literal can never yield an IPv4 address, so it fails here without a lookup. Each parse
  // overwrites ec.
  asio::ip::make_address_v6(host, ec);
  if (!ec) co_return fail("router has no IPv4 address");
  CO_TRY(auto found, co_await lookup(host));
  co_return first_ipv4(found);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The client

struct LinkClient::Impl {
  std::string client_id;
  QueueSender<mqtt::Packet> outgoing;
  QueueReceiver<InboundMessage> inbound;
  std::shared_ptr<LinkShared> shared;
  quic::Connection connection;
  // Not read after connect; holding it keeps the endpoint alive as long as the client.
  std::shared_ptr<quic::Endpoint> endpoint;
  std::shared_ptr<asio::cancellation_signal> task;
  // The id given out last, 0 before the first; take_packet_id advances it before returning.
  std::uint16_t next_packet_id = 0;
  LinkTiming timing;
  asio::any_io_executor ex;

  // A connect that fails after creating its Impl destroys it with shared and task still empty,
  // hence the null checks.
  ~Impl() {
    // The task stops where it waits and never runs again; then the connection closes.
    if (shared) shared->aborted = true;
    if (task) task->emit(asio::cancellation_type::terminal);
    connection.close(0, "client closed");
  }
};

LinkClient::LinkClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from client has no Impl and may only be destroyed or assigned to. Assigning to a client
// ends the link it held.
LinkClient::LinkClient(LinkClient&&) noexcept = default;
LinkClient& LinkClient::operator=(LinkClient&&) noexcept = default;
LinkClient::~LinkClient() = default;

const std::string& LinkClient::client_id() const { return impl_->client_id; }

asio::awaitable<Result<LinkClient>> LinkClient::connect(LinkOptions options, TlsClientConfigPtr tls,
                                                       LinkTiming timing) {
  auto ex = co_await asio::this_coro::executor;
  CO_TRY_VOID(check_router_address(options.host, options.port));
  CO_TRY(auto router, co_await resolve_router(options.host));

  if (!tls) co_return fail("no TLS settings for the link");
  CO_TRY(auto endpoint, quic::open_quic_endpoint(ex, udp::endpoint(local_address_for(router), 0)));

  CO_TRY(auto connection, co_await quic::Connection::connect(endpoint, udp::endpoint(router, options.port),
                                                             options.host, *tls, link_transport_config(timing)));

  CO_TRY(auto streams, co_await connection.open_bidi_stream());
  quic::SendStream send = std::move(streams.first);
  // The same reader later moves into the link task, so whatever it holds beyond the CONNACK goes
  // along with it.
  PacketReader reader(std::move(streams.second));

  auto impl = std::make_unique<Impl>();
  impl->client_id = random_client_id();
  impl->timing = timing;
  impl->ex = ex;

  mqtt::Connect c;
  c.client_id = impl->client_id;
  // The client id is new for each connection, so there is no earlier session to resume.
  c.clean_start = true;
  c.keep_alive = MQTT_KEEP_ALIVE_SECONDS;
  if (!options.user_name.empty()) c.user_name = options.user_name;
  if (!options.password.empty()) c.password = mqtt::Bytes(options.password.begin(), options.password.end());
  CO_TRY(auto bytes, mqtt::encode_packet(c));
  // Written straight to the stream, since neither the queues nor the link task exist yet.
  CO_TRY_VOID(co_await send.write_all(bytes));

  CO_TRY(auto first, co_await reader.read_packet());
  // Points into first, which must stay alive while ack is used.
  const auto* ack = std::get_if<mqtt::ConnAck>(&first);
  if (!ack) co_return fail("router did not acknowledge the connection");
  if (ack->reason_code != 0) {
    std::string name(mqtt::connect_reason_name(ack->reason_code));
    if (name.empty()) name = std::to_string(ack->reason_code);
    co_return fail("router refused the connection: " + name);
  }

  // The client keeps the sending end of one queue and the receiving end of the other; the task
  // gets the opposite ends. Dropping an end closes its side, which is how either party learns that
  // the other is gone.
  auto [out_tx, out_rx] = make_local_queue<mqtt::Packet>(ex, OUTGOING_QUEUE_CAPACITY);
  auto [in_tx, in_rx] = make_local_queue<InboundMessage>(ex, INBOUND_QUEUE_CAPACITY);
  impl->outgoing = std::move(out_tx);
  impl->inbound = std::move(in_rx);
  impl->shared = std::make_shared<LinkShared>();
  impl->task = std::make_shared<asio::cancellation_signal>();
  async::spawn(ex,
               run_link_task(std::move(send), std::move(reader), std::move(out_rx), std::move(in_tx), impl->shared,
                             timing),
               "link", "link task", impl->task);
  impl->connection = std::move(connection);
  impl->endpoint = std::move(endpoint);
  co_return LinkClient(std::move(impl));
}

asio::awaitable<Result<LinkClient>> LinkClient::connect_with_timeout(LinkOptions options, TlsClientConfigPtr tls,
                                                                    LinkTiming timing) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor, timing.connect_timeout);
  // The limit covers lookup, handshake and CONNACK together. A connect that returns an error also
  // wins the race, at index 0, so its own error is reported and not the timeout. The tuple form
  // turns the timer's cancellation into a value instead of an exception.
  auto r = co_await (connect(std::move(options), std::move(tls), timing) ||
                     limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return fail("connect timed out");
}

std::string LinkClient::close_reason() const {
  std::string base;
  {
    std::lock_guard lock(impl_->shared->end_mutex);
    base = impl_->shared->end_reason.value_or("still open");
  }
  auto end = impl_->connection.end();
  if (!end) return base;
  if (end->peer_application_close) return base + "; router: " + quoted_input(end->peer_reason);
  return base + "; " + end->description;
}

asio::awaitable<Result<void>> LinkClient::publish(Topic topic, std::vector<std::uint8_t> payload) {
  mqtt::Publish p;
  p.qos = mqtt::QoS::AtMostOnce;
  p.topic = topic.render();
  p.payload = std::move(payload);
  // send gives false when the task's end of the queue is closed, even if that happens while
  // waiting for room.
  if (!co_await impl_->outgoing.send(mqtt::Packet(std::move(p)))) co_return fail("connection closed");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> LinkClient::subscribe(std::vector<Topic> topics) {
  if (topics.empty()) co_return fail("nothing to subscribe");
  Impl& d = *impl_;
  const std::uint16_t id = take_packet_id(d.next_packet_id);

  auto waiter = std::make_shared<SubscribeWaiter>(d.ex);
  {
    std::lock_guard lock(d.shared->subscribers_mutex);
    auto& slot = d.shared->subscribers[id];
    // The slot can be taken once the ids have come round. The older waiter is woken as abandoned
    // and its subscribe returns "connection closed".
    if (slot) {
      slot->abandoned = true;
      slot->signal.notify();
    }
    // Registered before the packet is queued, so a SUBACK cannot arrive without a waiter to
    // receive it.
    slot = waiter;
  }

  mqtt::Subscribe s;
  s.packet_id = id;
  for (const auto& t : topics) s.filters.push_back(mqtt::SubscriptionFilter{t.render(), mqtt::QoS::AtMostOnce, false, false, 0});
  if (!co_await d.outgoing.send(mqtt::Packet(std::move(s)))) co_return fail("connection closed");

  // Counted from the moment the packet is queued; time spent waiting for room is not included.
  const auto deadline = std::chrono::steady_clock::now() + d.timing.subscribe_timeout;
  // Every wake-up checks the reply first, so a SUBACK that is present when the deadline passes
  // still counts.
  while (!waiter->suback) {
    if (waiter->abandoned) co_return fail("connection closed");
    if (std::chrono::steady_clock::now() >= deadline) co_return fail("subscribe timed out");
    co_await waiter->signal.wait_until(deadline);
  }
  const auto& codes = waiter->suback->reason_codes;
  // Codes answer the topics by position. With three topics, codes {0x00, 0x87} report the second
  // topic as refused, while {0x00, 0x00} pass the loop and fail the count check below. Codes
  // beyond the last topic are not looked at.
  for (std::size_t i = 0; i < codes.size() && i < topics.size(); ++i) {
    if (codes[i] == 0x00) continue;
    std::string name(mqtt::subscribe_reason_name(codes[i]));
    if (name.empty()) name = std::to_string(codes[i]);
    co_return fail("subscription to " + topics[i].render() + " refused: " + name);
  }
  if (codes.size() != topics.size()) co_return fail("subscription reply incomplete");
  co_return Result<void>{};
}

asio::awaitable<std::optional<InboundMessage>> LinkClient::next_message() {
  co_return co_await impl_->inbound.receive();
}

LinkClient::MessagePoll LinkClient::poll_message() {
  // Taking comes before the end check, so messages queued before the link ended are still
  // delivered.
  if (auto m = impl_->inbound.try_receive()) return MessagePoll{MessagePoll::Kind::Message, std::move(m)};
  if (impl_->inbound.finished()) return MessagePoll{MessagePoll::Kind::Ended, std::nullopt};
  return MessagePoll{};
}

// A return promises no message, since taking one or closing a side also counts as a change; the
// caller polls again.
asio::awaitable<void> LinkClient::wait_message() { co_await impl_->inbound.wait_change(); }

}  // namespace tarvek::link
