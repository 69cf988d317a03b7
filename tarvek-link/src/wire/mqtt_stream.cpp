#include "tarvek-link/src/wire/mqtt_stream.hpp"

#include <algorithm>

namespace tarvek::link::mqtt {

namespace {
// A buffer that has grown past this for a large packet is given back once the bytes it still
// holds are few, so that one large message does not keep its size for the life of the link.
constexpr std::size_t KEPT_CAPACITY = 4 * IO_PIECE;
}  // namespace

PacketBuffer::PacketBuffer(std::size_t max_remaining, std::size_t max_buffered)
    : piece_(IO_PIECE), max_remaining_(max_remaining), max_buffered_(max_buffered) {}

Result<std::optional<Packet>> PacketBuffer::next() {
  if (failed_) return fail(*failed_);
  auto decoded = decode_packet(std::span<const std::uint8_t>(data_).subspan(start_), max_remaining_);
  if (auto* d = std::get_if<Decoded>(&decoded)) {
    start_ += d->size;
    if (start_ == data_.size()) {
      data_.clear();
      start_ = 0;
    }
    if (data_.capacity() > KEPT_CAPACITY && size() <= IO_PIECE) {
      Bytes rest(data_.begin() + static_cast<std::ptrdiff_t>(start_), data_.end());
      data_.swap(rest);
      start_ = 0;
    }
    return std::optional<Packet>(std::move(d->packet));
  }
  const CodecFault& fault = std::get<CodecFault>(decoded);
  if (fault.fault != Fault::InsufficientBytes) {
    failed_ = Error("invalid MQTT packet: " + fault.text());
    return fail(*failed_);
  }
  if (size() > max_buffered_) {
    failed_ = Error("MQTT packet too large");
    return fail(*failed_);
  }
  // Once the fixed header is in, the decoder knows what the packet still lacks: room for exactly
  // that, rather than doubling past it as the pieces come in.
  const std::size_t lacking = fault.value ? static_cast<std::size_t>(*fault.value) : 0;
  if (lacking > IO_PIECE && lacking <= max_buffered_ && data_.capacity() - start_ < size() + lacking) {
    Bytes room;
    room.reserve(size() + lacking);
    room.insert(room.end(), data_.begin() + static_cast<std::ptrdiff_t>(start_), data_.end());
    data_.swap(room);
    start_ = 0;
  }
  return std::optional<Packet>();
}

std::span<std::uint8_t> PacketBuffer::piece() { return piece_; }

void PacketBuffer::commit(std::size_t n) {
  append(std::span<const std::uint8_t>(piece_).first(std::min(n, piece_.size())));
}

void PacketBuffer::append(std::span<const std::uint8_t> bytes) {
  // Drop the decoded front once it outweighs the live bytes, so the move stays cheap.
  if (start_ > 0 && start_ >= size()) {
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  data_.insert(data_.end(), bytes.begin(), bytes.end());
}

std::span<const std::uint8_t> PieceWriter::pending() const {
  const std::size_t piece_end = std::min(bytes_->size(), (pos_ / IO_PIECE + 1) * IO_PIECE);
  return std::span<const std::uint8_t>(*bytes_).subspan(pos_, piece_end - pos_);
}

bool PieceWriter::advance(std::size_t n) {
  const std::size_t rest = pending().size();
  if (n > rest) n = rest;
  pos_ += n;
  // Without n > 0, a call after the last byte would report another finished piece, since rest is 0
  // then.
  return n > 0 && n == rest;
}

}  // namespace tarvek::link::mqtt
