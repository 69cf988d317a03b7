// Finding and opening the motor controller's USB serial adapter.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "platform/serial.hpp"

namespace tarvek::station::mount {

// The controller's USB serial adapter model.
inline constexpr std::uint16_t MOUNT_ADAPTER_VENDOR = 0x067B;
inline constexpr std::uint16_t MOUNT_ADAPTER_PRODUCT = 0x23A3;
inline constexpr std::chrono::milliseconds MOUNT_READ_TIMEOUT{800};

struct AdapterChoice {
  std::string port;        // the port's name as configured
  std::uint32_t baud = 0;
  std::string usb_serial;  // the adapter's serial number
};

// The first listed port named `port` (ASCII case ignored) that is this adapter model with exactly
// the configured serial number; none gives "{port} is not the configured mount adapter".
Result<platform::SerialPortInfo> find_mount_adapter(const AdapterChoice& choice, const platform::SerialPortList& ports);

// Checks the adapter, then opens the port by its configured name at the configured speed, 8N1,
// without flow control.
Result<std::unique_ptr<platform::SerialPort>> open_mount_adapter(const AdapterChoice& choice,
                                                                 const platform::SerialPortList& ports,
                                                                 std::chrono::milliseconds read_timeout = MOUNT_READ_TIMEOUT);

}  // namespace tarvek::station::mount
