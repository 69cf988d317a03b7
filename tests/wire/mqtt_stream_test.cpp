#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>

#include "tarvek-link/src/wire/mqtt_stream.hpp"

namespace tarvek::link::mqtt {
namespace {

Bytes publish_bytes(std::string topic, std::size_t payload_size, std::uint8_t fill = 'p') {
  auto r = encode_packet(Publish{false, QoS::AtMostOnce, false, std::move(topic), 0, {}, Bytes(payload_size, fill)});
  EXPECT_TRUE(r);
  return *r;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A stream that hands out prepared chunks, each chunk in one read (cut to the reader's piece),
// and then ends or fails.
struct ScriptedStream {
  std::deque<Bytes> chunks;
  bool fail_at_end = false;
  int reads = 0;

  // Returning 0 stands for the end of the stream. Reads that meet the end or the failure are
  // counted too.
  Result<std::size_t> operator()(std::span<std::uint8_t> into) {
    ++reads;
    if (chunks.empty()) {
      if (fail_at_end) return fail("stream reset by peer");
      return std::size_t{0};
    }
    Bytes& front = chunks.front();
    const std::size_t n = std::min(front.size(), into.size());
    std::copy_n(front.begin(), n, into.begin());
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    // A used-up chunk must go at once: left in place, it would make the next read return 0, which
    // means the end of the stream.
    if (front.empty()) chunks.pop_front();
    return n;
  }
};

std::string topic_of(const Packet& p) { return std::get<Publish>(p).topic; }

TEST(WireMqttStream, SeveralPacketsInOneReadAreTakenWithoutReadingAgain) {
  const Bytes a = publish_bytes("a", 10), b = publish_bytes("b", 20), c = publish_bytes("c", 30);
  const std::size_t half = c.size() / 2;
  ScriptedStream stream;
  stream.chunks.push_back(cat({a, b, Bytes(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(half))}));
  stream.chunks.push_back(Bytes(c.begin() + static_cast<std::ptrdiff_t>(half), c.end()));
  PacketBuffer buffer;

  auto first = read_packet(buffer, stream);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(topic_of(*first), "a");
  EXPECT_EQ(stream.reads, 1);
  auto second = read_packet(buffer, stream);
  ASSERT_TRUE(second);
  EXPECT_EQ(topic_of(*second), "b");
  EXPECT_EQ(stream.reads, 1);
  // Bytes of a and b no longer count once taken; only the first half of c waits.
  EXPECT_EQ(buffer.size(), half);
  auto third = read_packet(buffer, stream);
  ASSERT_TRUE(third);
  EXPECT_EQ(topic_of(*third), "c");
  EXPECT_EQ(std::get<Publish>(*third).payload, Bytes(30, 'p'));
  EXPECT_EQ(stream.reads, 2);
  EXPECT_TRUE(buffer.empty());
}

// Reading must stop at the last byte of the packet: one more read would take part of the ping and
// raise the count above a.size().
TEST(WireMqttStream, OneBytePerReadGivesThePacketWithItsLastByte) {
  const Bytes a = publish_bytes("tarvek/v3/s1/command", 100);
  ScriptedStream stream;
  for (std::uint8_t byte : a) stream.chunks.push_back(Bytes{byte});
  stream.chunks.push_back(Bytes{0xD0, 0x00});
  PacketBuffer buffer;
  auto p = read_packet(buffer, stream);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(topic_of(*p), "tarvek/v3/s1/command");
  EXPECT_EQ(stream.reads, static_cast<int>(a.size()));
  auto ping = read_packet(buffer, stream);
  ASSERT_TRUE(ping);
  EXPECT_EQ(kind_of(*ping), PacketKind::PingResp);
}

TEST(WireMqttStream, ALargePacketTakesItsOwnSizeAndGivesItBackWhenTaken) {
  // Packets of the link's largest sizes, each followed by a small one in the same reads: while a
  // large one comes in the buffer holds about its size (not twice that), and once it is taken
  // the buffer is small again, however large the packet before was.
  for (const std::size_t payload : {std::size_t{1} << 20, std::size_t{4'000'000}, MQTT_PACKET_LIMIT - 64}) {
    SCOPED_TRACE(payload);
    const Bytes large = publish_bytes("tarvek/v3/s1/command", payload, 'L');
    const Bytes small = publish_bytes("tarvek/v3/s1/command", 100, 's');
    ScriptedStream stream;
    stream.chunks.push_back(cat({large, small, large}));
    PacketBuffer buffer;
    std::size_t most = 0;
    auto counting = [&](std::span<std::uint8_t> into) {
      most = std::max(most, buffer.held());
      return stream(into);
    };
    for (const Bytes* expected : {&large, &small, &large}) {
      auto p = read_packet(buffer, counting);
      ASSERT_TRUE(p) << p.error().message();
      EXPECT_EQ(std::get<Publish>(*p).payload.size(), expected == &small ? 100 : payload);
      EXPECT_LE(buffer.held(), 8 * IO_PIECE) << "after a packet of " << expected->size() << " bytes";
    }
    EXPECT_LE(most, large.size() + 4 * IO_PIECE);
  }
}

TEST(WireMqttStream, AnAbandonedWaitLosesNoBytes) {
  // A caller's loop that gives up between reads (its timer fired) and comes back later: every
  // byte appended before it gave up is still there.
  const Bytes a = publish_bytes("a", 40'000, 'q');
  PacketBuffer buffer;
  std::size_t fed = 0;
  int interrupted = 0;
  std::optional<Packet> got;
  while (!got) {
    // The outer result tells failure from success, the inner optional tells a whole packet from
    // one still on its way.
    auto step = buffer.next();
    ASSERT_TRUE(step) << step.error().message();
    if (*step) {
      got = std::move(**step);
      break;
    }
    ++interrupted;  // the wait is abandoned here; the next round reads again
    auto piece = buffer.piece();
    // The packet is a little over 40,000 bytes, so five rounds of 7,000 bring only 35,000 and at
    // least a sixth is needed.
    const std::size_t n = std::min<std::size_t>({piece.size(), a.size() - fed, 7'000});
    std::copy_n(a.begin() + static_cast<std::ptrdiff_t>(fed), n, piece.begin());
    buffer.commit(n);
    fed += n;
  }
  EXPECT_GT(interrupted, 5);
  EXPECT_EQ(std::get<Publish>(*got).payload, Bytes(40'000, 'q'));
}

TEST(WireMqttStream, AnOversizedAnnouncementFailsBeforeTheBody) {
  PacketBuffer at_limit;
  // The length field carries seven bits per byte, lowest first: 80 80 80 02 gives 2 * 128^3 =
  // 4194304. The limit is held against this remaining length, without the header.
  at_limit.append(Bytes{0x30, 0x80, 0x80, 0x80, 0x02});  // exactly MQTT_PACKET_LIMIT: waits for the body
  auto waiting = at_limit.next();
  ASSERT_TRUE(waiting) << waiting.error().message();
  EXPECT_FALSE(*waiting);

  PacketBuffer buffer;
  // These three length bytes have the top bit set, so the length is still open. The 02 that
  // follows makes it 1 + 4194304 = 4194305, one over the limit.
  buffer.append(Bytes{0x30, 0x81, 0x80, 0x80});
  auto partial = buffer.next();
  ASSERT_TRUE(partial);
  EXPECT_FALSE(*partial);
  buffer.append(Bytes{0x02});
  auto r = buffer.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid MQTT packet: PayloadSizeLimitExceeded(4194305)");
  // The buffer is spent: later calls give the same error.
  buffer.append(Bytes{0xD0, 0x00});
  auto again = buffer.next();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "invalid MQTT packet: PayloadSizeLimitExceeded(4194305)");
}

TEST(WireMqttStream, ReadingErrors) {
  // An end of stream gives one message whether or not part of a packet was held. A transport error
  // passes through with its own text, while decoder errors get a prefix. In the last case the
  // fourth length byte still has its top bit set, asking for a fifth.
  struct Case {
    const char* name;
    std::deque<Bytes> chunks;
    bool fail_at_end;
    std::string error;
  } cases[] = {
      {"stream ends inside a packet", {{0x30, 0x05, 0x00}}, false, "MQTT stream ended"},
      {"stream ends at once", {}, false, "MQTT stream ended"},
      {"transport error", {{0x30}}, true, "stream reset by peer"},
      {"bytes that are no packet", {{0x00, 0x00}}, false, "invalid MQTT packet: InvalidPacketType(0)"},
      {"remaining length over four bytes", {{0x30, 0xFF, 0xFF, 0xFF, 0xFF}}, false,
       "invalid MQTT packet: MalformedRemainingLength"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream stream{c.chunks, c.fail_at_end};
    PacketBuffer buffer;
    auto r = read_packet(buffer, stream);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(WireMqttStream, TooManyBytesWithoutAWholePacket) {
  // With the default limits the decoder refuses any packet that could overrun the buffer bound;
  // a smaller bound shows the check itself.
  PacketBuffer buffer(MQTT_PACKET_LIMIT, 32);
  // The packet would need 102 bytes. Header and 30 zero bytes make 32, just at the bound and still
  // allowed; one byte more makes 33 and fails.
  buffer.append(Bytes{0x30, 100});
  buffer.append(Bytes(30, 0));
  auto below = buffer.next();
  ASSERT_TRUE(below);
  EXPECT_FALSE(*below);
  buffer.append(Bytes(1, 0));
  auto r = buffer.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "MQTT packet too large");
}

// The payload alone fills four pieces of 16384 bytes, and header and topic push the packet into a
// fifth. So 4 + 1 = 5 reads are expected, though the script holds a single chunk.
TEST(WireMqttStream, LargePacketsInPieces) {
  const Bytes big = publish_bytes("tarvek/v3/s1/command", 64 * 1024, 'z');
  const Bytes small = publish_bytes("tarvek/v3/s1/state", 200);
  ScriptedStream stream;
  stream.chunks.push_back(cat({big, small}));
  PacketBuffer buffer;
  auto p = read_packet(buffer, stream);
  ASSERT_TRUE(p);
  EXPECT_EQ(std::get<Publish>(*p).payload, Bytes(64 * 1024, 'z'));
  // Reads are asked for at most IO_PIECE bytes at a time.
  EXPECT_EQ(stream.reads, static_cast<int>(big.size() / IO_PIECE + 1));
  auto q = read_packet(buffer, stream);
  ASSERT_TRUE(q);
  EXPECT_EQ(topic_of(*q), "tarvek/v3/s1/state");
}

TEST(WireMqttStream, PieceWriterCutsAtPieceBoundaries) {
  Bytes bytes(2 * IO_PIECE + 100);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  PieceWriter w(bytes);
  Bytes written;
  int pieces_done = 0;
  std::vector<std::size_t> offered;
  // The transport takes at most 5000 bytes per write.
  while (!w.done()) {
    auto pending = w.pending();
    offered.push_back(pending.size());
    ASSERT_LE(pending.size(), IO_PIECE);
    const std::size_t n = std::min<std::size_t>(pending.size(), 5000);
    written.insert(written.end(), pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    // advance gives true only when the current piece is used up. The offers run 16384, 11384,
    // 6384, 1384, the same four again, then 100.
    if (w.advance(n)) ++pieces_done;
  }
  EXPECT_EQ(written, bytes);
  EXPECT_EQ(pieces_done, 3);
  // Within a piece the offer shrinks; it never runs across into the next piece.
  EXPECT_EQ(offered.front(), IO_PIECE);
  EXPECT_EQ(offered[4], IO_PIECE);  // 16384 = 3 * 5000 + 1384: four writes per full piece
  EXPECT_EQ(offered.back(), 100u);

  PieceWriter ping(Bytes{0xC0, 0x00});
  EXPECT_FALSE(ping.advance(1));
  EXPECT_TRUE(ping.advance(1));
  EXPECT_TRUE(ping.done());
}

}  // namespace
}  // namespace tarvek::link::mqtt
