/*
 * Turns the text of a numeric socket address into bytes, scope and port, and reads one from a JSON
 * string. parse_socket_address tries the IPv4 form first and then the bracketed IPv6 form, each
 * with an AddressReader of its own, so the first try leaves nothing behind. Both forms must use up
 * the whole text, so trailing characters refuse the address. Inside a reader the only moving state
 * is pos_; a failed read puts it back, which is what lets groups try one notation and then another
 * at the same place.
 */
#include "tarvek-station/src/config/socket_address.hpp"

namespace tarvek::station {

namespace {

// A small backtracking reader over the text; every read either succeeds and moves on or
// fails and leaves the position where it was.
class AddressReader {
 public:
  explicit AddressReader(std::string_view s) : s_(s) {}

  bool at_end() const { return pos_ == s_.size(); }

  bool take(char ch) {
    if (pos_ < s_.size() && s_[pos_] == ch) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Digits of `radix`; at least one, at most `max_digits` (0: any number), the value at most
  // `max`. A leading zero is refused before further digits unless `zero_prefix`.
  std::optional<std::uint64_t> number(unsigned radix, std::size_t max_digits, bool zero_prefix, std::uint64_t max) {
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    std::size_t count = 0;
    while (pos_ < s_.size()) {
      int d = digit(s_[pos_], radix);
      if (d < 0) break;
      ++pos_;
      ++count;
      // Tested before the multiplication, so value can neither pass max nor overflow. With max 255
      // and radix 10, a 6 after "25" gives (255 - 6) / 10 = 24, and 25 > 24 fails. A digit too
      // many fails the whole read instead of ending it, so "1234" is not taken as 123 with a 4
      // left over.
      if ((max_digits && count > max_digits) || value > (max - static_cast<unsigned>(d)) / radix) {
        pos_ = start;
        return std::nullopt;
      }
      value = value * radix + static_cast<unsigned>(d);
    }
    if (count == 0 || (!zero_prefix && count > 1 && s_[start] == '0')) {
      pos_ = start;
      return std::nullopt;
    }
    return value;
  }

  std::optional<std::array<std::uint8_t, 4>> ipv4() {
    const std::size_t start = pos_;
    std::array<std::uint8_t, 4> out{};
    for (std::size_t k = 0; k < 4; ++k) {
      if (k > 0 && !take('.')) {
        pos_ = start;
        return std::nullopt;
      }
      auto part = number(10, 3, false, 255);
      if (!part) {
        pos_ = start;
        return std::nullopt;
      }
      out[k] = static_cast<std::uint8_t>(*part);
    }
    return out;
  }

  std::optional<std::array<std::uint16_t, 8>> ipv6() {
    const std::size_t start = pos_;
    std::array<std::uint16_t, 8> head{};
    auto [head_size, head_v4] = groups(head.data(), 8);
    if (head_size == 8) return head;
    // An embedded IPv4 address only ends the address, it never stands before "::".
    if (head_v4 || !take(':') || !take(':')) {
      pos_ = start;
      return std::nullopt;
    }
    // "::" stands for at least one group of zeros.
    std::array<std::uint16_t, 7> tail{};
    // The limit leaves room for the head and one zero group: "2001:db8::1" has a head of 2, so at
    // most 5 groups may follow. A head of 7 gives a limit of 0, and the "::" must then end the
    // address.
    auto [tail_size, tail_v4] = groups(tail.data(), 8 - (head_size + 1));
    (void)tail_v4;
    // The tail moves to the end of the eight groups, and those between keep the zeros head started
    // with. For "2001:db8::1" the single tail group lands in head[7].
    for (std::size_t k = 0; k < tail_size; ++k) head[8 - tail_size + k] = tail[k];
    return head;
  }

 private:
  static int digit(char ch, unsigned radix) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (radix == 16 && ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (radix == 16 && ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  }

  // Up to `limit` groups separated by ":"; the last two may be an IPv4 address.
  std::pair<std::size_t, bool> groups(std::uint16_t* out, std::size_t limit) {
    for (std::size_t k = 0; k < limit; ++k) {
      const std::size_t before = pos_;
      if (k + 1 < limit) {
        if (k == 0 || take(':')) {
          if (auto v4 = ipv4()) {
            out[k] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
            out[k + 1] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
            return {k + 2, true};
          }
        }
        pos_ = before;
      }
      if (k > 0 && !take(':')) return {k, false};
      auto g = number(16, 4, true, 0xFFFF);
      if (!g) {
        // This also gives back the ":" taken just above, so ipv6 still finds both colons of a "::"
        // after the head.
        pos_ = before;
        return {k, false};
      }
      out[k] = static_cast<std::uint16_t>(*g);
    }
    return {limit, false};
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

std::optional<SocketAddress> parse_v4(std::string_view text) {
  AddressReader r(text);
  auto ip = r.ipv4();
  if (!ip || !r.take(':')) return std::nullopt;
  // Unlike the address parts, the port may have leading zeros, so "0123" reads as 123; port 0
  // passes too.
  auto port = r.number(10, 0, true, 0xFFFF);
  if (!port || !r.at_end()) return std::nullopt;
  SocketAddress a;
  for (std::size_t k = 0; k < 4; ++k) a.ip[k] = (*ip)[k];
  a.port = static_cast<std::uint16_t>(*port);
  return a;
}

std::optional<SocketAddress> parse_v6(std::string_view text) {
  AddressReader r(text);
  if (!r.take('[')) return std::nullopt;
  auto ip = r.ipv6();
  if (!ip) return std::nullopt;
  std::uint32_t scope = 0;
  if (r.take('%')) {
    auto s = r.number(10, 0, true, 0xFFFFFFFFu);
    if (!s) return std::nullopt;
    scope = static_cast<std::uint32_t>(*s);
  }
  if (!r.take(']') || !r.take(':')) return std::nullopt;
  auto port = r.number(10, 0, true, 0xFFFF);
  if (!port || !r.at_end()) return std::nullopt;
  SocketAddress a;
  a.v6 = true;
  // The bytes are stored high byte first, so ip holds the address in network order.
  for (std::size_t k = 0; k < 8; ++k) {
    a.ip[2 * k] = static_cast<std::uint8_t>((*ip)[k] >> 8);
    a.ip[2 * k + 1] = static_cast<std::uint8_t>((*ip)[k] & 0xFF);
  }
  a.scope_id = scope;
  a.port = static_cast<std::uint16_t>(*port);
  return a;
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  if (auto a = parse_v4(text)) return a;
  return parse_v6(text);
}

}  // namespace tarvek::station

namespace tarvek::json {

Result<station::SocketAddress> Reader<station::SocketAddress>::read(const Ctx& c, const Node& n) {
  // A broken scalar reports its own error before its kind is looked at.
  if (n.broken && n.is_scalar()) return fail(broken_error(c, n));
  if (n.kind != Node::Kind::String) return fail(invalid_type(c, n, "socket address"));
  auto a = station::parse_socket_address(n.str);
  if (!a) return fail(value_error(c, "invalid socket address syntax", n.end));
  return *a;
}

}  // namespace tarvek::json
