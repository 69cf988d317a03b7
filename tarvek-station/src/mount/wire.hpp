// The motor controller's serial protocol: command frames, replies, 24-bit numbers, and the
// line through which the mount talks to the controller.
//
// A command is ":" letter axis-digit data CR; the controller answers "=" data CR or "!" code CR.
// Every letter has a fixed number of hexadecimal digits in the request and in the reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "platform/serial.hpp"

namespace tarvek::station::mount {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// One connection to the controller. Everything above talks to the controller through this, so a
// test can put a simulated controller with a simulated clock in its place.
class MountLine {
 public:
  virtual ~MountLine() = default;
  // One exchange: the reply data without "=" and CR, or the failure.
  virtual Result<std::string> transact(int axis, char command, std::string_view data) = 0;
  virtual void sleep(Duration d) = 0;
  virtual Instant now() = 0;
  // True when now() is the system's monotonic clock and sleep() really sleeps.
  virtual bool uses_system_clock() const = 0;
};

// The controller's error reply to one command.
struct Rejected {
  int axis = 0;
  char command = 0;
  int code = 0;  // 0 to 15

  // "mount rejected K1: !2 (motor not stopped)"
  std::string text() const;
  // "Rejected { axis: 1, command: 'K', code: 2 }"
  std::string debug_text() const;
};

// The controller's meaning of an error code.
std::string_view rejection_meaning(int code);

enum class Direction { Request, Reply };

// Hexadecimal digits that a command letter carries in its request or its reply.
Result<int> mount_command_lengths(char command, Direction which);

// The bytes of one command frame (no checks).
std::string mount_frame(int axis, char command, std::string_view data);

// Limits of one reply read.
inline constexpr int MAX_REPLY_READS = 256;
inline constexpr std::size_t MAX_REPLY_BYTES = 64;

// Reads one reply byte by byte until CR: the collected bytes, starting with "!" or "=", without
// the CR. Bytes before the first "!" or "=" are echoes or noise and are dropped.
Result<std::string> read_mount_reply(platform::SerialPort& port, Instant deadline);

// A reply read as the answer to (axis, command): the reply data, or the controller's refusal.
using MountReply = std::variant<std::string, Rejected>;
Result<MountReply> parse_mount_reply(int axis, char command, std::string_view bytes);

// Six hexadecimal digits, two per byte, least significant byte first.
Result<std::uint32_t> decode_mount_u24(std::string_view reply);
// A plain hexadecimal number, most significant digit first.
Result<std::uint32_t> decode_mount_hex(std::string_view reply);

// A position reply's 24-bit value as a signed count (the value 0x800000 is position 0).
inline constexpr std::uint32_t POSITION_OFFSET = 0x800000;
inline std::int32_t position_from_u24(std::uint32_t v) {
  return static_cast<std::int32_t>(v) - static_cast<std::int32_t>(POSITION_OFFSET);
}

struct SerialLineTiming {
  Duration reply_deadline = std::chrono::seconds(2);  // for the whole reply of one exchange
};

// The line over an open serial port: monotonic clock, real sleeps.
class SerialMountLine final : public MountLine {
 public:
  explicit SerialMountLine(std::unique_ptr<platform::SerialPort> port, SerialLineTiming timing = {});
  Result<std::string> transact(int axis, char command, std::string_view data) override;
  void sleep(Duration d) override;
  Instant now() override;
  bool uses_system_clock() const override { return true; }

 private:
  std::unique_ptr<platform::SerialPort> port_;
  SerialLineTiming timing_;
};

}  // namespace tarvek::station::mount
