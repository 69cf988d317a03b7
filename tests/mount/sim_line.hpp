// A mount line with an in-memory controller and a simulated clock: stop and status logic run
// through minutes of mount time in microseconds.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvek-station/src/mount/wire.hpp"

namespace tarvek::test {

class SimLine final : public station::mount::MountLine {
 public:
  using Instant = station::mount::Instant;
  using Duration = station::mount::Duration;

  struct Axis {
    double position = 0;  // counts
    bool running = false;
    double rate = 0;      // counts per simulated second while running
    bool tracking = false;
    bool fast = false;
    bool initialised = true;
    bool voltage_event = false;
    bool never_stops = false;       // "K" and "L" do nothing
    bool stays_uninitialised = false;  // "F" does nothing
    bool runs_after_init = false;      // "F" sets the axis moving
    bool creeps = false;            // reports stopped, but the position still changes by one count per reading
    std::optional<Duration> stop_delay;  // "K" stops the axis after this; none: at once
    std::optional<Instant> stop_at;
    std::optional<Instant> updated;
    std::uint32_t counts_per_revolution = 9024000;
    std::uint32_t timer_frequency = 64935;
  };

  struct Override {
    std::optional<std::string> error = {};  // the exchange fails with this text
    std::optional<std::string> reply = {};  // or answers this data
    int times = -1;                    // -1: always
  };

  struct Sent {
    Duration at;  // since the start of the simulation
    std::string frame;
  };

  Axis axes[2];
  Duration exchange_time{0};
  std::string version = "030201";
  std::vector<Sent> sent;

  SimLine() : start_(Instant{} + std::chrono::hours(1000)), now_(start_) {}

  Axis& axis(int n) { return axes[n - 1]; }
  void override(char letter, int axis, Override o) { overrides_[{letter, axis}] = std::move(o); }
  Duration elapsed() const { return now_ - start_; }

  int count(const std::string& frame) const {
    int n = 0;
    for (auto& s : sent) n += s.frame == frame;
    return n;
  }
  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    for (auto& s : sent) out.push_back(s.frame);
    return out;
  }
  // Times at which a frame was sent.
  std::vector<Duration> times_of(const std::string& frame) const {
    std::vector<Duration> out;
    for (auto& s : sent)
      if (s.frame == frame) out.push_back(s.at);
    return out;
  }

  Result<std::string> transact(int axis_number, char letter, std::string_view data) override {
    now_ += exchange_time;
    sent.push_back({now_ - start_, std::string(1, letter) + std::to_string(axis_number) + std::string(data)});
    if (auto it = overrides_.find({letter, axis_number}); it != overrides_.end() && it->second.times != 0) {
      Override o = it->second;
      if (it->second.times > 0) --it->second.times;
      if (o.error) return fail(*o.error);
      if (o.reply) return *o.reply;
    }
    Axis& a = axis(axis_number);
    advance(a);
    switch (letter) {
      case 'e': return version;
      case 'a': return u24(a.counts_per_revolution);
      case 'b': return u24(a.timer_frequency);
      case 'g': return std::string("10");
      case 'f': {
        static constexpr char digits[] = "0123456789ABCDEF";
        int A = (a.tracking ? 1 : 0) | (a.rate < 0 ? 2 : 0) | (a.fast ? 4 : 0);
        int B = a.running ? 1 : 0;
        int C = (a.initialised ? 1 : 0) | (a.voltage_event ? 4 : 0);
        return std::string{digits[A], digits[B], digits[C]};
      }
      case 'j': {
        if (a.creeps) a.position += 1;
        long long counts = std::llround(a.position) + 0x800000;
        return u24(static_cast<std::uint32_t>(counts) & 0xFFFFFF);
      }
      case 'F':
        if (!a.stays_uninitialised) a.initialised = true;
        if (a.runs_after_init) a.running = true;
        return std::string();
      case 'K':
        if (a.running && !a.never_stops && !a.stop_at) {
          if (a.stop_delay)
            a.stop_at = now_ + *a.stop_delay;
          else
            a.running = false;
        }
        return std::string();
      case 'L':
        if (!a.never_stops) {
          a.running = false;
          a.stop_at.reset();
        }
        return std::string();
      case 'J':
        a.running = true;
        return std::string();
      default: return fail(std::string("unsupported legacy command ") + letter);
    }
  }

  void sleep(Duration d) override { now_ += d; }
  Instant now() override { return now_; }
  bool uses_system_clock() const override { return false; }

  static std::string u24(std::uint32_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X%02X%02X", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF);
    return buf;
  }

 private:
  void advance(Axis& a) {
    Instant last = a.updated.value_or(start_);
    if (a.running) {
      Instant end = (a.stop_at && *a.stop_at < now_) ? *a.stop_at : now_;
      if (end > last) a.position += a.rate * std::chrono::duration<double>(end - last).count();
      if (a.stop_at && *a.stop_at <= now_) {
        a.running = false;
        a.stop_at.reset();
      }
    }
    a.updated = now_;
  }

  Instant start_;
  Instant now_;
  std::map<std::pair<char, int>, Override> overrides_;
};

}  // namespace tarvek::test

namespace tarvek::test {

// Hands the mount a line while the test keeps the simulation (and its log) after the mount is gone.
class SharedLine final : public station::mount::MountLine {
 public:
  explicit SharedLine(std::shared_ptr<SimLine> sim) : sim_(std::move(sim)) {}
  Result<std::string> transact(int axis, char command, std::string_view data) override {
    return sim_->transact(axis, command, data);
  }
  void sleep(station::mount::Duration d) override { sim_->sleep(d); }
  station::mount::Instant now() override { return sim_->now(); }
  bool uses_system_clock() const override { return false; }

 private:
  std::shared_ptr<SimLine> sim_;
};

}  // namespace tarvek::test
