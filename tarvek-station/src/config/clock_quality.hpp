// The time servers against which the station's clock is checked, and the built-in list used
// when the site section names none.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/record.hpp"
#include "tarvek-station/src/config/socket_address.hpp"

namespace tarvek::station {

// One time server: its name (the host name, for the built-in ones) and its numeric address.
struct Source {
  std::string name;
  SocketAddress address;

  friend bool operator==(const Source&, const Source&) = default;

  static constexpr std::string_view record_name = "struct Source";
  static auto record_fields() {
    using R = Source;
    return std::tuple{json::req("name", &R::name), json::req("address", &R::address)};
  }
};

// The built-in list, new each call: the public NTP servers of two cloud providers, then the
// time server of an education and research network, each on port 123.
std::vector<Source> default_clock_sources();

}  // namespace tarvek::station
