/*
 * Picks out the mount's serial adapter by port name, USB model and serial number together, and
 * opens the port only after that match. A port name alone can come to mean another device when
 * adapters are replugged, so the open path runs the search first.
 */
#include "tarvek-station/src/mount/adapter.hpp"

namespace tarvek::station::mount {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace

Result<platform::SerialPortInfo> find_mount_adapter(const AdapterChoice& choice, const platform::SerialPortList& ports) {
  TRY(auto listed, ports.list());
  for (auto& p : listed) {
    // The serial number is optional and is tested before it is read, so an adapter that reports
    // none cannot match. Case is ignored for the name only: "com5" finds "COM5", but serial "ft7q"
    // does not match "FT7Q".
    if (equal_ignoring_ascii_case(p.name, choice.port) && p.usb && p.vendor_id == MOUNT_ADAPTER_VENDOR &&
        p.product_id == MOUNT_ADAPTER_PRODUCT && p.serial_number && *p.serial_number == choice.usb_serial)
      return std::move(p);
  }
  return fail(choice.port + " is not the configured mount adapter");
}

Result<std::unique_ptr<platform::SerialPort>> open_mount_adapter(const AdapterChoice& choice,
                                                                 const platform::SerialPortList& ports,
                                                                 std::chrono::milliseconds read_timeout) {
  // Only success matters here; the port details found are dropped. A failed listing or match
  // returns before anything is opened.
  TRY_VOID(find_mount_adapter(choice, ports));
  // Opened by the name as configured, not as listed.
  return platform::open_serial_port(choice.port, platform::SerialSettings{choice.baud, read_timeout});
}

}  // namespace tarvek::station::mount
