/*
 * Computes the replies of a two-axis controller from plain state and a time that the caller passes
 * in. Each frame with a valid axis first brings that axis up to this time, then has its data
 * length checked, and then reads or changes the state, so position and running flags hold for the
 * moment of the frame. Nothing here locks, so callers that share a controller between threads must
 * take turns.
 */
#include "tests/support/mount/motor_controller.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace tarvek::test {
namespace {

// Hexadecimal digits a command carries in its request.
std::size_t request_digits(char c) {
  switch (c) {
    case 'q': case 'E': case 'H': case 'I': case 'M': case 'S': case 'T': case 'U': case 'W': return 6;
    case 'O': case 'P': return 1;
    case 'G': case 'V': return 2;
    // Unlisted letters carry no data, and that includes unknown ones: with data they get "!1",
    // without it "!0".
    default: return 0;
  }
}

}  // namespace

MotorController::MotorController(Instant start) {
  for (auto& a : axes) a.updated = start;
}

MotorController::Axis& MotorController::axis(int n) {
  if (n != 1 && n != 2) throw std::invalid_argument("axis must be 1 or 2");
  return axes[n - 1];
}

std::string MotorController::u24(std::uint32_t v) {
  char buf[8];
  // 9024000 is 0x89B200 and becomes "00B289"; bits above the 24th are dropped.
  std::snprintf(buf, sizeof buf, "%02X%02X%02X", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF);
  return buf;
}

void MotorController::advance(Axis& a, Instant now) {
  if (a.running) {
    // Motion counts only up to a stop that falls due before now: at 1000 counts per second, a stop
    // 0.2 s after the last update adds 200 counts, however late the call comes.
    const Instant end = (a.stop_at && *a.stop_at < now) ? *a.stop_at : now;
    if (end > a.updated) a.position += a.rate * std::chrono::duration<double>(end - a.updated).count();
    if (a.stop_at && *a.stop_at <= now) {
      a.running = false;
      a.stop_at.reset();
    }
  }
  a.updated = now;
}

std::string MotorController::answer(char letter, int axis_number, std::string_view data, Instant now) {
  if (axis_number != 1 && axis_number != 2) return "!3";
  Axis& a = axes[axis_number - 1];
  advance(a, now);
  if (data.size() != request_digits(letter)) return "!1";
  switch (letter) {
    case 'e': return "=" + version;
    case 'a': return "=" + u24(a.counts_per_revolution);
    case 'b': return "=" + u24(a.timer_frequency);
    case 'g': return "=10";
    case 'f': {
      static constexpr char digits[] = "0123456789ABCDEF";
      const int A = (a.tracking ? 1 : 0) | (a.rate < 0 ? 2 : 0) | (a.fast ? 4 : 0);
      const int B = a.running ? 1 : 0;
      const int C = (a.initialised ? 1 : 0) | (a.voltage_event ? 4 : 0);
      return std::string("=") + digits[A] + digits[B] + digits[C];
    }
    case 'j': {
      if (a.creeps) a.position += 1;
      // The offset keeps negative positions within 24 bits: 0 is sent as "000080" and -1 as
      // "FFFF7F".
      const auto counts = static_cast<std::int64_t>(std::llround(a.position)) + 0x800000;
      return "=" + u24(static_cast<std::uint32_t>(counts) & 0xFFFFFF);
    }
    case 'F':
      if (a.running) return "!2";
      if (!a.stays_uninitialised) a.initialised = true;
      if (a.runs_after_init) a.running = true;
      return "=";
    case 'K':
      // A repeated "K" leaves a pending stop at its first time instead of pushing it back.
      if (a.running && !a.never_stops && !a.stop_at) {
        if (a.stop_delay > Duration::zero())
          a.stop_at = now + a.stop_delay;
        else
          a.running = false;
      }
      return "=";
    case 'L':
      if (!a.never_stops) {
        a.running = false;
        a.stop_at.reset();
      }
      return "=";
    case 'J':
      a.running = true;
      if (a.rate == 0) a.rate = 1000;
      return "=";
    case 'D': case 'd': case 'h': case 'i': case 'm': case 's': case 'q': return "=000000";
    case 'E': case 'H': case 'I': case 'M': case 'S': case 'T': case 'U': case 'W':
    case 'O': case 'P': case 'G': case 'V':
      return "=";
    default: return "!0";
  }
}

}  // namespace tarvek::test
