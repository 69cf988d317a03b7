/*
 * Checks an absolute URL and splits off its scheme, host and port; path, query and user name are
 * not kept apart. parse_url works from left to right: it cleans the input, finds the scheme, cuts
 * out the authority, then checks host and port. The scheme decides how strict the rest is, since
 * the special ones need a host and have it decoded, lowered and tested as a possible IPv4 number.
 * The helpers only accept or refuse numeric hosts, so the host keeps its notation and is not
 * rewritten as an address. The JSON reader adds the offending text to the parser's message.
 */
#include "tarvek-station/src/config/url.hpp"

#include <array>
#include <vector>

#include "common/text.hpp"

#include "tarvek-station/src/config/socket_address.hpp"

namespace tarvek::station {

namespace {

bool is_alpha(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }
char lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Every scheme with a default port is special; "file" has none and is named separately.
bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

// Code points a host may not hold; a domain also refuses "%" and the C0 controls.
bool forbidden_host(unsigned char ch) {
  switch (ch) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
bool forbidden_domain(unsigned char ch) { return forbidden_host(ch) || ch <= 0x1F || ch == '%' || ch == 0x7F; }

int hex_value(char ch) {
  if (is_digit(ch)) return ch - '0';
  ch = lower(ch);
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

// A "%" without two hexadecimal digits after it is copied as it stands; for a domain,
// forbidden_domain then refuses it.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t k = 0; k < s.size(); ++k) {
    if (s[k] == '%' && k + 2 < s.size() && hex_value(s[k + 1]) >= 0 && hex_value(s[k + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[k + 1]) * 16 + hex_value(s[k + 2])));
      k += 2;
    } else {
      out.push_back(s[k]);
    }
  }
  return out;
}

// One part of a numeric host: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // Only a bare "0x" gets here empty, and it counts as 0. A single "0" is too short for either
  // prefix and is read as decimal.
  if (part.empty()) return 0;
  std::uint64_t v = 0;
  for (char ch : part) {
    int d = radix == 16 ? hex_value(ch) : (is_digit(ch) ? ch - '0' : -1);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    // Stopping here keeps the multiplication from overflowing. The characters after this point go
    // unchecked, but valid_ipv4_host refuses the value anyway, as its widest limit is 2^32.
    if (v > (std::uint64_t{1} << 40)) return v;  // far beyond any part's range already
    v = v * radix + static_cast<unsigned>(d);
  }
  return v;
}

// The labels of a host between its dots (an empty one after a final dot included).
std::vector<std::string_view> dot_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Running one step past the last character closes the final label, so the result has at least
  // one entry even for an empty host, and callers may use back().
  for (std::size_t k = 0; k <= host.size(); ++k) {
    if (k == host.size() || host[k] == '.') {
      parts.push_back(host.substr(start, k - start));
      start = k + 1;
    }
  }
  return parts;
}

// Whether the last label of a domain is a number, which makes the domain an IPv4 address.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = dot_parts(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char ch : last) digits = digits && is_digit(ch);
    if (digits) return true;
  }
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char ch : last.substr(2))
      if (hex_value(ch) < 0) return false;
    return true;
  }
  return false;
}

bool valid_ipv4_host(std::string_view host) {
  std::vector<std::string_view> parts = dot_parts(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return false;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto v = ipv4_number(p);
    if (!v) return false;
    numbers.push_back(*v);
  }
  for (std::size_t k = 0; k + 1 < numbers.size(); ++k)
    if (numbers[k] > 255) return false;
  return numbers.back() < (std::uint64_t{1} << (8 * (5 - numbers.size())));
}

bool valid_ipv6_host(std::string_view inner) {
  // The bracketed address parser of socket addresses, given a port of its own.
  return parse_socket_address("[" + std::string(inner) + "]:0").has_value() &&
         inner.find('%') == std::string_view::npos;
}

}  // namespace

Result<Url> parse_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and line ends anywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string s;
  for (char ch : input)
    if (ch != '\t' && ch != '\n' && ch != '\r') s.push_back(ch);

  Url url;
  // The text keeps tabs and line ends inside the input; only s, which is parsed from here on, is
  // without them.
  url.text = std::string(input);
  std::size_t colon = std::string::npos;
  if (!s.empty() && is_alpha(s[0])) {
    for (std::size_t k = 1; k < s.size(); ++k) {
      char ch = s[k];
      if (ch == ':') {
        colon = k;
        break;
      }
      if (!is_alpha(ch) && !is_digit(ch) && ch != '+' && ch != '-' && ch != '.') break;
    }
  }
  if (colon == std::string::npos) return fail("relative URL without a base");
  for (std::size_t k = 0; k < colon; ++k) url.scheme.push_back(lower(s[k]));
  std::string_view rest = std::string_view(s).substr(colon + 1);
  const bool special = is_special(url.scheme);

  // Returning here leaves host empty for a file URL even if one is written, and that host is not
  // checked.
  if (url.scheme == "file") return url;  // a file URL may have an empty host
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else {
    if (rest.substr(0, 2) != "//") return url;  // a URL without authority, such as "mailto:x"
    rest.remove_prefix(2);
  }

  // The authority ends at the path, query or fragment; for special schemes a backslash counts as a
  // slash.
  std::size_t end = 0;
  while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#' &&
         !(special && rest[end] == '\\'))
    ++end;
  std::string_view authority = rest.substr(0, end);
  // The last "@" ends the user information, so an earlier one in a password does not cut the host
  // short.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  // Host, then an optional ":port"; a colon inside brackets belongs to the host.
  std::string_view host = authority;
  std::optional<std::string_view> port_text;
  bool in_brackets = false;
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') in_brackets = true;
    if (authority[k] == ']') in_brackets = false;
    if (authority[k] == ':' && !in_brackets) {
      host = authority.substr(0, k);
      port_text = authority.substr(k + 1);
      break;
    }
  }

  if (host.empty()) {
    if (special) return fail("empty host");
  } else if (host.front() == '[') {
    if (host.back() != ']' || !valid_ipv6_host(host.substr(1, host.size() - 2))) return fail("invalid IPv6 address");
    url.host = std::string(host);
  } else if (special) {
    // Decoding comes before the checks, so "%2F" is refused as the "/" it stands for. It happens
    // once: "%2541" becomes "%41", whose "%" is refused.
    std::string domain = percent_decode(host);
    for (char& ch : domain) {
      if (forbidden_domain(static_cast<unsigned char>(ch))) return fail("invalid domain character");
      ch = lower(ch);
    }
    // A domain whose last label is a number must be a full IPv4 address, so "example.1" fails here
    // instead of passing as a name.
    if (ends_in_number(domain) && !valid_ipv4_host(domain)) return fail("invalid IPv4 address");
    url.host = domain;
  } else {
    for (char ch : host)
      if (forbidden_host(static_cast<unsigned char>(ch))) return fail("invalid domain character");
    url.host = std::string(host);
  }

  if (port_text && !port_text->empty()) {
    std::uint32_t port = 0;
    for (char ch : *port_text) {
      if (!is_digit(ch)) return fail("invalid port number");
      port = port * 10 + static_cast<std::uint32_t>(ch - '0');
      // Tested after each digit, so a long run of digits cannot overflow port.
      if (port > 65535) return fail("invalid port number");
    }
    // The default is dropped, so ":443" on https leaves port empty but on http is kept. Schemes
    // without a default keep any port.
    if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
  }
  return url;
}

}  // namespace tarvek::station

namespace tarvek::json {

Result<station::Url> Reader<station::Url>::read(const Ctx& c, const Node& n) {
  TRY(std::string text, Reader<std::string>::read(c, n));
  auto url = station::parse_url(text);
  // The error is placed at the end of the JSON string, and the quoted text is the whole string
  // before trimming.
  if (!url) return fail(value_error(c, url.error().message() + ": " + quoted_input(text), n.end));
  return url;
}

}  // namespace tarvek::json
