/*
 * Encodes and decodes MQTT 5 control packets between bytes and the Packet variant. Decoding checks
 * the fixed header, then hands a Reader limited to one packet's body to the reader for its kind.
 * Encoding runs the same body writers twice: a counting Writer validates the packet and finds its
 * length, then a second Writer fills a buffer reserved to that size. Both directions share the
 * reason code tables, the property table and its placement rules. Reader and Writer keep their
 * first fault, so the field functions run straight through and the entry points test the outcome
 * at the end.
 */
#include "tarvek-link/src/wire/mqtt.hpp"

#include <algorithm>
#include <array>
#include <type_traits>

#include "common/text.hpp"

namespace tarvek::link::mqtt {

namespace {

// Four bytes of seven value bits each give 2^28 - 1. encode_any holds the remaining length to
// this, and write_value holds subscription identifiers to it.
constexpr std::uint32_t VARINT_MAX = 268'435'455;

// ---------------------------------------------------------------------------------------------
// Names

constexpr std::array<std::string_view, 23> FAULT_NAMES = {
    "NotConnect",
    "UnexpectedConnect",
    "InvalidConnectReturnCode",
    "InvalidReason",
    "InvalidProtocol",
    "InvalidProtocolLevel",
    "IncorrectPacketFormat",
    "InvalidPacketType",
    "InvalidPropertyType",
    "InvalidRetainForwardRule",
    "InvalidQoS",
    "InvalidSubscribeReasonCode",
    "PacketIdZero",
    "SubscriptionIdZero",
    "PayloadSizeIncorrect",
    "PayloadTooLong",
    "PayloadSizeLimitExceeded",
    "PayloadRequired",
    "TopicNotUtf8",
    "BoundaryCrossed",
    "MalformedPacket",
    "MalformedRemainingLength",
    "InsufficientBytes",
};

// A wire code and its printable name. The name must not be empty, because find_name uses an empty
// view to mean that the code is unknown.
struct CodeName {
  std::uint8_t code;
  std::string_view name;
};

// Also serves as the set of accepted CONNACK codes: read_connack and write_connack refuse a code
// that has no row here, so removing a row changes the protocol check and not just the log text.
constexpr CodeName CONNECT_REASONS[] = {
    {0x00, "Success"},
    {0x80, "UnspecifiedError"},
    {0x81, "MalformedPacket"},
    {0x82, "ProtocolError"},
    {0x83, "ImplementationSpecificError"},
    {0x84, "UnsupportedProtocolVersion"},
    {0x85, "ClientIdentifierNotValid"},
    {0x86, "BadUserNamePassword"},
    {0x87, "NotAuthorized"},
    {0x88, "ServerUnavailable"},
    {0x89, "ServerBusy"},
    {0x8A, "Banned"},
    {0x8C, "BadAuthenticationMethod"},
    {0x90, "TopicNameInvalid"},
    {0x95, "PacketTooLarge"},
    {0x97, "QuotaExceeded"},
    {0x99, "PayloadFormatInvalid"},
    {0x9A, "RetainNotSupported"},
    {0x9B, "QoSNotSupported"},
    {0x9C, "UseAnotherServer"},
    {0x9D, "ServerMoved"},
    {0x9F, "ConnectionRateExceeded"},
};

// Doubles as the accepted set for SUBACK, in the same way as the table above. The first three rows
// grant a QoS; those from 0x80 up report a refused filter.
constexpr CodeName SUBSCRIBE_REASONS[] = {
    {0x00, "QoS0"},
    {0x01, "QoS1"},
    {0x02, "QoS2"},
    {0x80, "Unspecified"},
    {0x83, "ImplementationSpecific"},
    {0x87, "NotAuthorized"},
    {0x8F, "TopicFilterInvalid"},
    {0x91, "PkidInUse"},
    {0x97, "QuotaExceeded"},
    {0x9E, "SharedSubscriptionsNotSupported"},
    {0xA1, "SubscriptionIdNotSupported"},
    {0xA2, "WildcardSubscriptionsNotSupported"},
};

template <std::size_t N>
std::string_view find_name(const CodeName (&table)[N], std::uint8_t code) {
  // A linear scan is enough for tables this short, and the rows need no particular order.
  for (const auto& c : table)
    if (c.code == code) return c.name;
  return {};
}

// Reason codes the standard allows in each packet kind.
constexpr std::uint8_t PUBACK_REASONS[] = {0x00, 0x10, 0x80, 0x83, 0x87, 0x90, 0x91, 0x97, 0x99};
// Used for both PUBREL and PUBCOMP, as PUBACK_REASONS is for both PUBACK and PUBREC.
constexpr std::uint8_t PUBREL_REASONS[] = {0x00, 0x92};
// Kept apart from SUBSCRIBE_REASONS because the two acknowledgements differ: 0x11 is valid here
// and not there, while the granted QoS codes 0x01 and 0x02 are valid only there.
constexpr std::uint8_t UNSUBACK_REASONS[] = {0x00, 0x11, 0x80, 0x83, 0x87, 0x8F, 0x91};
constexpr std::uint8_t DISCONNECT_REASONS[] = {0x00, 0x04, 0x80, 0x81, 0x82, 0x83, 0x87, 0x89, 0x8B, 0x8D,
                                               0x8E, 0x8F, 0x90, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
                                               0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F, 0xA0, 0xA1, 0xA2};

template <std::size_t N>
bool in(const std::uint8_t (&set)[N], std::uint8_t code) {
  return std::find(std::begin(set), std::end(set), code) != std::end(set);
}

// ---------------------------------------------------------------------------------------------
// Text rules

// Well-formed UTF-8 without U+0000, as the standard requires of every MQTT string.
bool valid_mqtt_utf8(std::string_view s) {
  // The search for NUL is needed besides the UTF-8 check because U+0000 is well-formed UTF-8 as a
  // single zero byte.
  return s.find('\0') == std::string_view::npos && is_valid_utf8(s);
}

// Applied to the topics of PUBLISH packets and wills, which must name one concrete topic.
// Subscription filters do not go through it, as "+" and "#" are legal there.
bool has_wildcard(std::string_view topic) {
  return topic.find_first_of("+#") != std::string_view::npos;
}

// ---------------------------------------------------------------------------------------------
// Properties: where each may appear, and what values it may take

enum Ctx : std::uint16_t {
  // One bit per place where properties can occur, so that allowed_in can return a set of places
  // and callers can test it with a single mask. C_PUBRESP stands for all four publish responses.
  C_CONNECT = 1 << 0,
  C_WILL = 1 << 1,
  C_CONNACK = 1 << 2,
  C_PUBLISH = 1 << 3,
  C_PUBRESP = 1 << 4,
  C_SUBSCRIBE = 1 << 5,
  C_SUBACK = 1 << 6,
  C_UNSUBSCRIBE = 1 << 7,
  C_UNSUBACK = 1 << 8,
  C_DISCONNECT = 1 << 9,
  // The ten bits above together. A new context needs its bit added here too, or user properties
  // would be refused in it.
  C_ALL = 0x3FF,
};

// Returns the contexts in which a property may appear. An unknown identifier gives 0, which
// matches no context, so callers refuse unknown and misplaced properties with the same test.
std::uint16_t allowed_in(std::uint8_t id) {
  switch (id) {
    case 0x01: case 0x02: case 0x03: case 0x08: case 0x09: return C_PUBLISH | C_WILL;
    case 0x0B: return C_PUBLISH | C_SUBSCRIBE;
    case 0x11: return C_CONNECT | C_CONNACK | C_DISCONNECT;
    case 0x12: case 0x13: case 0x1A: return C_CONNACK;
    case 0x15: case 0x16: return C_CONNECT | C_CONNACK;
    case 0x17: case 0x19: return C_CONNECT;
    case 0x18: return C_WILL;
    case 0x1C: return C_CONNACK | C_DISCONNECT;
    case 0x1F: return C_CONNACK | C_PUBRESP | C_SUBACK | C_UNSUBACK | C_DISCONNECT;
    case 0x21: case 0x22: case 0x27: return C_CONNECT | C_CONNACK;
    case 0x23: return C_PUBLISH;
    case 0x24: case 0x25: case 0x28: case 0x29: case 0x2A: return C_CONNACK;
    case 0x26: return C_ALL;
    default: return 0;
  }
}

// Names the one-byte properties whose value may only be 0 or 1. Both directions enforce this with
// a test for a value above 1, which also covers maximum QoS (0x24), where 2 is expressed by
// leaving the property out.
bool is_flag_property(std::uint8_t id) {
  switch (id) {
    case 0x01: case 0x17: case 0x19: case 0x24: case 0x25: case 0x28: case 0x29: case 0x2A: return true;
    default: return false;
  }
}

// Receive maximum, topic alias and maximum packet size have no meaning at zero. Topic alias
// maximum (0x22) is left out on purpose of the rule: zero is valid there and means that no aliases
// are accepted.
bool must_be_nonzero(std::uint8_t id) { return id == 0x21 || id == 0x23 || id == 0x27; }

// Calls f(id, field) for every property member, in identifier order.
template <class P, class F>
void for_each_property(P& p, F&& f) {
  // P is deduced as const or mutable Properties, so the encoder and the decoder walk the same
  // list. An identifier that allowed_in accepts but that is missing here would be read without its
  // value, and the value's bytes would then be taken for the next identifier.
  f(std::uint8_t{0x01}, p.payload_format_indicator);
  f(std::uint8_t{0x02}, p.message_expiry_interval);
  f(std::uint8_t{0x03}, p.content_type);
  f(std::uint8_t{0x08}, p.response_topic);
  f(std::uint8_t{0x09}, p.correlation_data);
  f(std::uint8_t{0x0B}, p.subscription_identifiers);
  f(std::uint8_t{0x11}, p.session_expiry_interval);
  f(std::uint8_t{0x12}, p.assigned_client_identifier);
  f(std::uint8_t{0x13}, p.server_keep_alive);
  f(std::uint8_t{0x15}, p.authentication_method);
  f(std::uint8_t{0x16}, p.authentication_data);
  f(std::uint8_t{0x17}, p.request_problem_information);
  f(std::uint8_t{0x18}, p.will_delay_interval);
  f(std::uint8_t{0x19}, p.request_response_information);
  f(std::uint8_t{0x1A}, p.response_information);
  f(std::uint8_t{0x1C}, p.server_reference);
  f(std::uint8_t{0x1F}, p.reason_string);
  f(std::uint8_t{0x21}, p.receive_maximum);
  f(std::uint8_t{0x22}, p.topic_alias_maximum);
  f(std::uint8_t{0x23}, p.topic_alias);
  f(std::uint8_t{0x24}, p.maximum_qos);
  f(std::uint8_t{0x25}, p.retain_available);
  f(std::uint8_t{0x26}, p.user_properties);
  f(std::uint8_t{0x27}, p.maximum_packet_size);
  f(std::uint8_t{0x28}, p.wildcard_subscription_available);
  f(std::uint8_t{0x29}, p.subscription_identifier_available);
  f(std::uint8_t{0x2A}, p.shared_subscription_available);
}

// ---------------------------------------------------------------------------------------------
// Decoding

// Reads the fields of one packet body; the first fault sticks and later reads give zeros.
class Reader {
 public:
  // Holds a view and copies nothing, so the bytes must outlive the reader and the spans it
  // returns.
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  bool ok() const { return !fault_; }
  // Valid only after ok() has returned false, because it dereferences the optional without a test.
  const CodecFault& fault() const { return *fault_; }
  std::size_t left() const { return data_.size() - pos_; }

  // Keeps the earliest fault, as later ones are often just consequences of it. The value, when
  // given, is the offending number for the error text.
  void fail(Fault f, std::optional<std::uint64_t> v = std::nullopt) {
    if (!fault_) fault_ = CodecFault{f, v};
  }

  std::uint8_t u8() {
    if (!need(1)) return 0;
    return data_[pos_++];
  }
  // Integers on the wire are big-endian: the bytes 0x01 0x2C give 1 * 256 + 44 = 300.
  std::uint16_t u16() {
    if (!need(2)) return 0;
    const auto v = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::uint32_t u32() {
    if (!need(4)) return 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += 4;
    return v;
  }
  // Seven bits per byte, lowest group first, with the top bit set while more bytes follow. 0xC1
  // 0x02 gives 65 + (2 << 7) = 321. A fourth byte that still has its top bit set exceeds the
  // format and is a fault.
  std::uint32_t varint() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (!need(1)) return 0;
      const std::uint8_t b = data_[pos_++];
      v |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return v;
    }
    fail(Fault::MalformedPacket);
    return 0;
  }
  // A two-byte length and that many bytes, which must lie inside this body.
  std::span<const std::uint8_t> counted() {
    const std::uint16_t len = u16();
    if (!ok()) return {};
    // left() is taken after the two length bytes were consumed, so it counts only what can hold
    // the data. A length of 5 with 3 bytes left gives BoundaryCrossed(5), whereas a body too short
    // for the length itself gives MalformedPacket.
    if (len > left()) {
      fail(Fault::BoundaryCrossed, len);
      return {};
    }
    auto s = data_.subspan(pos_, len);
    pos_ += len;
    return s;
  }
  // Callers pick the fault for bad text, so that topics report TopicNotUtf8 and other strings
  // MalformedPacket. The rejected text is still returned, so the result counts only while ok()
  // holds.
  std::string string(Fault not_utf8 = Fault::MalformedPacket) {
    auto s = counted();
    std::string out(s.begin(), s.end());
    if (ok() && !valid_mqtt_utf8(out)) fail(not_utf8);
    return out;
  }
  Bytes binary() {
    auto s = counted();
    return Bytes(s.begin(), s.end());
  }
  // The next `n` bytes as a reader of their own (a property block); faults are carried back by
  // the caller with adopt().
  Reader section(std::size_t n) {
    // Bounding the block here keeps a property with a wrong inner length from reading into the
    // fields that follow the block.
    if (n > left()) {
      fail(Fault::BoundaryCrossed, n);
      return Reader({});
    }
    Reader r(data_.subspan(pos_, n));
    // Moves past the whole block at once, so this reader carries on behind it however much of it
    // the inner reader consumes.
    pos_ += n;
    return r;
  }
  // Goes through fail(), so a fault already held by this reader wins over the inner one.
  void adopt(const Reader& inner) {
    if (!inner.ok()) fail(inner.fault().fault, inner.fault().value);
  }
  // Takes everything up to the end of the body, for a field without a length of its own such as
  // the PUBLISH payload.
  std::span<const std::uint8_t> rest() {
    auto s = data_.subspan(pos_);
    pos_ = data_.size();
    return s;
  }

 private:
  // Gate for the fixed-size reads. Once a fault is set it refuses without moving pos_, so a loop
  // over left() must also test ok() or it would never end.
  bool need(std::size_t n) {
    if (!ok()) return false;
    if (left() < n) {
      fail(Fault::MalformedPacket);
      return false;
    }
    return true;
  }

  std::span<const std::uint8_t> data_;
  // Never passes data_.size(): each advance follows a bounds check. left() relies on this, since
  // its unsigned subtraction would otherwise wrap.
  std::size_t pos_ = 0;
  std::optional<CodecFault> fault_;
};

// The type of the Properties member selects the overload and with it the wire format. A slot is
// filled even when the read fails, which does no harm because decode_packet drops the packet once
// a fault is set.
void read_value(Reader& r, std::uint8_t, std::optional<std::uint8_t>& slot) { slot = r.u8(); }
void read_value(Reader& r, std::uint8_t, std::optional<std::uint16_t>& slot) { slot = r.u16(); }
void read_value(Reader& r, std::uint8_t, std::optional<std::uint32_t>& slot) { slot = r.u32(); }
void read_value(Reader& r, std::uint8_t, std::optional<std::string>& slot) { slot = r.string(); }
void read_value(Reader& r, std::uint8_t, std::optional<Bytes>& slot) { slot = r.binary(); }
// Each occurrence of the property carries one identifier, so a call appends one entry. Testing
// ok() first keeps the zero of a failed read from being treated as a received zero.
void read_value(Reader& r, std::uint8_t, std::vector<std::uint32_t>& ids) {
  const std::uint32_t v = r.varint();
  if (r.ok() && v == 0) r.fail(Fault::SubscriptionIdZero);
  ids.push_back(v);
}
// Two statements, because the order in which function arguments are evaluated is unspecified and
// the key must be read before the value.
void read_value(Reader& r, std::uint8_t, std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string k = r.string();
  std::string v = r.string();
  pairs.emplace_back(std::move(k), std::move(v));
}

template <class T>
bool already_set(const std::optional<T>& slot) { return slot.has_value(); }
// List members hold repeatable properties, so another occurrence is no fault here. The limit of
// one subscription identifier in SUBSCRIBE is tested in read_properties.
template <class T>
bool already_set(const std::vector<T>&) { return false; }

// Widens integer members so that one piece of code can check the value rules for all widths.
// Strings, binary data and lists give nullopt, which skips those checks.
template <class T>
std::optional<std::uint64_t> numeric(const std::optional<T>& slot) {
  if constexpr (std::is_integral_v<T>) {
    if (slot) return static_cast<std::uint64_t>(*slot);
  }
  return std::nullopt;
}
template <class T>
std::optional<std::uint64_t> numeric(const std::vector<T>&) { return std::nullopt; }

// Reads the length prefix, cuts that many bytes off as a block and fills one member per property
// until the block is empty. The bytes 05 11 00 00 00 3C are a block of five bytes with a session
// expiry interval of 60. A length of zero leaves the members as they are by default.
Properties read_properties(Reader& r, Ctx ctx) {
  Properties props;
  const std::uint32_t len = r.varint();
  if (!r.ok()) return props;
  Reader block = r.section(len);
  while (r.ok() && block.ok() && block.left() > 0) {
    const std::uint32_t id = block.varint();
    if (!block.ok()) break;
    // The identifier is a varint and can exceed one byte. Without the range test the cast would
    // turn 0x111 into the valid identifier 0x11.
    if (id > 0xFF || (allowed_in(static_cast<std::uint8_t>(id)) & ctx) == 0) {
      block.fail(Fault::InvalidPropertyType, id);
      break;
    }
    const auto pid = static_cast<std::uint8_t>(id);
    // Visits the whole list and acts only on the member whose identifier matches, which gives the
    // runtime identifier access to a member of the right static type.
    for_each_property(props, [&](std::uint8_t fid, auto& field) {
      if (fid != pid) return;
      // The standard allows only user properties, and subscription identifiers in PUBLISH,
      // more than once.
      if (already_set(field)) {
        block.fail(Fault::MalformedPacket);
        return;
      }
      read_value(block, pid, field);
      if (!block.ok()) return;
      // The value rules come after the read, because they need the number now stored in the
      // member.
      const auto v = numeric(field);
      if (v && is_flag_property(pid) && *v > 1) block.fail(Fault::MalformedPacket);
      if (v && must_be_nonzero(pid) && *v == 0) block.fail(Fault::MalformedPacket);
    });
    // already_set lets repeated subscription identifiers through for the sake of PUBLISH, so the
    // stricter SUBSCRIBE rule is applied to the count: the second one fails.
    if (pid == 0x0B && ctx == C_SUBSCRIBE && props.subscription_identifiers.size() > 1)
      block.fail(Fault::MalformedPacket);
  }
  // Callers look only at the outer reader, so a fault within the block would be lost without this.
  r.adopt(block);
  return props;
}

// Zero is never a valid packet identifier, but it is also what u16() returns after a failure,
// hence the test of ok() first.
void check_packet_id(Reader& r, std::uint16_t id) {
  if (r.ok() && id == 0) r.fail(Fault::PacketIdZero);
}

// Must come last in a body reader: bytes still unread at that point belong to no field of the
// packet.
void no_trailing(Reader& r) {
  if (r.ok() && r.left() != 0) r.fail(Fault::PayloadSizeIncorrect);
}

// Reads the fields in wire order; the flags byte decides which optional ones follow. Flags of
// 0x2E, for example, mean a clean start and a retained will with QoS 1: 0x02, 0x04, 1 << 3 and
// 0x20.
Connect read_connect(Reader& r) {
  Connect c;
  const std::string protocol = r.string();
  if (r.ok() && protocol != "MQTT") r.fail(Fault::InvalidProtocol);
  const std::uint8_t level = r.u8();
  if (r.ok() && level != 5) r.fail(Fault::InvalidProtocolLevel, level);
  const std::uint8_t flags = r.u8();
  const bool will = flags & 0x04;
  const std::uint8_t will_qos = (flags >> 3) & 0x03;
  const bool will_retain = flags & 0x20;
  if (r.ok()) {
    // Bit 0 is reserved, QoS 3 does not exist, and the will's QoS and retain bits must be zero
    // when there is no will.
    if (flags & 0x01) r.fail(Fault::MalformedPacket);
    else if (will_qos == 3) r.fail(Fault::InvalidQoS, will_qos);
    else if (!will && (will_qos != 0 || will_retain)) r.fail(Fault::MalformedPacket);
  }
  c.clean_start = flags & 0x02;
  c.keep_alive = r.u16();
  c.properties = read_properties(r, C_CONNECT);
  c.client_id = r.string();
  // The test of ok() also keeps a QoS of 3, refused above, from being cast into the enum.
  if (will && r.ok()) {
    Will w;
    w.qos = static_cast<QoS>(will_qos);
    w.retain = will_retain;
    w.properties = read_properties(r, C_WILL);
    w.topic = r.string(Fault::TopicNotUtf8);
    if (r.ok() && (w.topic.empty() || has_wildcard(w.topic))) r.fail(Fault::MalformedPacket);
    w.payload = r.binary();
    c.will = std::move(w);
  }
  // The payload has the user name ahead of the password although the password has the lower flag
  // bit. An absent field leaves its optional empty, which differs from one present with zero
  // length.
  if (flags & 0x80) c.user_name = r.string();
  if (flags & 0x40) c.password = r.binary();
  no_trailing(r);
  return c;
}

ConnAck read_connack(Reader& r) {
  ConnAck a;
  const std::uint8_t flags = r.u8();
  // Only bit 0, session present, is defined in this byte.
  if (r.ok() && (flags & 0xFE)) r.fail(Fault::MalformedPacket);
  a.session_present = flags & 0x01;
  a.reason_code = r.u8();
  if (r.ok() && find_name(CONNECT_REASONS, a.reason_code).empty())
    r.fail(Fault::InvalidConnectReturnCode, a.reason_code);
  a.properties = read_properties(r, C_CONNACK);
  no_trailing(r);
  return a;
}

// The flags come from the low half of the packet's first byte. 0x0B, for example, means dup, QoS 1
// and retain. decode_packet has already refused QoS 3, and dup with QoS 0.
Publish read_publish(Reader& r, std::uint8_t flags) {
  Publish p;
  p.dup = flags & 0x08;
  p.qos = static_cast<QoS>((flags >> 1) & 0x03);
  p.retain = flags & 0x01;
  p.topic = r.string(Fault::TopicNotUtf8);
  if (r.ok() && has_wildcard(p.topic)) r.fail(Fault::MalformedPacket);
  // A QoS 0 message has no packet identifier on the wire. Reading one anyway would swallow the
  // start of the property block.
  if (p.qos != QoS::AtMostOnce) {
    p.packet_id = r.u16();
    check_packet_id(r, p.packet_id);
  }
  p.properties = read_properties(r, C_PUBLISH);
  // The payload has no length field; it is whatever the body still holds, possibly nothing. That
  // is why there is no test for trailing bytes here.
  if (r.ok()) {
    auto rest = r.rest();
    p.payload.assign(rest.begin(), rest.end());
  }
  return p;
}

// Shared by the four publish responses, which differ only in their type and permitted reasons. The
// body may stop after the packet identifier or after the reason code, and the parts left out keep
// their defaults: two bytes carry just the identifier, three add the reason, and more must hold a
// property block.
template <class T, std::size_t N>
T read_publish_response(Reader& r, const std::uint8_t (&reasons)[N]) {
  T t;
  t.packet_id = r.u16();
  check_packet_id(r, t.packet_id);
  if (r.ok() && r.left() > 0) {
    t.reason_code = r.u8();
    if (r.ok() && !in(reasons, t.reason_code)) r.fail(Fault::InvalidReason, t.reason_code);
  }
  if (r.ok() && r.left() > 0) t.properties = read_properties(r, C_PUBRESP);
  no_trailing(r);
  return t;
}

// Filters follow one another until the body ends, each with its options byte. Options of 0x1D, for
// example, mean QoS 1, no local (0x04), retain as published (0x08) and retain handling 1 (0x10).
Subscribe read_subscribe(Reader& r) {
  Subscribe s;
  s.packet_id = r.u16();
  check_packet_id(r, s.packet_id);
  s.properties = read_properties(r, C_SUBSCRIBE);
  while (r.ok() && r.left() > 0) {
    SubscriptionFilter f;
    f.filter = r.string(Fault::TopicNotUtf8);
    if (r.ok() && f.filter.empty()) r.fail(Fault::MalformedPacket);
    const std::uint8_t opt = r.u8();
    // After a failed read opt is zero, which would pass for valid options.
    if (!r.ok()) break;
    const std::uint8_t qos = opt & 0x03;
    const std::uint8_t retain_handling = (opt >> 4) & 0x03;
    // The top two bits are reserved. QoS and retain handling are two bits wide each, but only 0 to
    // 2 are defined for them.
    if (opt & 0xC0) r.fail(Fault::MalformedPacket);
    else if (qos == 3) r.fail(Fault::InvalidQoS, qos);
    else if (retain_handling == 3) r.fail(Fault::InvalidRetainForwardRule, retain_handling);
    f.qos = static_cast<QoS>(qos);
    f.no_local = opt & 0x04;
    f.retain_as_published = opt & 0x08;
    f.retain_handling = retain_handling;
    s.filters.push_back(std::move(f));
  }
  if (r.ok() && s.filters.empty()) r.fail(Fault::PayloadRequired);
  return s;
}

// One reason code per filter of the SUBSCRIBE, in the same order. The codes are just collected
// here; comparing their number with the request needs the request and is left to the caller.
SubAck read_suback(Reader& r) {
  SubAck a;
  a.packet_id = r.u16();
  check_packet_id(r, a.packet_id);
  a.properties = read_properties(r, C_SUBACK);
  while (r.ok() && r.left() > 0) {
    // Cannot fail, because the loop condition has just found a byte. An unknown code sets the
    // fault and so ends the loop.
    const std::uint8_t code = r.u8();
    if (find_name(SUBSCRIBE_REASONS, code).empty()) r.fail(Fault::InvalidSubscribeReasonCode, code);
    a.reason_codes.push_back(code);
  }
  return a;
}

Unsubscribe read_unsubscribe(Reader& r) {
  Unsubscribe u;
  u.packet_id = r.u16();
  check_packet_id(r, u.packet_id);
  u.properties = read_properties(r, C_UNSUBSCRIBE);
  // Unlike in SUBSCRIBE, a filter here has no options byte, so the next one starts right after the
  // text.
  while (r.ok() && r.left() > 0) {
    std::string f = r.string(Fault::TopicNotUtf8);
    if (r.ok() && f.empty()) r.fail(Fault::MalformedPacket);
    u.filters.push_back(std::move(f));
  }
  if (r.ok() && u.filters.empty()) r.fail(Fault::PayloadRequired);
  return u;
}

UnsubAck read_unsuback(Reader& r) {
  UnsubAck a;
  a.packet_id = r.u16();
  check_packet_id(r, a.packet_id);
  a.properties = read_properties(r, C_UNSUBACK);
  while (r.ok() && r.left() > 0) {
    const std::uint8_t code = r.u8();
    // Codes are checked against the UNSUBACK set, so a granted QoS such as 0x01, fine in a SUBACK,
    // is refused.
    if (!in(UNSUBACK_REASONS, code)) r.fail(Fault::InvalidReason, code);
    a.reason_codes.push_back(code);
  }
  return a;
}

// An empty body is valid and keeps the default reason. One byte gives the reason alone; anything
// after it must be a property block that fills the rest.
Disconnect read_disconnect(Reader& r) {
  Disconnect d;
  if (r.left() > 0) {
    d.reason_code = r.u8();
    if (!in(DISCONNECT_REASONS, d.reason_code)) r.fail(Fault::InvalidReason, d.reason_code);
  }
  if (r.ok() && r.left() > 0) d.properties = read_properties(r, C_DISCONNECT);
  no_trailing(r);
  return d;
}

// Converts each reader's result to Packet. The result is meaningful only if the reader is still
// ok() afterwards.
Packet read_body(Reader& r, PacketKind kind, std::uint8_t flags) {
  switch (kind) {
    case PacketKind::Connect: return read_connect(r);
    case PacketKind::ConnAck: return read_connack(r);
    case PacketKind::Publish: return read_publish(r, flags);
    case PacketKind::PubAck: return read_publish_response<PubAck>(r, PUBACK_REASONS);
    case PacketKind::PubRec: return read_publish_response<PubRec>(r, PUBACK_REASONS);
    case PacketKind::PubRel: return read_publish_response<PubRel>(r, PUBREL_REASONS);
    case PacketKind::PubComp: return read_publish_response<PubComp>(r, PUBREL_REASONS);
    case PacketKind::Subscribe: return read_subscribe(r);
    case PacketKind::SubAck: return read_suback(r);
    case PacketKind::Unsubscribe: return read_unsubscribe(r);
    case PacketKind::UnsubAck: return read_unsuback(r);
    case PacketKind::PingReq: no_trailing(r); return PingReq{};
    case PacketKind::PingResp: no_trailing(r); return PingResp{};
    case PacketKind::Disconnect: return read_disconnect(r);
  }
  // Reached only with a kind that has no case above. The returned PingReq just satisfies the
  // return type; the fault tells the caller to drop it.
  r.fail(Fault::InvalidPacketType, static_cast<std::uint8_t>(kind));
  return PingReq{};
}

// ---------------------------------------------------------------------------------------------
// Encoding

// Writes packet fields; in counting mode it only adds up their size. The first fault sticks.
class Writer {
 public:
  // A null pointer selects counting mode. Otherwise the buffer is borrowed, must outlive the
  // writer and is appended to.
  explicit Writer(Bytes* out) : out_(out) {}

  bool ok() const { return !fault_; }
  const CodecFault& fault() const { return *fault_; }
  std::size_t size() const { return size_; }
  bool counting() const { return out_ == nullptr; }
  // Counting mode only: adds bytes that another pass writes.
  void skip(std::size_t n) { size_ += n; }
  // Records the fault but does not stop the writing, so whoever runs the writers must test ok()
  // before using the size or the bytes.
  void fail(Fault f, std::optional<std::uint64_t> v = std::nullopt) {
    if (!fault_) fault_ = CodecFault{f, v};
  }

  // The size grows in both modes, so a counting pass and a writing pass over the same packet
  // agree.
  void u8(std::uint8_t v) {
    if (out_) out_->push_back(v);
    size_ += 1;
  }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) u8(static_cast<std::uint8_t>(v >> s));
  }
  // Writes seven bits at a time, lowest first: 321 becomes 0xC1 (65 plus the continuation bit) and
  // 0x02. The loop runs at least once, so zero takes one byte.
  void varint(std::uint32_t v) {
    do {
      std::uint8_t b = v & 0x7F;
      v >>= 7;
      if (v) b |= 0x80;
      u8(b);
    } while (v);
  }
  void raw(std::span<const std::uint8_t> bytes) {
    if (out_) out_->insert(out_->end(), bytes.begin(), bytes.end());
    size_ += bytes.size();
  }
  // The length field has 16 bits, so 65535 bytes is the most that fits. Beyond that nothing is
  // written, rather than a truncated length that would shift all later fields.
  void counted(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > 0xFFFF) {
      fail(Fault::PayloadTooLong);
      return;
    }
    u16(static_cast<std::uint16_t>(bytes.size()));
    raw(bytes);
  }
  // Applies the text rules used in decoding, so a string that this codec would refuse to read is
  // not sent.
  void string(std::string_view s, Fault not_utf8 = Fault::MalformedPacket) {
    if (!valid_mqtt_utf8(s)) fail(not_utf8);
    counted(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
  void binary(const Bytes& b) { counted(b); }

 private:
  Bytes* out_;
  std::size_t size_ = 0;
  std::optional<CodecFault> fault_;
};

// Gives the bytes that Writer::varint uses for a value: 1 up to 127, 2 from 128 to 16383, and so
// on.
std::size_t varint_size(std::size_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// These overloads mirror read_value, with the identifier written first. They dereference the
// optional without a test, so the caller must have checked present().
void write_value(Writer& w, std::uint8_t id, const std::optional<std::uint8_t>& v) {
  w.u8(id);
  w.u8(*v);
}
void write_value(Writer& w, std::uint8_t id, const std::optional<std::uint16_t>& v) {
  w.u8(id);
  w.u16(*v);
}
void write_value(Writer& w, std::uint8_t id, const std::optional<std::uint32_t>& v) {
  w.u8(id);
  w.u32(*v);
}
void write_value(Writer& w, std::uint8_t id, const std::optional<std::string>& v) {
  w.u8(id);
  w.string(*v);
}
void write_value(Writer& w, std::uint8_t id, const std::optional<Bytes>& v) {
  w.u8(id);
  w.binary(*v);
}
// Repeats the identifier in front of every entry, since each is a property of its own on the wire.
void write_value(Writer& w, std::uint8_t id, const std::vector<std::uint32_t>& ids) {
  for (std::uint32_t v : ids) {
    if (v == 0) w.fail(Fault::SubscriptionIdZero);
    // A larger value would need a fifth byte, which Reader::varint does not accept.
    if (v > VARINT_MAX) w.fail(Fault::MalformedPacket);
    w.u8(id);
    w.varint(v);
  }
}
void write_value(Writer& w, std::uint8_t id, const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& [k, v] : pairs) {
    w.u8(id);
    w.string(k);
    w.string(v);
  }
}

template <class T>
bool present(const std::optional<T>& v) { return v.has_value(); }
// An empty list counts as absent and puts nothing on the wire.
template <class T>
bool present(const std::vector<T>& v) { return !v.empty(); }

// Applies the same placement and value rules as read_properties. It writes properties in the order
// of for_each_property, so the order in which they were received is not kept when a packet is
// encoded again.
void write_properties(Writer& w, const Properties& props, Ctx ctx) {
  for_each_property(props, [&](std::uint8_t id, const auto& field) {
    if (!present(field)) return;
    if ((allowed_in(id) & ctx) == 0) w.fail(Fault::InvalidPropertyType, id);
    const auto v = numeric(field);
    if (v && is_flag_property(id) && *v > 1) w.fail(Fault::MalformedPacket);
    if (v && must_be_nonzero(id) && *v == 0) w.fail(Fault::MalformedPacket);
    write_value(w, id, field);
  });
  if (ctx == C_SUBSCRIBE && props.subscription_identifiers.size() > 1) w.fail(Fault::MalformedPacket);
}

// The property length, then the properties.
void write_property_block(Writer& w, const Properties& props, Ctx ctx) {
  // The length precedes the properties and has a variable size itself, so it must be known first.
  // A separate counting writer finds it: a lone session expiry interval takes 1 + 4 = 5 bytes, so
  // the prefix is the single byte 5.
  Writer block(nullptr);
  write_properties(block, props, ctx);
  if (!block.ok()) {
    w.fail(block.fault().fault, block.fault().value);
    return;
  }
  w.varint(static_cast<std::uint32_t>(block.size()));
  // When the outer writer is only counting, the size just found is added instead of walking the
  // properties again. When it is writing, a second walk produces the bytes.
  if (w.counting()) w.skip(block.size());
  else write_properties(w, props, ctx);
}

// A QoS value cast from an integer can lie outside the enumerators, so the number is tested.
bool valid_qos(QoS q) { return static_cast<std::uint8_t>(q) <= 2; }

// Must write the fields in the order in which read_connect expects them. The flags announce which
// optional fields follow: clean start with a user name and a password gives 0x02 + 0x80 + 0x40 =
// 0xC2.
void write_connect(Writer& w, const Connect& c) {
  w.string("MQTT");
  w.u8(5);
  std::uint8_t flags = 0;
  if (c.clean_start) flags |= 0x02;
  if (c.will) {
    flags |= 0x04;
    if (!valid_qos(c.will->qos)) w.fail(Fault::InvalidQoS, static_cast<std::uint8_t>(c.will->qos));
    // The mask confines even an invalid QoS to its two bits, so it cannot disturb the neighbouring
    // flags. QoS 2 becomes 0x10.
    flags |= static_cast<std::uint8_t>((static_cast<std::uint8_t>(c.will->qos) & 0x03) << 3);
    if (c.will->retain) flags |= 0x20;
  }
  if (c.password) flags |= 0x40;
  if (c.user_name) flags |= 0x80;
  w.u8(flags);
  w.u16(c.keep_alive);
  write_property_block(w, c.properties, C_CONNECT);
  w.string(c.client_id);
  if (c.will) {
    write_property_block(w, c.will->properties, C_WILL);
    if (c.will->topic.empty() || has_wildcard(c.will->topic)) w.fail(Fault::MalformedPacket);
    w.string(c.will->topic, Fault::TopicNotUtf8);
    w.binary(c.will->payload);
  }
  if (c.user_name) w.string(*c.user_name);
  if (c.password) w.binary(*c.password);
}

void write_connack(Writer& w, const ConnAck& a) {
  w.u8(a.session_present ? 1 : 0);
  // Refuses codes that read_connack would not accept.
  if (find_name(CONNECT_REASONS, a.reason_code).empty())
    w.fail(Fault::InvalidConnectReturnCode, a.reason_code);
  w.u8(a.reason_code);
  write_property_block(w, a.properties, C_CONNACK);
}

// Covers only the body. dup, QoS and retain go into the first byte, so measure() checks them and
// first_byte() writes them.
void write_publish(Writer& w, const Publish& p) {
  if (has_wildcard(p.topic)) w.fail(Fault::MalformedPacket);
  w.string(p.topic, Fault::TopicNotUtf8);
  if (p.qos != QoS::AtMostOnce) {
    if (p.packet_id == 0) w.fail(Fault::PacketIdZero);
    w.u16(p.packet_id);
  }
  write_property_block(w, p.properties, C_PUBLISH);
  // Written without a length, as its end is the end of the packet. It must therefore stay the last
  // field.
  w.raw(p.payload);
}

// Uses the shortest form: the identifier alone for reason 0 without properties, two bytes in all,
// and three bytes for another reason without properties. With properties present, the reason is
// written even if it is 0, because the block can only follow it.
template <std::size_t N>
void write_publish_response(Writer& w, const PublishResponse& t, const std::uint8_t (&reasons)[N]) {
  if (t.packet_id == 0) w.fail(Fault::PacketIdZero);
  w.u16(t.packet_id);
  if (!in(reasons, t.reason_code)) w.fail(Fault::InvalidReason, t.reason_code);
  const bool no_props = t.properties == Properties{};
  if (t.reason_code == 0 && no_props) return;
  w.u8(t.reason_code);
  if (!no_props) write_property_block(w, t.properties, C_PUBRESP);
}

void write_subscribe(Writer& w, const Subscribe& s) {
  if (s.packet_id == 0) w.fail(Fault::PacketIdZero);
  w.u16(s.packet_id);
  write_property_block(w, s.properties, C_SUBSCRIBE);
  // The standard wants at least one filter; read_subscribe refuses an empty list with the same
  // fault.
  if (s.filters.empty()) w.fail(Fault::PayloadRequired);
  for (const auto& f : s.filters) {
    if (f.filter.empty()) w.fail(Fault::MalformedPacket);
    w.string(f.filter, Fault::TopicNotUtf8);
    if (!valid_qos(f.qos)) w.fail(Fault::InvalidQoS, static_cast<std::uint8_t>(f.qos));
    // Tested before the options are built, because the mask below would turn a value of 4 into 0
    // and hide the mistake.
    if (f.retain_handling > 2) w.fail(Fault::InvalidRetainForwardRule, f.retain_handling);
    std::uint8_t opt = static_cast<std::uint8_t>(f.qos) & 0x03;
    if (f.no_local) opt |= 0x04;
    if (f.retain_as_published) opt |= 0x08;
    opt |= static_cast<std::uint8_t>((f.retain_handling & 0x03) << 4);
    w.u8(opt);
  }
}

void write_suback(Writer& w, const SubAck& a) {
  if (a.packet_id == 0) w.fail(Fault::PacketIdZero);
  w.u16(a.packet_id);
  write_property_block(w, a.properties, C_SUBACK);
  // The order of the codes matters to the receiver, which matches them to the filters of its
  // SUBSCRIBE by position.
  for (std::uint8_t code : a.reason_codes) {
    if (find_name(SUBSCRIBE_REASONS, code).empty()) w.fail(Fault::InvalidSubscribeReasonCode, code);
    w.u8(code);
  }
}

void write_unsubscribe(Writer& w, const Unsubscribe& u) {
  if (u.packet_id == 0) w.fail(Fault::PacketIdZero);
  w.u16(u.packet_id);
  write_property_block(w, u.properties, C_UNSUBSCRIBE);
  // The same minimum of one filter as in SUBSCRIBE.
  if (u.filters.empty()) w.fail(Fault::PayloadRequired);
  for (const auto& f : u.filters) {
    if (f.empty()) w.fail(Fault::MalformedPacket);
    w.string(f, Fault::TopicNotUtf8);
  }
}

void write_unsuback(Writer& w, const UnsubAck& a) {
  if (a.packet_id == 0) w.fail(Fault::PacketIdZero);
  w.u16(a.packet_id);
  write_property_block(w, a.properties, C_UNSUBACK);
  for (std::uint8_t code : a.reason_codes) {
    // Keeps the writer to the set that read_unsuback accepts.
    if (!in(UNSUBACK_REASONS, code)) w.fail(Fault::InvalidReason, code);
    w.u8(code);
  }
}

// Reason 0 without properties is sent as an empty body, making the packet just two header bytes.
// The reason is checked before that shortcut, and properties force it to be written.
void write_disconnect(Writer& w, const Disconnect& d) {
  if (!in(DISCONNECT_REASONS, d.reason_code)) w.fail(Fault::InvalidReason, d.reason_code);
  const bool no_props = d.properties == Properties{};
  if (d.reason_code == 0 && no_props) return;
  w.u8(d.reason_code);
  if (!no_props) write_property_block(w, d.properties, C_DISCONNECT);
}

void write_body(Writer& w, const Packet& p) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The type is chosen at compile time. A packet type added to the variant without a branch
        // here would compile and be sent with an empty body.
        if constexpr (std::is_same_v<T, Connect>) write_connect(w, v);
        else if constexpr (std::is_same_v<T, ConnAck>) write_connack(w, v);
        else if constexpr (std::is_same_v<T, Publish>) write_publish(w, v);
        else if constexpr (std::is_same_v<T, PubAck> || std::is_same_v<T, PubRec>)
          write_publish_response(w, v, PUBACK_REASONS);
        else if constexpr (std::is_same_v<T, PubRel> || std::is_same_v<T, PubComp>)
          write_publish_response(w, v, PUBREL_REASONS);
        else if constexpr (std::is_same_v<T, Subscribe>) write_subscribe(w, v);
        else if constexpr (std::is_same_v<T, SubAck>) write_suback(w, v);
        else if constexpr (std::is_same_v<T, Unsubscribe>) write_unsubscribe(w, v);
        else if constexpr (std::is_same_v<T, UnsubAck>) write_unsuback(w, v);
        else if constexpr (std::is_same_v<T, Disconnect>) write_disconnect(w, v);
        // PINGREQ and PINGRESP have no body.
      },
      p);
}

// The packet type fills the high four bits and the flags the low four. A retained PUBLISH with QoS
// 1 gives 0x30 + 0x02 + 0x01 = 0x33, and a SUBSCRIBE gives 0x82.
std::uint8_t first_byte(const Packet& p) {
  const auto type = static_cast<std::uint8_t>(kind_of(p));
  std::uint8_t flags = 0;
  if (const auto* pub = std::get_if<Publish>(&p)) {
    if (pub->dup) flags |= 0x08;
    flags |= static_cast<std::uint8_t>((static_cast<std::uint8_t>(pub->qos) & 0x03) << 1);
    if (pub->retain) flags |= 0x01;
  } else if (std::holds_alternative<PubRel>(p) || std::holds_alternative<Subscribe>(p) ||
             std::holds_alternative<Unsubscribe>(p)) {
    // The standard fixes these bits to 0010 for the three kinds, and decode_packet refuses
    // anything else.
    flags = 0x02;
  }
  return static_cast<std::uint8_t>((type << 4) | flags);
}

// Validates the packet and returns its remaining length, or the first fault.
std::variant<std::size_t, CodecFault> measure(const Packet& p) {
  Writer count(nullptr);
  if (const auto* pub = std::get_if<Publish>(&p)) {
    // QoS and dup are checked here since they sit in the first byte, which the body writers do not
    // touch. dup marks a redelivery, which QoS 0 does not have.
    if (!valid_qos(pub->qos)) return CodecFault{Fault::InvalidQoS, static_cast<std::uint8_t>(pub->qos)};
    if (pub->dup && pub->qos == QoS::AtMostOnce) return CodecFault{Fault::MalformedPacket, std::nullopt};
  }
  write_body(count, p);
  if (!count.ok()) return count.fault();
  return count.size();
}

// The length must come from measure() on the same unchanged packet. The writer's faults are not
// looked at, because the counting pass has already run the same checks.
Bytes write_packet(const Packet& p, std::size_t remaining) {
  Bytes out;
  // The type byte, the length field and the body are the whole packet, so the appends below cause
  // no reallocation.
  out.reserve(1 + varint_size(remaining) + remaining);
  Writer w(&out);
  w.u8(first_byte(p));
  w.varint(static_cast<std::uint32_t>(remaining));
  write_body(w, p);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string_view fault_name(Fault f) { return FAULT_NAMES[static_cast<std::size_t>(f)]; }

// Gives the bare name, or the name with its number, as in "InvalidQoS(3)".
std::string CodecFault::text() const {
  std::string s(fault_name(fault));
  if (value) s += "(" + std::to_string(*value) + ")";
  return s;
}

// Relies on the alternatives of Packet being declared in the order of the MQTT type numbers,
// starting with CONNECT as 1. Reordering them would change the type sent on the wire.
PacketKind kind_of(const Packet& p) { return static_cast<PacketKind>(p.index() + 1); }

std::string_view kind_name(PacketKind k) {
  // Indexed by the type number, so the unused type 0 needs an empty entry at the front. Values
  // beyond the table give "?".
  static constexpr std::array<std::string_view, 15> names = {
      "", "CONNECT", "CONNACK", "PUBLISH", "PUBACK", "PUBREC", "PUBREL", "PUBCOMP",
      "SUBSCRIBE", "SUBACK", "UNSUBSCRIBE", "UNSUBACK", "PINGREQ", "PINGRESP", "DISCONNECT"};
  const auto i = static_cast<std::size_t>(k);
  return i < names.size() ? names[i] : std::string_view("?");
}

namespace {
std::string hex_code(std::uint8_t c) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string s = "0x";
  s += digits[c >> 4];
  s += digits[c & 0x0F];
  return s;
}
// Separates the codes with spaces, as in "0x00 0x87"; an empty list gives an empty string.
std::string codes_text(const std::vector<std::uint8_t>& codes) {
  std::string s;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i) s += " ";
    s += hex_code(codes[i]);
  }
  return s;
}
}  // namespace

// Builds a one-line summary for people to read. For PUBLISH it gives the payload's size and not
// its bytes, and for CONNECT it leaves out the user name, the password and the will.
std::string describe(const Packet& p) {
  std::string name(kind_name(kind_of(p)));
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Connect>) {
          return name + " (client id \"" + v.client_id + "\", keep alive " + std::to_string(v.keep_alive) + " s)";
        } else if constexpr (std::is_same_v<T, ConnAck>) {
          return name + " (reason " + hex_code(v.reason_code) + (v.session_present ? ", session present)" : ")");
        } else if constexpr (std::is_same_v<T, Publish>) {
          return name + " (topic \"" + v.topic + "\", " + std::to_string(v.payload.size()) + " bytes, QoS " +
                 std::to_string(static_cast<int>(v.qos)) + ")";
        } else if constexpr (std::is_base_of_v<PublishResponse, T>) {
          return name + " (packet id " + std::to_string(v.packet_id) + ", reason " + hex_code(v.reason_code) + ")";
        } else if constexpr (std::is_same_v<T, Subscribe> || std::is_same_v<T, Unsubscribe>) {
          return name + " (packet id " + std::to_string(v.packet_id) + ", " + std::to_string(v.filters.size()) +
                 (v.filters.size() == 1 ? " filter)" : " filters)");
        } else if constexpr (std::is_same_v<T, SubAck> || std::is_same_v<T, UnsubAck>) {
          return name + " (packet id " + std::to_string(v.packet_id) + ", reasons " + codes_text(v.reason_codes) + ")";
        } else if constexpr (std::is_same_v<T, Disconnect>) {
          return name + " (reason " + hex_code(v.reason_code) + ")";
        } else {
          return name;
        }
      },
      p);
}

// Gives an empty view for a code outside the table, so callers can test for an unknown one.
std::string_view connect_reason_name(std::uint8_t code) { return find_name(CONNECT_REASONS, code); }
std::string_view subscribe_reason_name(std::uint8_t code) { return find_name(SUBSCRIBE_REASONS, code); }

// Encodes any kind of packet, limited only by what the length field can express, and returns the
// CodecFault itself so that callers can examine it. encode_packet is the stricter variant.
std::variant<Bytes, CodecFault> encode_any(const Packet& p) {
  auto measured = measure(p);
  if (auto* f = std::get_if<CodecFault>(&measured)) return *f;
  const std::size_t remaining = std::get<std::size_t>(measured);
  if (remaining > VARINT_MAX) return CodecFault{Fault::PayloadTooLong, std::nullopt};
  return write_packet(p, remaining);
}

Result<Bytes> encode_packet(const Packet& p) {
  // Admits only the kinds this profile sends. The publish responses and the UNSUBSCRIBE pair fall
  // to the default and are refused before any measuring.
  switch (kind_of(p)) {
    case PacketKind::Connect:
    case PacketKind::ConnAck:
    case PacketKind::Publish:
    case PacketKind::Subscribe:
    case PacketKind::SubAck:
    case PacketKind::PingReq:
    case PacketKind::PingResp:
    case PacketKind::Disconnect:
      break;
    default:
      return fail("MQTT packet not used by this profile");
  }
  auto measured = measure(p);
  if (auto* f = std::get_if<CodecFault>(&measured)) return fail("MQTT encode failed: " + f->text());
  // The limit below applies to the whole packet: a remaining length of 200 counts as 1 + 2 + 200 =
  // 203 bytes.
  const std::size_t remaining = std::get<std::size_t>(measured);
  // Checked before anything is written, so an oversized payload costs no copy.
  if (1 + varint_size(remaining) + remaining > MQTT_PACKET_LIMIT) return fail("MQTT packet too large");
  return write_packet(p, remaining);
}

// Decodes the packet at the front of the buffer and returns it with the number of bytes it took;
// the buffer may hold more after it. InsufficientBytes means that the input so far is incomplete,
// and its value is the least number of further bytes needed, so a stream reader can wait and call
// again. The other faults do not go away with more data.
std::variant<Decoded, CodecFault> decode_packet(std::span<const std::uint8_t> bytes, std::size_t max_remaining) {
  // The shortest packet is a type byte and a length byte.
  if (bytes.empty()) return CodecFault{Fault::InsufficientBytes, 2};
  const std::uint8_t b0 = bytes[0];
  const std::uint8_t type = b0 >> 4;
  const std::uint8_t flags = b0 & 0x0F;
  // Type 0 is reserved, and type 15 is AUTH, which read_body has no case for. Refusing both here
  // makes the cast below yield a kind that it handles.
  if (type == 0 || type == 15) return CodecFault{Fault::InvalidPacketType, type};
  const auto kind = static_cast<PacketKind>(type);
  if (kind == PacketKind::Publish) {
    const std::uint8_t qos = (flags >> 1) & 0x03;
    if (qos == 3) return CodecFault{Fault::InvalidQoS, qos};
    if ((flags & 0x08) && qos == 0) return CodecFault{Fault::MalformedPacket, std::nullopt};
  } else {
    const bool wants_0010 =
        kind == PacketKind::PubRel || kind == PacketKind::Subscribe || kind == PacketKind::Unsubscribe;
    // Outside PUBLISH the four flag bits are fixed by the standard, so any other pattern is
    // refused before the length is read.
    if (flags != (wants_0010 ? 0x02 : 0x00)) return CodecFault{Fault::IncorrectPacketFormat, std::nullopt};
  }

  // Remaining length: at most four bytes of seven bits each.
  std::size_t remaining = 0;
  // Serves as both the index of the next length byte and the size of the header so far. The bytes
  // 0xC8 0x01 give 72 + 128 = 200 and leave it at 3.
  std::size_t header = 1;
  for (;;) {
    if (header >= bytes.size()) return CodecFault{Fault::InsufficientBytes, 1};
    const std::uint8_t b = bytes[header];
    remaining |= static_cast<std::size_t>(b & 0x7F) << (7 * (header - 1));
    ++header;
    if ((b & 0x80) == 0) break;
    // Five means that the type byte and four length bytes are used up, and the last of them still
    // asked for another.
    if (header == 5) return CodecFault{Fault::MalformedRemainingLength, std::nullopt};
  }
  // Tested before the body has arrived, so an oversized packet is refused from its header alone
  // and the caller need not buffer it.
  if (remaining > max_remaining) return CodecFault{Fault::PayloadSizeLimitExceeded, remaining};
  const std::size_t total = header + remaining;
  // With a total of 203 bytes and 150 present, the fault reports 53.
  if (bytes.size() < total) return CodecFault{Fault::InsufficientBytes, total - bytes.size()};

  // The reader sees exactly this packet's body, so a wrong inner length cannot reach into the
  // packet behind it.
  Reader r(bytes.subspan(header, remaining));
  Packet p = read_body(r, kind, flags);
  // A packet read with a fault may be partly filled, so it is dropped and only the fault is
  // returned.
  if (!r.ok()) return r.fault();
  return Decoded{std::move(p), total};
}

}  // namespace tarvek::link::mqtt
