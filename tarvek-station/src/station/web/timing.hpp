// Every wait of the HTTPS client, with the system's values as defaults. Tests shorten them.
#pragma once

#include <chrono>
#include <cstdint>

namespace tarvek::station::web {

struct HttpsTiming {
  std::chrono::milliseconds connect_deadline{std::chrono::seconds(90)};  // resolve+connect passes
  std::chrono::milliseconds connect_attempt{std::chrono::seconds(5)};    // one address
  std::chrono::milliseconds connect_pause{std::chrono::seconds(1)};      // between passes
  std::chrono::milliseconds tls_handshake{std::chrono::seconds(30)};
  std::uint64_t answer_pooled_seconds = 20;  // answer head limit on a pooled connection
  std::uint64_t answer_new_seconds = 60;     // ... and on a new one
  std::uint64_t body_bytes_per_second = 50000;  // request body bytes that add one second
  std::chrono::milliseconds body_frame{std::chrono::seconds(60)};  // between answer body frames
  std::chrono::milliseconds pool_max_idle{std::chrono::seconds(600)};
  std::chrono::milliseconds h2_ping_interval{std::chrono::seconds(20)};
  std::chrono::milliseconds h2_ping_timeout{std::chrono::seconds(10)};
  std::chrono::seconds keepalive_idle{20};
  std::chrono::seconds keepalive_interval{5};
};

// The process-wide timing (a copy); requests read it when they start.
HttpsTiming https_timing();
void set_https_timing(const HttpsTiming& t);

}  // namespace tarvek::station::web
