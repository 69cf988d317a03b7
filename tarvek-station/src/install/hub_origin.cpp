/*
 * Checks the hub origin and cuts out its host by plain string comparison, without parsing or
 * validating the host itself.
 */
#include "tarvek-station/src/install/hub_origin.hpp"

namespace tarvek::station {

Result<std::string> normalize_origin(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  constexpr std::string_view scheme = "https://";
  if (!origin.starts_with(scheme) || origin.size() == scheme.size() ||
      origin.find('/', scheme.size()) != std::string_view::npos) {
    return fail("origin must be https://HOST");
  }
  return std::string(origin);
}

std::string origin_host(std::string_view normalized_origin) {
  std::string_view authority = normalized_origin;
  if (authority.starts_with("https://")) authority.remove_prefix(8);
  std::size_t colon = authority.rfind(':');
  std::size_t bracket = authority.rfind(']');
  // A colon inside brackets belongs to an IPv6 address: "[::1]:8443" gives "[::1]", and "[::1]"
  // stays whole.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    authority = authority.substr(0, colon);
  }
  return std::string(authority);
}

}  // namespace tarvek::station
