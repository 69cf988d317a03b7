// A serial port listing read from a JSON file, for the tarvek-agent-testing executable, which
// must find the mount simulator's pseudo-terminal as the configured USB adapter. The product
// itself never calls these.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/serial.hpp"

namespace tarvek::platform {

// The listing of `path`, read anew on every list(): a JSON array of objects with the members of
// SerialPortInfo,
//   {"name": "/dev/pts/3", "usb": true, "vendor_id": 1659, "product_id": 9123, "serial_number": "A1"}
// all but "name" optional ("usb" false, the ids 0 and "serial_number" none when left out). A file that does not read fails
// the listing with "list serial ports: read ..." or "list serial ports: parse ...".
std::unique_ptr<SerialPortList> serial_ports_from_file(std::filesystem::path path);

// From now on system_serial_ports() is `list`, for the whole process.
void use_test_serial_ports(std::unique_ptr<SerialPortList> list);

}  // namespace tarvek::platform
