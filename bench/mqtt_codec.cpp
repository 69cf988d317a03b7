// Encoding and decoding of PUBLISH packets as the link does them: encode_packet for what the
// agent sends, and the incremental reader fed in IO_PIECE pieces for what it receives.
#include <chrono>
#include <cstdio>
#include <string>

#include "tarvek-link/src/wire/mqtt_stream.hpp"

using namespace tarvek::link::mqtt;
using Clock = std::chrono::steady_clock;

namespace {

struct Figure {
  double packets_per_s;
  double bytes_per_s;
};

// The clock is read once per 64 calls, so its cost hardly shows in short operations. The run may
// therefore pass 500 ms a little, and the rates divide by the time really elapsed. The byte rate
// counts whole encoded packets, not just payloads.
template <class F>
Figure measure(std::size_t packet_bytes, F&& once) {
  // Warm up, then run for about half a second.
  for (int i = 0; i < 100; ++i) once();
  std::size_t n = 0;
  const auto start = Clock::now();
  auto now = start;
  while (now - start < std::chrono::milliseconds(500)) {
    for (int i = 0; i < 64; ++i) once();
    n += 64;
    now = Clock::now();
  }
  const double s = std::chrono::duration<double>(now - start).count();
  return {static_cast<double>(n) / s, static_cast<double>(n * packet_bytes) / s};
}

// Collects sizes from every result and is printed at the end, so the timed work has a visible
// effect and cannot be optimised away.
std::size_t sink = 0;

}  // namespace

int main() {
  std::printf("%-10s %-7s %15s %12s\n", "payload", "op", "packets/s", "MiB/s");
  double ratio = 0;
  for (const std::size_t payload : {std::size_t{200}, std::size_t{64 * 1024}}) {
    const Packet packet = Publish{false, QoS::AtMostOnce, false, "tarvek/v3/obs-1/event", 0, {}, Bytes(payload, 'e')};
    const Bytes encoded = *encode_packet(packet);

    const Figure enc = measure(encoded.size(), [&] {
      auto r = encode_packet(packet);
      sink += r->size();
    });

    PacketBuffer buffer;
    // The same buffer serves all calls. Each call appends exactly one packet and takes one out, so
    // nothing builds up between calls. The min shortens the last piece to the bytes that are left.
    const Figure dec = measure(encoded.size(), [&] {
      for (std::size_t off = 0; off < encoded.size(); off += IO_PIECE)
        buffer.append(std::span(encoded).subspan(off, std::min(IO_PIECE, encoded.size() - off)));
      // The outer layer of the result is success, the inner one a complete packet, which is there
      // only once the last piece has been appended.
      auto r = buffer.next();
      sink += std::get<Publish>(**r).payload.size();
    });

    const std::string label = payload == 200 ? "200 B" : "64 KiB";
    std::printf("%-10s %-7s %15.0f %12.1f\n", label.c_str(), "encode", enc.packets_per_s, enc.bytes_per_s / (1 << 20));
    std::printf("%-10s %-7s %15.0f %12.1f\n", label.c_str(), "decode", dec.packets_per_s, dec.bytes_per_s / (1 << 20));
    // Overwritten on each pass, so the value printed last belongs to 64 KiB, the final size in the
    // list.
    ratio = dec.bytes_per_s / enc.bytes_per_s;
  }
  std::printf("(checksum %zu)\n", sink);
  std::printf("decode/encode throughput ratio at 64 KiB: %.2f\n", ratio);
  return 0;
}
