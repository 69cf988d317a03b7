#include "common/clock.hpp"

namespace tarvek {

double unix_seconds(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns < 0) return 0.0;
  // Whole seconds and the fraction apart, so the whole part stays exact.
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

double unix_seconds_now() { return unix_seconds(std::chrono::system_clock::now()); }

std::uint64_t unix_whole_seconds_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

}  // namespace tarvek
