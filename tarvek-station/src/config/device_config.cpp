/*
 * Reads the four kinds of device record by one route: each reader forwards to read_tagged, so the
 * choice of variant is coded once and the record type supplies the tag key, the tags and the
 * alternatives.
 */
#include "tarvek-station/src/config/device_config.hpp"

#include "tarvek-station/src/config/tagged_record.hpp"

namespace tarvek::json {

Result<station::CameraConfig> Reader<station::CameraConfig>::read(const Ctx& c, const Node& n) {
  return station::read_tagged<station::CameraConfig>(c, n);
}

Result<station::FocuserConfig> Reader<station::FocuserConfig>::read(const Ctx& c, const Node& n) {
  return station::read_tagged<station::FocuserConfig>(c, n);
}

Result<station::WheelConfig> Reader<station::WheelConfig>::read(const Ctx& c, const Node& n) {
  return station::read_tagged<station::WheelConfig>(c, n);
}

Result<station::CoverConfig> Reader<station::CoverConfig>::read(const Ctx& c, const Node& n) {
  return station::read_tagged<station::CoverConfig>(c, n);
}

}  // namespace tarvek::json
