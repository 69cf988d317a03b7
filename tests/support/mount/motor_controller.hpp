// The two-axis motor controller as the tests model it: its answers to every command frame and
// axis motion over time. It knows no clock and no line: the in-memory line of the mount tests
// drives it with a simulated clock, the pseudo-terminal simulator with the real one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvek::test {

class MotorController {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  struct Axis {
    double position = 0;  // counts
    bool running = false;
    double rate = 0;      // counts per second while running; sign: direction
    bool tracking = false;
    bool fast = false;
    bool initialised = true;
    bool voltage_event = false;
    bool never_stops = false;          // "K" and "L" are answered but change nothing
    bool stays_uninitialised = false;  // "F" is answered but changes nothing
    bool runs_after_init = false;      // "F" sets the axis moving
    bool creeps = false;               // reports stopped, but every position reading is one count on
    Duration stop_delay{0};            // from "K" until the axis stands ("L" stops it at once)
    std::uint32_t counts_per_revolution = 9024000;
    std::uint32_t timer_frequency = 64935;

    std::optional<Instant> stop_at;  // when the "K" under way brings the axis to a stand
    Instant updated{};               // when the position was last brought up to date
  };

  // Both axes start initialised, stopped, at position 0, last updated at `start`.
  explicit MotorController(Instant start);

  Axis axes[2];
  std::string version = "030201";  // the digits of the "e" reply

  // Axis 1 or 2; anything else throws std::invalid_argument.
  Axis& axis(int n);

  // The reply to the frame ":" letter axis data CR at `now`, without its CR: "=" and the reply
  // digits, or "!" and an error code ("!1" wrong data length, "!3" no such axis, "!0" unknown
  // command, "!2" initialising a moving axis).
  std::string answer(char letter, int axis, std::string_view data, Instant now);

  // Moves the axis on to `now` at its rate; ends a stop that is due.
  void advance(Axis& a, Instant now);

  // The 24-bit reply digits: two per byte, least significant byte first.
  static std::string u24(std::uint32_t v);
};

}  // namespace tarvek::test
