// The receiving side of the link stream: MQTT packets out of the QUIC stream's bytes.
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "tarvek-link/src/client/quic_transport.hpp"
#include "tarvek-link/src/wire/mqtt.hpp"
#include "tarvek-link/src/wire/mqtt_stream.hpp"

namespace tarvek::link {

class PacketReader {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PacketReader(quic::RecvStream stream);

  // One packet from what is buffered and what the stream already holds, without waiting; none
  // when the next packet needs bytes that have not arrived. Errors: "MQTT stream ended",
  // "MQTT packet too large", "invalid MQTT packet: {}", or the transport's read error.
  Result<std::optional<mqtt::Packet>> poll();

  // Returns when the stream may have news for poll(). Takes nothing, so abandoning it is safe.
  boost::asio::awaitable<void> wait();

  // poll() until a packet or an error comes.
  boost::asio::awaitable<Result<mqtt::Packet>> read_packet();

  // When the last read that returned bytes finished (the creation time before that).
  Clock::time_point last_read() const { return last_read_; }

 private:
  quic::RecvStream stream_;
  mqtt::PacketBuffer buffer_;
  Clock::time_point last_read_;
};

}  // namespace tarvek::link
