// MQTT version 5 packets of the hub link: their values, their encoder and their decoder.
//
// The byte layout is the MQTT 5 standard's. The decoder knows the fourteen kinds from CONNECT to
// DISCONNECT (AUTH is refused as an invalid packet type) and validates every field and property
// it reads; the encoder writes the eight kinds of the link's profile and refuses the others.
// Faults carry the names that the link shows after "invalid MQTT packet: ".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace tarvek::link::mqtt {

using Bytes = std::vector<std::uint8_t>;

// The largest remaining length that the decoder takes, and the largest packet (fixed header
// included) that encode_packet returns.
inline constexpr std::size_t MQTT_PACKET_LIMIT = 4'194'304;
// The most that one read asks the stream for, and the size of the pieces the writer sends.
inline constexpr std::size_t IO_PIECE = 16'384;
// More than this many bytes buffered without a whole packet ends the reading.
inline constexpr std::size_t READ_BUFFER_LIMIT = MQTT_PACKET_LIMIT + 16;

// ---------------------------------------------------------------------------------------------
// Faults

enum class Fault : std::uint8_t {
  NotConnect,
  UnexpectedConnect,
  InvalidConnectReturnCode,
  InvalidReason,
  InvalidProtocol,
  InvalidProtocolLevel,
  IncorrectPacketFormat,
  InvalidPacketType,
  InvalidPropertyType,
  InvalidRetainForwardRule,
  InvalidQoS,
  InvalidSubscribeReasonCode,
  PacketIdZero,
  SubscriptionIdZero,
  PayloadSizeIncorrect,
  PayloadTooLong,
  PayloadSizeLimitExceeded,
  PayloadRequired,
  TopicNotUtf8,
  BoundaryCrossed,
  MalformedPacket,
  MalformedRemainingLength,
  InsufficientBytes,
};

std::string_view fault_name(Fault f);

// A fault of the encoder or the decoder, with the number it carries where it has one
// (the announced length, the packet type, the refused code, ...).
struct CodecFault {
  Fault fault = Fault::MalformedPacket;
  std::optional<std::uint64_t> value;
  // "PayloadSizeLimitExceeded(4194305)", "MalformedRemainingLength".
  std::string text() const;
  bool operator==(const CodecFault&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Values

enum class QoS : std::uint8_t { AtMostOnce = 0, AtLeastOnce = 1, ExactlyOnce = 2 };

// The properties of any packet. Which of them a packet kind may carry is the standard's; the
// decoder refuses others (InvalidPropertyType) and so does the encoder.
struct Properties {
  std::optional<std::uint8_t> payload_format_indicator;         // 0x01
  std::optional<std::uint32_t> message_expiry_interval;         // 0x02
  std::optional<std::string> content_type;                      // 0x03
  std::optional<std::string> response_topic;                    // 0x08
  std::optional<Bytes> correlation_data;                        // 0x09
  std::vector<std::uint32_t> subscription_identifiers;          // 0x0B (repeatable in PUBLISH)
  std::optional<std::uint32_t> session_expiry_interval;         // 0x11
  std::optional<std::string> assigned_client_identifier;        // 0x12
  std::optional<std::uint16_t> server_keep_alive;               // 0x13
  std::optional<std::string> authentication_method;             // 0x15
  std::optional<Bytes> authentication_data;                     // 0x16
  std::optional<std::uint8_t> request_problem_information;      // 0x17
  std::optional<std::uint32_t> will_delay_interval;             // 0x18
  std::optional<std::uint8_t> request_response_information;     // 0x19
  std::optional<std::string> response_information;              // 0x1A
  std::optional<std::string> server_reference;                  // 0x1C
  std::optional<std::string> reason_string;                     // 0x1F
  std::optional<std::uint16_t> receive_maximum;                 // 0x21
  std::optional<std::uint16_t> topic_alias_maximum;             // 0x22
  std::optional<std::uint16_t> topic_alias;                     // 0x23
  std::optional<std::uint8_t> maximum_qos;                      // 0x24
  std::optional<std::uint8_t> retain_available;                 // 0x25
  std::vector<std::pair<std::string, std::string>> user_properties;  // 0x26 (repeatable)
  std::optional<std::uint32_t> maximum_packet_size;             // 0x27
  std::optional<std::uint8_t> wildcard_subscription_available;  // 0x28
  std::optional<std::uint8_t> subscription_identifier_available;  // 0x29
  std::optional<std::uint8_t> shared_subscription_available;    // 0x2A

  bool operator==(const Properties&) const = default;
};

struct Will {
  std::string topic;
  Bytes payload;
  QoS qos = QoS::AtMostOnce;
  bool retain = false;
  Properties properties;
  bool operator==(const Will&) const = default;
};

struct Connect {
  std::string client_id;
  bool clean_start = true;
  std::uint16_t keep_alive = 0;  // seconds
  std::optional<std::string> user_name;
  std::optional<Bytes> password;
  std::optional<Will> will;
  Properties properties;
  bool operator==(const Connect&) const = default;
};

struct ConnAck {
  bool session_present = false;
  std::uint8_t reason_code = 0;  // 0 = success
  Properties properties;
  bool operator==(const ConnAck&) const = default;
};

struct Publish {
  bool dup = false;
  QoS qos = QoS::AtMostOnce;
  bool retain = false;
  std::string topic;
  std::uint16_t packet_id = 0;  // only with QoS 1 and 2
  Properties properties;
  Bytes payload;
  bool operator==(const Publish&) const = default;
};

// PUBACK, PUBREC, PUBREL and PUBCOMP share one layout.
struct PublishResponse {
  std::uint16_t packet_id = 0;
  std::uint8_t reason_code = 0;
  Properties properties;
  bool operator==(const PublishResponse&) const = default;
};
struct PubAck : PublishResponse {};
struct PubRec : PublishResponse {};
struct PubRel : PublishResponse {};
struct PubComp : PublishResponse {};

struct SubscriptionFilter {
  std::string filter;
  QoS qos = QoS::AtMostOnce;
  bool no_local = false;
  bool retain_as_published = false;
  std::uint8_t retain_handling = 0;  // 0: send retained messages at subscribe; 1; 2
  bool operator==(const SubscriptionFilter&) const = default;
};

struct Subscribe {
  std::uint16_t packet_id = 0;
  std::vector<SubscriptionFilter> filters;
  Properties properties;
  bool operator==(const Subscribe&) const = default;
};

struct SubAck {
  std::uint16_t packet_id = 0;
  std::vector<std::uint8_t> reason_codes;  // one per filter; 0x00 = QoS 0 granted
  Properties properties;
  bool operator==(const SubAck&) const = default;
};

struct Unsubscribe {
  std::uint16_t packet_id = 0;
  std::vector<std::string> filters;
  Properties properties;
  bool operator==(const Unsubscribe&) const = default;
};

struct UnsubAck {
  std::uint16_t packet_id = 0;
  std::vector<std::uint8_t> reason_codes;
  Properties properties;
  bool operator==(const UnsubAck&) const = default;
};

struct PingReq {
  bool operator==(const PingReq&) const = default;
};
struct PingResp {
  bool operator==(const PingResp&) const = default;
};

struct Disconnect {
  std::uint8_t reason_code = 0;  // 0 = normal disconnection
  Properties properties;
  bool operator==(const Disconnect&) const = default;
};

// The alternatives stand in the order of the packet type numbers 1 to 14.
using Packet = std::variant<Connect, ConnAck, Publish, PubAck, PubRec, PubRel, PubComp, Subscribe,
                            SubAck, Unsubscribe, UnsubAck, PingReq, PingResp, Disconnect>;

enum class PacketKind : std::uint8_t {
  Connect = 1,
  ConnAck,
  Publish,
  PubAck,
  PubRec,
  PubRel,
  PubComp,
  Subscribe,
  SubAck,
  Unsubscribe,
  UnsubAck,
  PingReq,
  PingResp,
  Disconnect,
};

PacketKind kind_of(const Packet& p);
// "PUBLISH", "SUBACK", ...
std::string_view kind_name(PacketKind k);
// One line describing a packet, for messages such as "unexpected packet {}":
// "PUBACK (packet id 7, reason 0x00)".
std::string describe(const Packet& p);

// The names of the reason codes the link shows: CONNACK ("NotAuthorized"; "Success" for 0) and
// SUBACK ("QoS0", "NotAuthorized", ...). Empty for a code the standard does not define there.
std::string_view connect_reason_name(std::uint8_t code);
std::string_view subscribe_reason_name(std::uint8_t code);

// ---------------------------------------------------------------------------------------------
// Codec

// The bytes of one packet of the link's profile. Errors: "MQTT packet not used by this profile",
// "MQTT encode failed: {fault}", "MQTT packet too large".
Result<Bytes> encode_packet(const Packet& p);

// The standard's encoder without the profile and size rules of encode_packet; it writes every kind
// the decoder reads. The link uses encode_packet; this is for peers and tests.
std::variant<Bytes, CodecFault> encode_any(const Packet& p);

// Decodes one packet from the front of `bytes`. An incomplete packet is the fault
// InsufficientBytes (its value: how many more bytes are needed at least). A remaining length over
// `max_remaining` is PayloadSizeLimitExceeded as soon as the fixed header is there.
struct Decoded {
  Packet packet;
  std::size_t size = 0;  // bytes taken from the front
};
std::variant<Decoded, CodecFault> decode_packet(std::span<const std::uint8_t> bytes,
                                                std::size_t max_remaining = MQTT_PACKET_LIMIT);

}  // namespace tarvek::link::mqtt
