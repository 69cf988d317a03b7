// Unix seconds keep the whole seconds exact and read a time before 1970 as 0.
#include "common/clock.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace std::chrono;

TEST(UnixSeconds, WholeSecondsExactAndNothingBefore1970) {
  struct Case {
    nanoseconds since_epoch;
    double expected;
  };
  for (const auto& c : {Case{nanoseconds(0), 0.0}, Case{-nanoseconds(1), 0.0}, Case{-hours(24), 0.0},
                        Case{milliseconds(1500), 1.5}, Case{seconds(1'700'000'000) + milliseconds(250), 1'700'000'000.25},
                        Case{seconds(4'102'444'800) + nanoseconds(500'000'000), 4'102'444'800.5}}) {
    EXPECT_EQ(tarvek::unix_seconds(system_clock::time_point(duration_cast<system_clock::duration>(c.since_epoch))),
              c.expected)
        << c.since_epoch.count();
  }
  const double now = tarvek::unix_seconds_now();
  EXPECT_GT(now, 1.6e9);
  // The whole-seconds form reads the same clock, in seconds rather than any finer unit.
  const std::uint64_t whole = tarvek::unix_whole_seconds_now();
  EXPECT_GE(static_cast<double>(whole), std::floor(now));
  EXPECT_LE(static_cast<double>(whole), tarvek::unix_seconds_now());
}
