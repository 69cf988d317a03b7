// An absolute URL, checked the way a WHATWG URL parser checks one (scheme, host, port), for
// settings that must hold a URL the capture program can use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/record.hpp"

namespace tarvek::station {

struct Url {
  std::string text;    // as written
  std::string scheme;  // lower case
  std::string host;    // lower case for the special schemes; empty when the URL has none
  std::optional<std::uint16_t> port;  // none: absent or the scheme's default

  friend bool operator==(const Url&, const Url&) = default;
};

// Fails with the parser's message alone: "relative URL without a base", "empty host",
// "invalid port number", "invalid domain character", "invalid IPv4 address",
// "invalid IPv6 address".
Result<Url> parse_url(std::string_view text);

}  // namespace tarvek::station

// A JSON string holding an absolute URL; a string that is none fails with "{message}: {text}".
template <>
struct tarvek::json::Reader<tarvek::station::Url> {
  static Result<tarvek::station::Url> read(const Ctx& c, const Node& n);
};
