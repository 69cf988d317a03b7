/*
 * Serves a serial port listing from a JSON file in place of the machine's own ports. Each request
 * parses the file into entries and turns them into the public port type, so an edit to the file
 * shows at the next request.
 */
#include "platform/test_serial_ports.hpp"

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/record.hpp"
#include "platform/json_file.hpp"

namespace tarvek::platform {

namespace {

struct PortEntry {
  std::string name;
  bool usb = false;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> serial_number;

  static constexpr std::string_view record_name = "struct PortEntry";
  // The name must be present; the fields marked def keep the defaults given above when left out.
  static auto record_fields() {
    using R = PortEntry;
    return std::tuple{json::req("name", &R::name), json::def("usb", &R::usb), json::def("vendor_id", &R::vendor_id),
                      json::def("product_id", &R::product_id), json::opt("serial_number", &R::serial_number)};
  }
};

class FilePortList final : public SerialPortList {
 public:
  explicit FilePortList(std::filesystem::path path) : path_(std::move(path)) {}

  Result<std::vector<SerialPortInfo>> list() const override {
    auto entries = read_json_file<std::vector<PortEntry>>(path_);
    if (!entries) return fail(std::move(entries.error()).context("list serial ports"));
    std::vector<SerialPortInfo> ports;
    for (auto& e : *entries) {
      // The values are matched by position, so their order must follow the members of
      // SerialPortInfo.
      ports.push_back(SerialPortInfo{std::move(e.name), e.usb, e.vendor_id, e.product_id, std::move(e.serial_number)});
    }
    return ports;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace

std::unique_ptr<SerialPortList> serial_ports_from_file(std::filesystem::path path) {
  return std::make_unique<FilePortList>(std::move(path));
}

}  // namespace tarvek::platform
