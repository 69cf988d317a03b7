// The link task: the writer and the reader of one live link.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tarvek-link/src/client/async_primitives.hpp"
#include "tarvek-link/src/client/link_client.hpp"
#include "tarvek-link/src/client/packet_reader.hpp"
#include "tarvek-link/src/client/quic_transport.hpp"
#include "tarvek-link/src/wire/mqtt.hpp"

namespace tarvek::link {

// The one-shot slot of one SUBSCRIBE: it receives the matching SUBACK, or is told that nothing
// will come (its packet id was used again).
struct SubscribeWaiter {
  explicit SubscribeWaiter(const boost::asio::any_io_executor& ex) : signal(ex) {}
  std::optional<mqtt::SubAck> suback;
  bool abandoned = false;
  Signal signal;
};

// What the client and its task share, each part under its own mutex.
struct LinkShared {
  std::mutex subscribers_mutex;
  std::map<std::uint16_t, std::shared_ptr<SubscribeWaiter>> subscribers;

  std::mutex end_mutex;
  std::optional<std::string> end_reason;

  // Set when the client is dropped: the task then stops without a word.
  bool aborted = false;
};

// Runs until the writer or the reader ends, then stores why in shared->end_reason ("closed" or
// the error chain) and releases the queues. Stopped by cancellation when the client is dropped.
boost::asio::awaitable<void> run_link_task(quic::SendStream send, PacketReader reader,
                                           QueueReceiver<mqtt::Packet> outgoing,
                                           QueueSender<InboundMessage> inbound,
                                           std::shared_ptr<LinkShared> shared, LinkTiming timing);

// The text of the silence error: "router silent for {} s".
std::string silence_text(std::chrono::steady_clock::duration silence);

}  // namespace tarvek::link
