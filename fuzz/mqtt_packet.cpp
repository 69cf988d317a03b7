// The MQTT packet reader on arbitrary bytes, fed in chunks whose sizes the input chooses.
// Every packet it accepts must encode back to bytes that decode to the same packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tarvek-link/src/wire/mqtt_stream.hpp"

using namespace tarvek::link::mqtt;

namespace {

void check_round_trip(const Packet& p) {
  auto encoded = encode_any(p);
  if (!std::holds_alternative<Bytes>(encoded)) std::abort();
  auto again = decode_packet(std::get<Bytes>(encoded));
  if (!std::holds_alternative<Decoded>(again) || !(std::get<Decoded>(again).packet == p)) std::abort();
  (void)describe(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // First byte: the chunk size of the feed (1 to 256); the rest: the stream.
  const std::size_t chunk = static_cast<std::size_t>(data[0]) + 1;
  std::span<const std::uint8_t> stream(data + 1, size - 1);

  // A small limit as well, so over-limit announcements are reached often.
  PacketBuffer buffer(size % 2 ? MQTT_PACKET_LIMIT : 64, size % 2 ? READ_BUFFER_LIMIT : 80);
  std::size_t fed = 0;
  for (;;) {
    auto next = buffer.next();
    if (!next) break;
    if (*next) {
      check_round_trip(**next);
      continue;
    }
    if (fed == stream.size()) break;
    const std::size_t n = std::min(chunk, stream.size() - fed);
    buffer.append(stream.subspan(fed, n));
    fed += n;
  }

  // The decoder on the whole input at once agrees with what it says about its prefix.
  auto whole = decode_packet(stream);
  if (auto* d = std::get_if<Decoded>(&whole)) {
    if (d->size > stream.size()) std::abort();
    check_round_trip(d->packet);
  }
  return 0;
}
