// A two-axis motor controller on a pseudo-terminal, for tests of the real serial code.
//
// The test opens port_name() as the mount's serial port. The simulator answers every frame as the
// controller model does (tests/support/mount/motor_controller.hpp), with positions that move with
// real time, and can be scripted to misbehave on the line.
#pragma once

#include <termios.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/serial.hpp"
#include "tests/support/mount/motor_controller.hpp"

namespace tarvek::test {

class MountSimulator {
 public:
  using Clock = std::chrono::steady_clock;
  using ms = std::chrono::milliseconds;

  // How the reply to one (letter, axis) is changed.
  struct Script {
    std::string noise = {};            // sent before the reply
    std::optional<std::string> reply = {};  // replaces the reply (without CR); none: the normal reply
    bool cr = true;                    // end the reply with CR
    bool silent = false;               // send nothing at all
    ms byte_gap{0};                    // pause before each byte sent
    int times = -1;                    // exchanges it applies to; -1: all
  };

  MountSimulator();
  ~MountSimulator();
  MountSimulator(const MountSimulator&) = delete;
  MountSimulator& operator=(const MountSimulator&) = delete;

  // The pseudo-terminal's device name, to open as the serial port.
  const std::string& port_name() const { return port_name_; }

  // Axis state (axis 1 or 2). Axes start initialised, stopped, at position 0.
  void set_position(int axis, std::int32_t counts);
  std::int32_t position(int axis);
  void set_initialised(int axis, bool on);
  void set_voltage_event(int axis, bool on);
  void set_counts_per_revolution(int axis, std::uint32_t counts);
  void set_timer_frequency(int axis, std::uint32_t hz);
  void set_version_digits(std::string digits);  // the "e" reply
  // Starts the axis moving at the given rate (counts per second, sign = direction).
  void start_motion(int axis, double counts_per_second, bool tracking = false, bool fast = false);
  bool moving(int axis);
  // Time from "K" until the axis stands ("L" stops it at once).
  void set_stop_delay(ms delay);
  // "K" and "L" are answered but the axis keeps moving.
  void never_stops(int axis);

  void script(char letter, int axis, Script s);
  void reject(char letter, int axis, int code, int times = -1);

  // Every byte the simulator received, and the frames among them ("K1", "E1800000").
  std::string received();
  std::vector<std::string> frames();
  int count(const std::string& frame);
  void clear_log();
  // The line settings of the terminal as the port code left them.
  termios line_settings() const;

  // A listing that names this pseudo-terminal as the mount's USB adapter.
  platform::SerialPortInfo adapter_info(const std::string& serial, std::string name = "") const;

 private:
  void run();
  void handle_frame(const std::string& frame);
  void send(const std::string& bytes, ms gap);
  // The controller's axis, brought up to the present.
  MotorController::Axis& axis_now(int axis);  // under mu_

  int master_ = -1;
  int slave_ = -1;  // held open so the terminal lives while the port code reopens it
  std::string port_name_;
  std::atomic<bool> stop_{false};

  std::mutex mu_;
  MotorController controller_{Clock::now()};
  std::map<std::pair<char, int>, Script> scripts_;
  std::string received_;
  std::vector<std::string> frames_;

  std::thread thread_;
};

// A fixed listing.
class FakePortList final : public platform::SerialPortList {
 public:
  explicit FakePortList(std::vector<platform::SerialPortInfo> ports) : ports_(std::move(ports)) {}
  Result<std::vector<platform::SerialPortInfo>> list() const override { return ports_; }

 private:
  std::vector<platform::SerialPortInfo> ports_;
};

}  // namespace tarvek::test
