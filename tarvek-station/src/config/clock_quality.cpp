/*
 * Supplies the built-in list of three clock sources, each pairing a host name with a fixed IPv4
 * address on port 123, the standard port for NTP.
 */
#include "tarvek-station/src/config/clock_quality.hpp"

namespace tarvek::station {

namespace {
SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  SocketAddress s;
  s.ip[0] = a;
  s.ip[1] = b;
  s.ip[2] = c;
  s.ip[3] = d;
  s.port = 123;
  return s;
}
}  // namespace

std::vector<Source> default_clock_sources() {
  return {
      Source{"ntp.aliyun.com", v4(203, 107, 6, 88)},
      Source{"time.cloudflare.com", v4(162, 159, 200, 1)},
      Source{"ntp.sjtu.edu.cn", v4(202, 120, 2, 101)},
  };
}

}  // namespace tarvek::station
