// Framing MQTT packets on a byte stream: an incremental reader that is fed whatever the stream
// delivered, and a writer that hands an encoded packet to the stream in pieces.
//
// The reader never waits and never loses a byte: a caller's read loop appends the bytes of every
// finished read before it waits again, so abandoning that wait (a timer won the race) leaves all
// received bytes in the buffer for the next call. A loop over a stream looks like
//
//   for (;;) {
//     TRY(auto packet, buffer.next());           // decode from what is buffered
//     if (packet) return *packet;
//     n = <wait for the stream into buffer.piece()>;  // transport error: return it
//     if (n == 0) return fail("MQTT stream ended");
//     buffer.commit(n);  last_read = now;
//   }
//
// read_packet below is that loop for a blocking stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/error.hpp"
#include "tarvek-link/src/wire/mqtt.hpp"

namespace tarvek::link::mqtt {

class PacketBuffer {
 public:
  explicit PacketBuffer(std::size_t max_remaining = MQTT_PACKET_LIMIT,
                        std::size_t max_buffered = READ_BUFFER_LIMIT);

  // Takes one whole packet from the front of the buffer; none when more bytes are needed.
  // Errors: "invalid MQTT packet: {fault}" (reported as soon as the fixed header shows it, e.g. an
  // announced remaining length over the limit, before the body is in) and "MQTT packet too large"
  // (more than max_buffered bytes without a whole packet). After an error the buffer is spent and
  // every later call returns the same error.
  Result<std::optional<Packet>> next();

  // The reused piece of IO_PIECE bytes to read into; commit(n) appends its first n bytes.
  std::span<std::uint8_t> piece();
  void commit(std::size_t n);
  // Appends bytes received elsewhere.
  void append(std::span<const std::uint8_t> bytes);

  // Bytes received and not yet decoded.
  std::size_t size() const { return data_.size() - start_; }
  bool empty() const { return size() == 0; }
  // Bytes of memory the buffer holds for them (a packet's room is reserved whole once its fixed
  // header is in, and given back once the packet is taken).
  std::size_t held() const { return data_.capacity() + piece_.size(); }

 private:
  Bytes data_;             // live bytes are data_[start_, end)
  std::size_t start_ = 0;
  Bytes piece_;
  std::size_t max_remaining_;
  std::size_t max_buffered_;
  std::optional<Error> failed_;
};

// One packet's bytes on their way to the stream, in pieces of at most IO_PIECE bytes: the writer
// writes pending() (the transport may take less), reports what it took with advance(), and notes
// the time whenever a piece is finished.
class PieceWriter {
 public:
  explicit PieceWriter(Bytes bytes) : bytes_(std::make_shared<const Bytes>(std::move(bytes))) {}
  bool done() const { return pos_ == bytes_->size(); }
  // The unwritten rest of the current piece.
  std::span<const std::uint8_t> pending() const;
  // `n` bytes of pending() were written; true when that finished a piece.
  bool advance(std::size_t n);
  // The packet's bytes, for a stream that keeps them until they are acknowledged: a share of
  // them instead of a copy.
  const std::shared_ptr<const Bytes>& bytes() const { return bytes_; }

 private:
  std::shared_ptr<const Bytes> bytes_;
  std::size_t pos_ = 0;
};

// Reads one packet from a blocking stream. `read_some(std::span<std::uint8_t>)` returns
// Result<std::size_t>: the bytes it put at the front of the span, 0 when the stream has ended.
template <class ReadSome>
Result<Packet> read_packet(PacketBuffer& buffer, ReadSome&& read_some) {
  for (;;) {
    TRY(auto packet, buffer.next());
    if (packet) return std::move(*packet);
    TRY(std::size_t n, read_some(buffer.piece()));
    if (n == 0) return fail("MQTT stream ended");
    buffer.commit(n);
  }
}

}  // namespace tarvek::link::mqtt
