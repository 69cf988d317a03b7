// A serial port listing read from a JSON file, for the tarvek-agent-testing executable, which
// must find the mount simulator's pseudo-terminal as the configured USB adapter. The product
// itself never calls these.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/serial.hpp"

namespace tarvek::platform {

// The listing of `path`, read anew on every list(): a JSON array of
//   {"name": "/dev/pts/3", "usb": {"vendor_id": 1659, "product_id": 9123, "serial_number": "A1"}}
// where "usb" (and inside it "serial_number") may be left out. A file that does not read fails
// the listing with "list serial ports: read ..." or "list serial ports: parse ...".
std::unique_ptr<SerialPortList> serial_ports_from_file(std::filesystem::path path);

// From now on system_serial_ports() is `list`, for the whole process.
void use_test_serial_ports(std::unique_ptr<SerialPortList> list);

}  // namespace tarvek::platform
