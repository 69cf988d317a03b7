/*
 * Turns stream bytes into packets: poll() alternates between decoding what is buffered and reading
 * more, and read_packet() repeats it with a wait after each empty result.
 */
#include "tarvek-link/src/client/packet_reader.hpp"

#include <utility>

namespace tarvek::link {

PacketReader::PacketReader(quic::RecvStream stream)
    : stream_(std::move(stream)), last_read_(Clock::now()) {}

Result<std::optional<mqtt::Packet>> PacketReader::poll() {
  for (;;) {
    // Decoding comes before reading, so complete packets that arrived ahead of the stream's end
    // are still delivered before the error.
    TRY(auto packet, buffer_.next());
    if (packet) return packet;
    TRY(auto got, stream_.try_read(buffer_.piece()));
    switch (got.kind) {
      case quic::RecvStream::Poll::Kind::Bytes:
        buffer_.commit(got.n);
        last_read_ = Clock::now();
        break;
      case quic::RecvStream::Poll::Kind::Ended:
        return fail("MQTT stream ended");
      case quic::RecvStream::Poll::Kind::Nothing:
        return std::optional<mqtt::Packet>();
    }
  }
}

boost::asio::awaitable<void> PacketReader::wait() { co_await stream_.wait_readable(); }

boost::asio::awaitable<Result<mqtt::Packet>> PacketReader::read_packet() {
  for (;;) {
    CO_TRY(auto r, poll());
    if (r) co_return std::move(*r);
    co_await wait();
  }
}

}  // namespace tarvek::link
