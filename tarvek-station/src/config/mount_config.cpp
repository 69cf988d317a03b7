/*
 * Writes a mount region as one line of text for messages, and reads the mount record through the
 * same tagged reader as the other devices.
 */
#include "tarvek-station/src/config/mount_config.hpp"

#include "tarvek-station/src/config/tagged_record.hpp"

namespace tarvek::station {

namespace {
// Takes exactly two numbers, which the fixed-size Pair guarantees.
std::string pair_text(const Pair& p) {
  return "[" + json::debug_f64(p[0]) + ", " + json::debug_f64(p[1]) + "]";
}
}  // namespace

std::string region_text(const Region& r) {
  return "Region { primary_degrees: " + pair_text(r.primary_degrees) +
         ", secondary_degrees: " + pair_text(r.secondary_degrees) + " }";
}

}  // namespace tarvek::station

namespace tarvek::json {

Result<station::MountConfig> Reader<station::MountConfig>::read(const Ctx& c, const Node& n) {
  return station::read_tagged<station::MountConfig>(c, n);
}

}  // namespace tarvek::json
