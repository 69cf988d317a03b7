// QUIC timestamps (nanoseconds of the steady clock) and the timer points they stand for.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/steady_timer.hpp>
#include <ngtcp2/ngtcp2.h>

namespace tarvek::link::quic {

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// An expiry of UINT64_MAX (none) becomes the timer's farthest point.
inline boost::asio::steady_timer::time_point to_time_point(ngtcp2_tstamp ts) {
  if (ts >= static_cast<ngtcp2_tstamp>(INT64_MAX)) return boost::asio::steady_timer::time_point::max();
  return boost::asio::steady_timer::time_point(
      std::chrono::duration_cast<boost::asio::steady_timer::duration>(std::chrono::nanoseconds(ts)));
}

}  // namespace tarvek::link::quic
