/*
 * Checks the MQTT 5 packet codec in memory, without a socket. Sample packets go through encode_any
 * and decode_packet and must come back equal, while fixed byte strings pin the layout on the wire,
 * so that an error made alike in both directions still shows. Tables of bad packets and bad bytes
 * then compare the exact text of each fault. encode_packet is the narrower entry point: it takes
 * only the kinds the link uses, bounds the size and returns a message, where encode_any returns a
 * CodecFault. The tests share nothing but the small helpers at the top and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvek-link/src/wire/mqtt.hpp"

namespace tarvek::link::mqtt {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Joins byte strings in order, so that a test can spell out a packet field by field.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A two-byte length followed by the text.
Bytes str(std::string_view s) {
  // The high byte goes first: "MQTT" becomes 00 04 and then its four letters. The second cast
  // keeps just the low eight bits, so the length is right up to 65535 bytes.
  Bytes out{static_cast<std::uint8_t>(s.size() >> 8), static_cast<std::uint8_t>(s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// Gives text for success too, so a table that expects a fault shows which packet was decoded
// instead, for example "decoded PINGREQ".
std::string fault_text(const std::variant<Decoded, CodecFault>& r) {
  if (const auto* f = std::get_if<CodecFault>(&r)) return f->text();
  return "decoded " + describe(std::get<Decoded>(r).packet);
}

// Uses encode_any because the samples include kinds that encode_packet refuses. ADD_FAILURE does
// not return, so after a fault std::get throws and the test stops there.
Bytes encode_ok(const Packet& p) {
  auto r = encode_any(p);
  if (auto* f = std::get_if<CodecFault>(&r)) ADD_FAILURE() << "encode fault " << f->text();
  return std::get<Bytes>(r);
}

// Packets of every kind, with fields and properties set, survive encoding and decoding.
std::vector<Packet> sample_packets() {
  Properties connect_props;
  connect_props.session_expiry_interval = 60;
  connect_props.receive_maximum = 10;
  connect_props.maximum_packet_size = 1 << 20;
  connect_props.request_problem_information = 1;
  // The same key twice is legal for user properties; both pairs have to survive, in this order.
  connect_props.user_properties = {{"k", "v"}, {"k", "w"}};
  Will will{"tarvek/v3/s/presence", bytes_of("gone"), QoS::AtLeastOnce, true, {}};
  will.properties.will_delay_interval = 5;
  will.properties.content_type = "text/plain";

  Properties connack_props;
  connack_props.assigned_client_identifier = "abc";
  connack_props.server_keep_alive = 20;
  connack_props.maximum_qos = 1;
  // A property set to 0 is not the same as one left out, so the round trip must bring the 0 back
  // as a set value.
  connack_props.retain_available = 0;
  connack_props.reason_string = "fine";

  Properties publish_props;
  publish_props.payload_format_indicator = 1;
  publish_props.message_expiry_interval = 9;
  publish_props.response_topic = "r/t";
  publish_props.correlation_data = Bytes{0, 1, 2};
  // This property may occur more than once in a PUBLISH. 268'435'455 is 2^28 - 1, the largest
  // number that fits a variable byte integer of four bytes with seven bits each.
  publish_props.subscription_identifiers = {1, 268'435'455};
  publish_props.topic_alias = 3;

  Properties reason;
  reason.reason_string = "why";

  Properties sub_props;
  sub_props.subscription_identifiers = {77};

  return {
      Connect{"client-1", true, 30, "station:s1", bytes_of("pw"), will, connect_props},
      Connect{"", false, 0, std::nullopt, std::nullopt, std::nullopt, {}},
      ConnAck{true, 0x00, connack_props},
      ConnAck{false, 0x87, {}},
      Publish{false, QoS::AtMostOnce, false, "tarvek/v3/s1/command", 0, {}, bytes_of("{\"id\":\"x\"}")},
      Publish{true, QoS::ExactlyOnce, true, "a/b", 513, publish_props, Bytes(300, 0xAB)},
      Publish{false, QoS::AtMostOnce, false, "t", 0, {}, {}},
      PubAck{{7, 0x00, {}}},
      PubAck{{7, 0x10, reason}},
      PubRec{{65535, 0x80, {}}},
      PubRel{{1, 0x92, {}}},
      PubComp{{2, 0x00, reason}},
      Subscribe{1,
                {{"tarvek/v3/s1/command", QoS::AtMostOnce, false, false, 0},
                 {"x/#", QoS::ExactlyOnce, true, true, 2}},
                sub_props},
      SubAck{1, {0x00, 0x01, 0x87}, reason},
      Unsubscribe{9, {"a/+", "b"}, {}},
      UnsubAck{9, {0x00, 0x11}, reason},
      PingReq{},
      PingResp{},
      Disconnect{0x00, {}},
      Disconnect{0x8E, reason},
  };
}

// A cut packet must give InsufficientBytes at every length, the empty input included. Any other
// fault would make a stream reader give up on a packet whose rest is still on its way.
TEST(WireMqttCodec, EveryKindRoundTripsAndEveryPrefixIsIncomplete) {
  for (const Packet& p : sample_packets()) {
    SCOPED_TRACE(describe(p));
    const Bytes b = encode_ok(p);
    auto r = decode_packet(b);
    ASSERT_TRUE(std::holds_alternative<Decoded>(r)) << fault_text(r);
    // The reported size has to cover the whole packet, since a caller uses it to find where the
    // next one starts.
    EXPECT_EQ(std::get<Decoded>(r).size, b.size());
    EXPECT_EQ(std::get<Decoded>(r).packet, p);
    for (std::size_t n = 0; n < b.size(); ++n) {
      auto part = decode_packet(std::span(b).first(n));
      ASSERT_TRUE(std::holds_alternative<CodecFault>(part)) << "prefix " << n;
      EXPECT_EQ(std::get<CodecFault>(part).fault, Fault::InsufficientBytes) << "prefix " << n;
    }
  }
}

TEST(WireMqttCodec, ProfilePacketsHaveTheStandardLayout) {
  const std::string client = "0f8e1b5a-3c2d-4e6f-8a9b-0c1d2e3f4a5b";
  Connect link_connect{client, true, 30, "station:obs-1", std::nullopt, std::nullopt, {}};
  // After the protocol name come version 5, the flags 0x82 (user name 0x80 plus clean start 0x02),
  // the keep alive 0, 30 and an empty property block. The body is 6 + 5 + 38 + 15 = 64 bytes.
  const Bytes connect_body = cat({str("MQTT"), {5, 0x82, 0, 30, 0}, str(client), str("station:obs-1")});
  Subscribe sub{1, {{"tarvek/v3/obs-1/command", QoS::AtMostOnce, false, false, 0}}, {}};
  // Packet id 1 and an empty property block come first; the 0 after the filter is its options
  // byte, with QoS 0 and no flag set.
  const Bytes sub_body = cat({{0, 1, 0}, str("tarvek/v3/obs-1/command"), {0}});
  Publish pub{false, QoS::AtMostOnce, false, "tarvek/v3/obs-1/event", 0, {}, bytes_of("{}")};
  // At QoS 0 a PUBLISH carries no packet id, so the property length follows the topic directly and
  // the payload runs to the end of the packet.
  const Bytes pub_body = cat({str("tarvek/v3/obs-1/event"), {0}, bytes_of("{}")});

  // The expected bytes hold the remaining length as one byte, which is right only below 128. The
  // three bodies built above have 64, 29 and 26 bytes; a longer one would need a second length
  // byte.
  struct Case {
    const char* name;
    Packet packet;
    Bytes expected;
  } cases[] = {
      {"pingreq", PingReq{}, {0xC0, 0x00}},
      {"pingresp", PingResp{}, {0xD0, 0x00}},
      {"disconnect", Disconnect{}, {0xE0, 0x00}},
      {"connect", link_connect, cat({{0x10, static_cast<std::uint8_t>(connect_body.size())}, connect_body})},
      {"subscribe", sub, cat({{0x82, static_cast<std::uint8_t>(sub_body.size())}, sub_body})},
      {"publish", pub, cat({{0x30, static_cast<std::uint8_t>(pub_body.size())}, pub_body})},
      {"connack", ConnAck{true, 0, {}}, {0x20, 0x03, 0x01, 0x00, 0x00}},
      {"suback", SubAck{1, {0x00}, {}}, {0x90, 0x04, 0x00, 0x01, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = encode_packet(c.packet);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(WireMqttCodec, EncodePacketRefusesKindsOutsideTheProfile) {
  // The four acknowledgements of QoS 1 and 2 and the unsubscribe pair. Each is well formed and
  // encodes through encode_any, so the refusal comes from the kind alone.
  const Packet outside[] = {PubAck{{1, 0, {}}}, PubRec{{1, 0, {}}}, PubRel{{1, 0, {}}},
                            PubComp{{1, 0, {}}}, Unsubscribe{1, {"a"}, {}}, UnsubAck{1, {0}, {}}};
  for (const Packet& p : outside) {
    auto r = encode_packet(p);
    ASSERT_FALSE(r) << describe(p);
    EXPECT_EQ(r.error().message(), "MQTT packet not used by this profile");
  }
}

TEST(WireMqttCodec, EncodePacketBoundsTheWholePacket) {
  // Fixed header 1 + 4 bytes, topic "t" 3 bytes, property length 1 byte.
  Publish p{false, QoS::AtMostOnce, false, "t", 0, {}, Bytes(MQTT_PACKET_LIMIT - 9, 'x')};
  // The limit is 4194304 bytes. The payload has 4194295, the remaining length is 4 more, 4194299,
  // and the fixed header's 5 bytes bring the packet exactly to the limit.
  auto fits = encode_packet(p);
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->size(), MQTT_PACKET_LIMIT);
  // The decoder takes it back: its remaining length is within the limit.
  auto back = decode_packet(*fits);
  ASSERT_TRUE(std::holds_alternative<Decoded>(back)) << fault_text(back);

  // One more byte makes the whole packet 4194305 bytes. Its remaining length of 4194300 would
  // still be within the limit, so the refusal shows that the encoder counts the fixed header too.
  p.payload.push_back('x');
  auto over = encode_packet(p);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "MQTT packet too large");
}

TEST(WireMqttCodec, EncoderFaultsAreNamed) {
  // A topic alias belongs in a PUBLISH. Put into a SUBSCRIBE it is refused by its property
  // identifier, 0x23, which the error shows in decimal as 35.
  Properties alias;
  alias.topic_alias = 1;
  Properties zero_sub_id;
  zero_sub_id.subscription_identifiers = {0};
  // Each packet breaks one rule. The topic of 70'000 bytes is past the 65535 a two-byte length can
  // state, and the client id is built with an explicit length of 3 because a plain literal would
  // end at its NUL.
  struct Case {
    const char* name;
    Packet packet;
    std::string error;
  } cases[] = {
      {"subscribe id 0", Subscribe{0, {{"a", QoS::AtMostOnce, false, false, 0}}, {}},
       "MQTT encode failed: PacketIdZero"},
      {"subscribe without filters", Subscribe{1, {}, {}}, "MQTT encode failed: PayloadRequired"},
      {"topic too long", Publish{false, QoS::AtMostOnce, false, std::string(70'000, 'a'), 0, {}, {}},
       "MQTT encode failed: PayloadTooLong"},
      {"topic not UTF-8", Publish{false, QoS::AtMostOnce, false, "a\xff", 0, {}, {}},
       "MQTT encode failed: TopicNotUtf8"},
      {"QoS 1 without id", Publish{false, QoS::AtLeastOnce, false, "a", 0, {}, {}},
       "MQTT encode failed: PacketIdZero"},
      {"unknown connack code", ConnAck{false, 0x01, {}}, "MQTT encode failed: InvalidConnectReturnCode(1)"},
      {"unknown suback code", SubAck{1, {0x03}, {}}, "MQTT encode failed: InvalidSubscribeReasonCode(3)"},
      {"property not allowed", Subscribe{1, {{"a", QoS::AtMostOnce, false, false, 0}}, alias},
       "MQTT encode failed: InvalidPropertyType(35)"},
      {"subscription id 0", Subscribe{1, {{"a", QoS::AtMostOnce, false, false, 0}}, zero_sub_id},
       "MQTT encode failed: SubscriptionIdZero"},
      {"retain handling 3", Subscribe{1, {{"a", QoS::AtMostOnce, false, false, 3}}, {}},
       "MQTT encode failed: InvalidRetainForwardRule(3)"},
      {"client id with NUL", Connect{std::string("a\0b", 3), true, 30, std::nullopt, std::nullopt, std::nullopt, {}},
       "MQTT encode failed: MalformedPacket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = encode_packet(c.packet);
    ASSERT_FALSE(r);
    // The message is a fixed prefix and the fault's name, with the offending value in decimal
    // brackets where the fault carries one.
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// These packets are complete by their own remaining length, or their header is already beyond
// repair, so none may be reported as InsufficientBytes: waiting for more bytes would not help.
TEST(WireMqttCodec, DecoderFaultsAreNamed) {
  struct Case {
    const char* name;
    // Numbers in the faults come from these bytes. The length 81 80 80 02 is 1 + 2 * 128^3 =
    // 4194305, one over the limit. First byte 0x36 has both QoS bits set, hence InvalidQoS(3). In
    // a SUBSCRIBE, options 0x30 mean retain handling 3, while 0x40 sets a reserved bit.
    Bytes bytes;
    // Where a packet could fail in several ways, the text also fixes which fault wins. The CONNECT
    // with version 4 ends after its keep alive, without a property length, and must still be
    // reported for its version.
    std::string fault;
  } cases[] = {
      {"reserved type 0", {0x00, 0x00}, "InvalidPacketType(0)"},
      {"AUTH", {0xF0, 0x00}, "InvalidPacketType(15)"},
      {"length over four bytes", {0x30, 0xFF, 0xFF, 0xFF, 0xFF}, "MalformedRemainingLength"},
      {"length over the limit", {0x30, 0x81, 0x80, 0x80, 0x02}, "PayloadSizeLimitExceeded(4194305)"},
      {"publish QoS 3", {0x36, 0x00}, "InvalidQoS(3)"},
      {"DUP with QoS 0", {0x38, 0x00}, "MalformedPacket"},
      {"subscribe flags", {0x80, 0x00}, "IncorrectPacketFormat"},
      {"pingreq flags", {0xC1, 0x00}, "IncorrectPacketFormat"},
      {"connack unknown code", {0x20, 0x03, 0x00, 0x01, 0x00}, "InvalidConnectReturnCode(1)"},
      {"connack reserved flag", {0x20, 0x03, 0x02, 0x00, 0x00}, "MalformedPacket"},
      {"connack extra byte", {0x20, 0x04, 0x00, 0x00, 0x00, 0x00}, "PayloadSizeIncorrect"},
      {"connack topic alias", {0x20, 0x06, 0x00, 0x00, 0x03, 0x23, 0x00, 0x01}, "InvalidPropertyType(35)"},
      {"connack unknown property", {0x20, 0x05, 0x00, 0x00, 0x02, 0x7E, 0x00}, "InvalidPropertyType(126)"},
      {"property block over the body", {0x20, 0x03, 0x00, 0x00, 0x05}, "BoundaryCrossed(5)"},
      {"property twice", {0x20, 0x09, 0x00, 0x00, 0x06, 0x21, 0x00, 0x01, 0x21, 0x00, 0x02}, "MalformedPacket"},
      {"receive maximum 0", {0x20, 0x06, 0x00, 0x00, 0x03, 0x21, 0x00, 0x00}, "MalformedPacket"},
      {"maximum QoS 2", {0x20, 0x05, 0x00, 0x00, 0x02, 0x24, 0x02}, "MalformedPacket"},
      {"property value cut short", {0x20, 0x05, 0x00, 0x00, 0x02, 0x21, 0x00}, "MalformedPacket"},
      {"topic not UTF-8", {0x30, 0x04, 0x00, 0x01, 0xFF, 0x00}, "TopicNotUtf8"},
      {"topic with a wildcard", {0x30, 0x04, 0x00, 0x01, '#', 0x00}, "MalformedPacket"},
      {"topic over the body", {0x30, 0x03, 0x00, 0x05, 't'}, "BoundaryCrossed(5)"},
      {"QoS 1 with id 0", {0x32, 0x06, 0x00, 0x01, 't', 0x00, 0x00, 0x00}, "PacketIdZero"},
      {"subscription id 0", {0x30, 0x06, 0x00, 0x01, 't', 0x02, 0x0B, 0x00}, "SubscriptionIdZero"},
      {"puback id 0", {0x40, 0x02, 0x00, 0x00}, "PacketIdZero"},
      {"puback unknown reason", {0x40, 0x03, 0x00, 0x01, 0x05}, "InvalidReason(5)"},
      {"pubrel one byte", {0x62, 0x01, 0x00}, "MalformedPacket"},
      {"subscribe without filters", {0x82, 0x03, 0x00, 0x01, 0x00}, "PayloadRequired"},
      {"subscribe retain handling 3", {0x82, 0x07, 0x00, 0x01, 0x00, 0x00, 0x01, 't', 0x30}, "InvalidRetainForwardRule(3)"},
      {"subscribe QoS 3", {0x82, 0x07, 0x00, 0x01, 0x00, 0x00, 0x01, 't', 0x03}, "InvalidQoS(3)"},
      {"subscribe reserved option bits", {0x82, 0x07, 0x00, 0x01, 0x00, 0x00, 0x01, 't', 0x40}, "MalformedPacket"},
      {"suback unknown code", {0x90, 0x04, 0x00, 0x01, 0x00, 0x03}, "InvalidSubscribeReasonCode(3)"},
      {"unsubscribe without filters", {0xA2, 0x03, 0x00, 0x01, 0x00}, "PayloadRequired"},
      {"pingresp with a body", {0xD0, 0x01, 0x00}, "PayloadSizeIncorrect"},
      {"disconnect unknown reason", {0xE0, 0x01, 0x05}, "InvalidReason(5)"},
      {"connect other protocol", cat({{0x10, 0x0A}, str("MQTX"), {5, 0x02, 0, 30}}), "InvalidProtocol"},
      {"connect version 3.1.1", cat({{0x10, 0x0A}, str("MQTT"), {4, 0x02, 0, 30}}), "InvalidProtocolLevel(4)"},
      {"connect reserved flag", cat({{0x10, 0x0D}, str("MQTT"), {5, 0x03, 0, 30, 0}, str("")}), "MalformedPacket"},
      {"connect will QoS without will", cat({{0x10, 0x0D}, str("MQTT"), {5, 0x0A, 0, 30, 0}, str("")}), "MalformedPacket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A packet that is wrongly accepted fails here with its description in place of a fault name.
    EXPECT_EQ(fault_text(decode_packet(c.bytes)), c.fault);
  }
}

// MQTT 5 lets some packets leave out their tail. A PUBACK of remaining length 2 holds just the id
// and means reason 0x00; with length 3 the reason is there but the property length is not. Both
// must decode with empty properties.
TEST(WireMqttCodec, DecoderTakesTheStandardsShortForms) {
  struct Case {
    const char* name;
    Bytes bytes;
    Packet packet;
  } cases[] = {
      {"puback without reason", {0x40, 0x02, 0x00, 0x07}, PubAck{{7, 0x00, {}}}},
      {"puback reason without properties", {0x40, 0x03, 0x00, 0x07, 0x10}, PubAck{{7, 0x10, {}}}},
      {"disconnect without reason", {0xE0, 0x00}, Disconnect{0x00, {}}},
      {"disconnect reason without properties", {0xE0, 0x01, 0x8E}, Disconnect{0x8E, {}}},
      {"connack with session present", {0x20, 0x03, 0x01, 0x00, 0x00}, ConnAck{true, 0x00, {}}},
      {"suback without codes", {0x90, 0x03, 0x00, 0x02, 0x00}, SubAck{2, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_packet(c.bytes);
    ASSERT_TRUE(std::holds_alternative<Decoded>(r)) << fault_text(r);
    EXPECT_EQ(std::get<Decoded>(r).packet, c.packet);
  }
}

TEST(WireMqttCodec, DecodingStopsAtThePacketsEnd) {
  // A PINGRESP followed by a PINGREQ. The decoder must take the first two bytes and leave the
  // others, neither counting them in size nor calling them a fault.
  const Bytes two = {0xD0, 0x00, 0xC0, 0x00};
  auto r = decode_packet(two);
  ASSERT_TRUE(std::holds_alternative<Decoded>(r));
  EXPECT_EQ(std::get<Decoded>(r).size, 2u);
  EXPECT_EQ(kind_of(std::get<Decoded>(r).packet), PacketKind::PingResp);
}

TEST(WireMqttCodec, ReasonNamesAndDescriptions) {
  EXPECT_EQ(connect_reason_name(0x00), "Success");
  EXPECT_EQ(connect_reason_name(0x87), "NotAuthorized");
  EXPECT_EQ(connect_reason_name(0x9F), "ConnectionRateExceeded");
  // A code that does not belong to the packet gives an empty name. MQTT 5 defines 0x8B for
  // DISCONNECT but not for CONNACK, so the connect table must not know it.
  EXPECT_EQ(connect_reason_name(0x8B), "");
  EXPECT_EQ(subscribe_reason_name(0x00), "QoS0");
  EXPECT_EQ(subscribe_reason_name(0x02), "QoS2");
  EXPECT_EQ(subscribe_reason_name(0xA2), "WildcardSubscriptionsNotSupported");
  EXPECT_EQ(subscribe_reason_name(0x03), "");
  // The packet id is printed in decimal and the reason in two hex digits; a packet without fields
  // gives its bare name.
  EXPECT_EQ(describe(PubAck{{7, 0x00, {}}}), "PUBACK (packet id 7, reason 0x00)");
  EXPECT_EQ(describe(PingReq{}), "PINGREQ");
}

}  // namespace
}  // namespace tarvek::link::mqtt
