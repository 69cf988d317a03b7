#include "tarvek-link/src/client/link_task.hpp"

#include <random>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "tarvek-link/src/wire/mqtt_stream.hpp"

namespace tarvek::link {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Low bit of a per-thread generator. Tossing it anew for each choice keeps either side from having
// a fixed priority.
bool coin() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1) != 0;
}

// Clamped at zero: a timestamp taken after `now` counts as age 0, not as a negative duration.
Clock::duration age(Clock::time_point now, Clock::time_point then) {
  return now > then ? now - then : Clock::duration::zero();
}

// The state of one running task, shared by its two halves (which never run at the same instant).
struct Task {
  Task(const asio::any_io_executor& ex, quic::SendStream s, PacketReader r, QueueReceiver<mqtt::Packet> out,
       QueueSender<InboundMessage> in, std::shared_ptr<LinkShared> sh, LinkTiming t)
      : send(std::move(s)),
        reader(std::move(r)),
        outgoing(std::move(out)),
        inbound(std::move(in)),
        shared(std::move(sh)),
        timing(t),
        ping(ex) {}

  quic::SendStream send;
  PacketReader reader;
  QueueReceiver<mqtt::Packet> outgoing;
  QueueSender<InboundMessage> inbound;
  std::shared_ptr<LinkShared> shared;
  LinkTiming timing;

  // The ping queue: one waiting signal at most.
  bool ping_waiting = false;
  // Only wakes the writer. The request itself is ping_waiting, so the flag is set before notify().
  Signal ping;

  std::mutex last_write_mutex;
  Clock::time_point last_write = Clock::now();

  Clock::time_point get_last_write() {
    std::lock_guard lock(last_write_mutex);
    return last_write;
  }
  void touch_write() {
    std::lock_guard lock(last_write_mutex);
    last_write = Clock::now();
  }
};

asio::awaitable<Result<void>> write_packet(Task& t, mqtt::Bytes bytes) {
  mqtt::PieceWriter w(std::move(bytes));
  while (!w.done()) {
    auto piece = w.pending();
    // The transport keeps the bytes until the router acknowledges them: a share, not a copy.
    CO_TRY_VOID(co_await t.send.write_all(w.bytes(), piece));
    w.advance(piece.size());
    t.touch_write();
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> writer_half(Task& t) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    std::optional<mqtt::Packet> packet;
    // A waiting ping overtakes queued packets. The flag is cleared before the write, so a tick
    // during a slow write can ask for the next ping.
    if (t.ping_waiting) {
      t.ping_waiting = false;
      packet = mqtt::PingReq{};
    } else if (auto p = t.outgoing.try_receive()) {
      packet = std::move(*p);
    } else if (t.outgoing.finished()) {
      // Nothing is left to send. An orderly end says Disconnect first; an aborted link writes
      // nothing more.
      if (t.shared->aborted) co_return Result<void>{};
      CO_TRY(auto bytes, mqtt::encode_packet(mqtt::Disconnect{}));
      CO_TRY_VOID(co_await write_packet(t, std::move(bytes)));
      co_return Result<void>{};
    } else {
      // It does not matter which side woke us: the loop looks at both sources again.
      co_await (t.ping.wait() || t.outgoing.wait_change());
      continue;
    }
    CO_TRY(auto bytes, mqtt::encode_packet(*packet));
    CO_TRY_VOID(co_await write_packet(t, std::move(bytes)));
  }
}

// False: the link ends in an orderly way.
asio::awaitable<Result<bool>> take_packet(Task& t, mqtt::Packet packet) {
  if (auto* pub = std::get_if<mqtt::Publish>(&packet)) {
    auto topic = Topic::parse(pub->topic);
    if (!topic) co_return true;  // not one of the hub's topics: dropped
    InboundMessage m{std::move(*topic), std::move(pub->payload)};
    // No further packet is polled until the message is handed over, and the outcome decides
    // whether the reader goes on.
    co_return co_await t.inbound.send(std::move(m));
  }
  if (auto* ack = std::get_if<mqtt::SubAck>(&packet)) {
    std::shared_ptr<SubscribeWaiter> waiter;
    {
      std::lock_guard lock(t.shared->subscribers_mutex);
      auto it = t.shared->subscribers.find(ack->packet_id);
      if (it != t.shared->subscribers.end()) {
        // Taken out and erased under the lock, so a slot is answered once. A SUBACK without an
        // entry is ignored.
        waiter = std::move(it->second);
        t.shared->subscribers.erase(it);
      }
    }
    if (waiter) {
      waiter->suback = std::move(*ack);
      waiter->signal.notify();
    }
    co_return true;
  }
  // Nothing to do: reading its bytes has already moved last_read.
  if (std::holds_alternative<mqtt::PingResp>(packet)) co_return true;
  if (std::holds_alternative<mqtt::Disconnect>(packet)) co_return false;
  co_return fail("unexpected packet " + mqtt::describe(packet));
}

asio::awaitable<Result<void>> reader_half(Task& t) {
  using namespace asio::experimental::awaitable_operators;
  Clock::time_point next_tick = Clock::now();  // the first tick is due at once
  for (;;) {
    // Each round takes at most one thing, a due tick or a packet, and the coin says which is tried
    // first. A stream that keeps delivering packets therefore cannot hold the tick back for long.
    const bool tick_first = coin();
    bool took = false;
    for (int k = 0; k < 2 && !took; ++k) {
      if ((k == 0) == tick_first) {
        const auto now = Clock::now();
        if (now < next_tick) continue;
        took = true;
        // Missed ticks come one after the other, as an interval timer delivers them.
        next_tick += t.timing.ping_interval;
        // The shorter of the two ages: a read 40 s ago and a write 5 s ago give 5 s.
        const auto silence = std::min(age(now, t.reader.last_read()), age(now, t.get_last_write()));
        if (silence >= t.timing.silence_limit) co_return fail(silence_text(silence));
        // A ping the writer has not picked up yet serves this tick too.
        if (!t.ping_waiting) {
          t.ping_waiting = true;
          t.ping.notify();
        }
      } else {
        CO_TRY(auto got, t.reader.poll());
        if (!got) continue;
        took = true;
        CO_TRY(bool more, co_await take_packet(t, std::move(*got)));
        if (!more) co_return Result<void>{};
      }
    }
    if (!took) {
      asio::steady_timer tick(co_await asio::this_coro::executor, next_tick);
      co_await (t.reader.wait() || tick.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
  }
}

// The writer and the reader side by side, started in a random order; the first to end ends both.
asio::awaitable<Result<void>> link_event_loop(Task& t) {
  using namespace asio::experimental::awaitable_operators;
  if (coin()) {
    auto v = co_await (writer_half(t) || reader_half(t));
    co_return std::visit([](auto& r) { return std::move(r); }, v);
  }
  auto v = co_await (reader_half(t) || writer_half(t));
  co_return std::visit([](auto& r) { return std::move(r); }, v);
}

}  // namespace

std::string silence_text(Clock::duration silence) {
  return "router silent for " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(silence).count()) + " s";
}

asio::awaitable<void> run_link_task(quic::SendStream send, PacketReader reader, QueueReceiver<mqtt::Packet> outgoing,
                                    QueueSender<InboundMessage> inbound, std::shared_ptr<LinkShared> shared,
                                    LinkTiming timing) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // Lives in this coroutine's frame, because both halves hold references to it while the loop
  // below is awaited.
  Task t(ex, std::move(send), std::move(reader), std::move(outgoing), std::move(inbound), shared, timing);

  Result<void> ended = co_await link_event_loop(t);
  if (shared->aborted) co_return;

  std::string text = ended ? std::string("closed") : error_chain_text(ended.error());
  {
    std::lock_guard lock(shared->end_mutex);
    shared->end_reason = std::move(text);
  }
  // Only now the queues close: a caller that sees the end of the inbound queue finds the text.
  t.outgoing.close();
  t.inbound.close();
}

}  // namespace tarvek::link
