// Serial ports: listing the machine's ports with their USB identity, and one open port.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tarvek::platform {

// The text of a read that saw no byte within the port's read time-out.
inline constexpr std::string_view SERIAL_TIMED_OUT = "Operation timed out";

// One serial port of the machine as the listing reports it.
struct SerialPortInfo {
  std::string name;  // the name the port is opened by (its device node)
  bool usb = false;  // the port sits on a USB device; the ids below are only meaningful then
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> serial_number;
};

// The serial ports of the machine. Tests hand the code a fake one.
class SerialPortList {
 public:
  virtual ~SerialPortList() = default;
  virtual Result<std::vector<SerialPortInfo>> list() const = 0;
};

// The listing of the running machine (udev's "tty" devices that sit on real hardware).
const SerialPortList& system_serial_ports();

// An open port: a byte pipe with the operations a request/reply protocol needs.
class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // One byte, waiting at most the read time-out; SERIAL_TIMED_OUT when none came.
  virtual Result<std::uint8_t> read_byte() = 0;
  // All bytes, in as few writes as the device takes.
  virtual Result<void> write_all(std::string_view bytes) = 0;
  // Waits until everything written has left the port.
  virtual Result<void> flush() = 0;
  // Drops whatever waits in the input and the output buffer.
  virtual Result<void> discard_buffers() = 0;
};

struct SerialSettings {
  std::uint32_t baud = 9600;
  std::chrono::milliseconds read_timeout{800};
};

// Opens a port raw (no echo, no line-end translation, no signals), 8 data bits, no parity,
// 1 stop bit, no flow control. The modem lines are not set or cleared here.
Result<std::unique_ptr<SerialPort>> open_serial_port(const std::string& name, const SerialSettings& settings);

}  // namespace tarvek::platform
