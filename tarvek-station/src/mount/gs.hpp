// The controller's axis status, from the three hexadecimal digits of an "f" reply.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvek::station::mount {

struct AxisStatus {
  bool stopped = true;
  bool tracking = false;  // running in tracking (not goto) mode
  bool forward = true;
  bool fast = false;
  bool initialised = false;
  bool voltage_event = false;

  bool operator==(const AxisStatus&) const = default;
};

// Digits A, B, C: B bit 0 = running; A bit 0 = tracking mode, bit 1 = backward, bit 2 = fast;
// C bit 0 = initialised, bit 2 = voltage event. Anything but three hex digits: "bad axis status".
Result<AxisStatus> parse_axis_status(std::string_view reply);

}  // namespace tarvek::station::mount
