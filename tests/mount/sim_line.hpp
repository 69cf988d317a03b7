// A mount line to the controller model with a simulated clock: stop and status logic run through
// minutes of mount time in microseconds.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvek-station/src/mount/wire.hpp"
#include "tests/support/mount/motor_controller.hpp"

namespace tarvek::test {

class SimLine final : public station::mount::MountLine {
 public:
  using Instant = station::mount::Instant;
  using Duration = station::mount::Duration;
  using Axis = MotorController::Axis;

  // Replaces the controller's answer to one (letter, axis) on the line.
  struct Override {
    std::optional<std::string> error = {};  // the exchange fails with this text
    std::optional<std::string> reply = {};  // or answers this data
    int times = -1;                    // -1: always
  };

  struct Sent {
    Duration at;  // since the start of the simulation
    std::string frame;
  };

  Duration exchange_time{0};
  std::vector<Sent> sent;

  SimLine() : start_(Instant{} + std::chrono::hours(1000)), now_(start_), controller_(start_) {}

  MotorController& controller() { return controller_; }
  Axis& axis(int n) { return controller_.axis(n); }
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

  // The controller's reply as the serial line hands it on: the data after "=", or the refusal's
  // text for "!".
  Result<std::string> transact(int axis_number, char letter, std::string_view data) override {
    now_ += exchange_time;
    sent.push_back({now_ - start_, std::string(1, letter) + std::to_string(axis_number) + std::string(data)});
    if (auto it = overrides_.find({letter, axis_number}); it != overrides_.end() && it->second.times != 0) {
      Override o = it->second;
      if (it->second.times > 0) --it->second.times;
      if (o.error) return fail(*o.error);
      if (o.reply) return *o.reply;
    }
    std::string reply = controller_.answer(letter, axis_number, data, now_);
    if (reply.starts_with('=')) return reply.substr(1);
    station::mount::Rejected refused{axis_number, letter, std::stoi(reply.substr(1), nullptr, 16)};
    return fail(refused.text());
  }

  void sleep(Duration d) override { now_ += d; }
  Instant now() override { return now_; }
  bool uses_system_clock() const override { return false; }

 private:
  Instant start_;
  Instant now_;
  MotorController controller_;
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
