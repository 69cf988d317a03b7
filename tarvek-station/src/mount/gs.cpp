/*
 * Turns the three digits of a status reply into named flags, refusing a reply of the wrong length
 * or with a non-hex character before any bit is read.
 */
#include "tarvek-station/src/mount/gs.hpp"

namespace tarvek::station::mount {
namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<AxisStatus> parse_axis_status(std::string_view reply) {
  if (reply.size() != 3) return fail("bad axis status");
  int a = nibble(reply[0]), b = nibble(reply[1]), c = nibble(reply[2]);
  if (a < 0 || b < 0 || c < 0) return fail("bad axis status");
  AxisStatus s;
  s.stopped = (b & 1) == 0;
  // Tracking needs the running bit too, so "101" is stopped and not tracking, while "311" is
  // running, tracking, backward and initialised.
  s.tracking = (b & 1) != 0 && (a & 1) != 0;
  s.forward = (a & 2) == 0;
  s.fast = (a & 4) != 0;
  s.initialised = (c & 1) != 0;
  s.voltage_event = (c & 4) != 0;
  return s;
}

}  // namespace tarvek::station::mount
