// Wall-clock time as Unix seconds with a fraction, the form the journal and the mount's files
// stamp their records with. Code that stamps takes a UnixClock, so tests can hand it a fixed one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace tarvek {

using UnixClock = std::function<double()>;

// Seconds after 1970-01-01T00:00:00 UTC with a fraction; 0 for a time before that.
double unix_seconds(std::chrono::system_clock::time_point t);
// The system's wall clock.
double unix_seconds_now();
// The system's wall clock in whole seconds, for names and intervals counted in seconds; 0 before
// 1970.
std::uint64_t unix_whole_seconds_now();

}  // namespace tarvek
