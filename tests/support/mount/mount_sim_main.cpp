// mount-sim: the mount simulator on a pseudo-terminal, for end-to-end runs and the demo.
//
//   mount-sim [--usb-serial SERIAL] [--listing FILE]
//
// Standard output gets two lines: the pseudo-terminal's path (the port to configure as the
// mount's "port") and the path of the serial port listing written for TARVEK_TEST_SERIAL_PORTS,
// which names that terminal as the mount's USB adapter with the given serial number (default
// "MNT0042"). The listing is a JSON array with one object per port, members as in
// platform::SerialPortInfo: "name", "usb", "vendor_id", "product_id", "serial_number".
// Without --listing it is written to the temporary folder and removed at the end.
// SIGINT or SIGTERM ends the simulator.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/helpers.hpp"
#include "tests/support/mount/mount_simulator.hpp"

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_stop{false};
extern "C" void on_signal(int) { g_stop.store(true); }

nlohmann::json listing_entry(const tarvek::platform::SerialPortInfo& p) {
  nlohmann::json j;
  j["name"] = p.name;
  j["usb"] = p.usb;
  j["vendor_id"] = p.vendor_id;
  j["product_id"] = p.product_id;
  j["serial_number"] = p.serial_number ? nlohmann::json(*p.serial_number) : nlohmann::json(nullptr);
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::string serial = "MNT0042";
  fs::path listing;
  bool temporary = true;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    if (a == "--usb-serial" && k + 1 < argc) {
      serial = argv[++k];
    } else if (a == "--listing" && k + 1 < argc) {
      listing = fs::absolute(argv[++k]);
      temporary = false;
    } else {
      std::cerr << "usage: mount-sim [--usb-serial SERIAL] [--listing FILE]\n";
      return 2;
    }
  }
  if (temporary) listing = fs::temp_directory_path() / ("mount-sim-" + std::to_string(::getpid()) + ".json");
  try {
    tarvek::test::MountSimulator sim;
    nlohmann::json ports = nlohmann::json::array({listing_entry(sim.adapter_info(serial))});
    tarvek::test::write_file(listing, ports.dump(2) + "\n");
    std::cout << sim.port_name() << "\n" << listing.string() << std::endl;
    while (!g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } catch (const std::exception& e) {
    std::cerr << "mount-sim: " << e.what() << "\n";
    return 1;
  }
  if (temporary) {
    std::error_code ec;
    fs::remove(listing, ec);
  }
  return 0;
}
