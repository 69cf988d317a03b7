// The serial listing the testing executable reads from a file in place of the machine's.
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "platform/test_serial_ports.hpp"
#include "tests/support/helpers.hpp"

namespace {

using tarvek::platform::SerialPortInfo;
using tarvek::test::TempDir;
using tarvek::test::write_file;

TEST(TestSerialPorts, ListingFromFile) {
  TempDir d;
  const auto file = d / "ports.json";
  // Created before the file exists: the path is only kept here, and the file is read when list()
  // is called.
  auto list = tarvek::platform::serial_ports_from_file(file);
  write_file(file, R"([{"name": "/dev/pts/7", "usb": true, "vendor_id": 1659, "product_id": 9123, "serial_number": "A1"},
                       {"name": "/dev/ttyS0"},
                       {"name": "/dev/ttyUSB1", "usb": true, "vendor_id": 1, "product_id": 2, "serial_number": null}])");
  auto ports = list->list();
  ASSERT_TRUE(ports.has_value()) << tarvek::error_chain_text(ports.error());
  ASSERT_EQ(ports->size(), 3u);
  const SerialPortInfo& sim = (*ports)[0];
  EXPECT_EQ(sim.name, "/dev/pts/7");
  EXPECT_TRUE(sim.usb);
  // The file gives the ids in decimal: 1659 is 0x067B and 9123 is 0x23A3.
  EXPECT_EQ(sim.vendor_id, 0x067B);
  EXPECT_EQ(sim.product_id, 0x23A3);
  EXPECT_EQ(sim.serial_number, "A1");
  // An entry with only a name is accepted, and a missing "usb" counts as false.
  EXPECT_FALSE((*ports)[1].usb);
  EXPECT_TRUE((*ports)[2].usb);
  // A null serial number reads as absent, not as an empty text.
  EXPECT_EQ((*ports)[2].serial_number, std::nullopt);

  // Read anew on every call: a changed file is seen by the next listing.
  write_file(file, "[]");
  ports = list->list();
  ASSERT_TRUE(ports.has_value());
  EXPECT_TRUE(ports->empty());
}

TEST(TestSerialPorts, FileThatDoesNotReadFailsTheListing) {
  TempDir d;
  const auto file = d / "ports.json";
  auto list = tarvek::platform::serial_ports_from_file(file);
  const std::string shown = file.string();
  // The null row has to come first, because no row removes the file. 70000 is above 65535, the
  // largest u16, and column 46 is its last digit. Column 22 is the closing quote of "speed":
  // unknown fields are refused, so a misspelt key does not silently fall back to a default.
  const std::pair<const char*, std::string> cases[] = {
      {nullptr, "list serial ports: read " + shown + ": No such file or directory (os error 2)"},
      {R"([{"name": "a", "usb": true, "vendor_id": 70000}])",
       "list serial ports: parse " + shown + ": invalid value: integer `70000`, expected u16 at line 1 column 46"},
      {R"([{"name": "a", "speed": 9600}])",
       "list serial ports: parse " + shown + ": unknown field `speed`, expected one of `name`, `usb`, `vendor_id`, `product_id`, `serial_number` at line 1 column 22"},
  };
  for (const auto& [text, error] : cases) {
    if (text) write_file(file, text);
    // The same listing object is used for all rows, so one failed call must not affect the next.
    auto ports = list->list();
    ASSERT_FALSE(ports.has_value()) << error;
    EXPECT_EQ(tarvek::error_chain_text(ports.error()), error);
  }
}

}  // namespace
