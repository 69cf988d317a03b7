// The real port code (termios, the adapter choice, the serial line) against the controller
// simulator on a pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tarvek-station/src/mount/adapter.hpp"
#include "tarvek-station/src/mount/wire.hpp"
#include "tests/support/mount/mount_simulator.hpp"

namespace tarvek::station::mount {
namespace {

using namespace std::chrono_literals;
using test::FakePortList;
using test::MountSimulator;
using Clock = std::chrono::steady_clock;

// The adapter list and the configured choice must agree on this text exactly, as the serial number
// is compared with its case.
constexpr const char* SERIAL = "MNT0042";

// `line` is declared after `sim` and so is destroyed first: the port closes while the simulator's
// end of the pseudo-terminal still exists.
struct SerialFixture : ::testing::Test {
  MountSimulator sim;
  std::unique_ptr<SerialMountLine> line;

  // A failed ASSERT here returns from `open` only, not from the calling test, and leaves `line`
  // null. The two limits are separate: `read_timeout` bounds the wait for one byte, `timing` the
  // whole reply.
  void open(std::chrono::milliseconds read_timeout = 800ms, SerialLineTiming timing = {}) {
    FakePortList ports({sim.adapter_info(SERIAL)});
    auto port = open_mount_adapter(AdapterChoice{sim.port_name(), 115200, SERIAL}, ports, read_timeout);
    ASSERT_TRUE(port) << error_chain_text(port.error());
    line = std::make_unique<SerialMountLine>(std::move(*port), timing);
  }
};

TEST_F(SerialFixture, PortIsRaw8N1WithoutFlowControlAtTheConfiguredSpeed) {
  open();
  termios t = sim.line_settings();
  EXPECT_EQ(cfgetospeed(&t), B115200);
  EXPECT_EQ(cfgetispeed(&t), B115200);
  // CSIZE is a mask over several bits, so the masked value is compared with CS8 instead of testing
  // for a set bit.
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  // These flags would swallow or change bytes on input. With ICRNL, for instance, the CR that ends
  // a reply would arrive as LF and the reply would never be seen to end.
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  // ICANON would hold bytes back until a line end, and ECHO would send the controller's replies
  // back to it.
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
}

TEST_F(SerialFixture, ExactFramesOnTheWire) {
  open();
  ASSERT_TRUE(line->transact(2, 'K', ""));
  ASSERT_TRUE(line->transact(1, 'E', "800000"));
  auto pos = line->transact(1, 'j', "");
  ASSERT_TRUE(pos) << pos.error().message();
  // The low byte comes first: 00 00 80 is 0x800000, which stands for position 0.
  EXPECT_EQ(*pos, "000080");
  EXPECT_EQ(sim.received(), std::string(":K2\r:E1800000\r:j1\r"));
}

TEST_F(SerialFixture, RepliesAreReadThroughNoise) {
  open();
  sim.set_position(1, -1);
  MountSimulator::Script s;
  // These two bytes come before the reply proper. Reading ignores bytes until `=` or `!`, so the
  // data still comes out whole: -1 is 0x7FFFFF, sent as FFFF7F.
  s.noise = "ab";
  sim.script('j', 1, s);
  auto pos = line->transact(1, 'j', "");
  ASSERT_TRUE(pos) << pos.error().message();
  EXPECT_EQ(*pos, "FFFF7F");
}

TEST_F(SerialFixture, ErrorTexts) {
  open();
  struct Case {
    const char* name;
    char letter;
    int axis;
    MountSimulator::Script script;
    std::string error;
  };
  // Sets only the raw reply and leaves the other script fields at their defaults.
  auto reply = [](std::string r) {
    MountSimulator::Script s;
    s.reply = std::move(r);
    return s;
  };
  // The number of digits expected depends on the letter: three for `f`, none for `K`. So `=10` is
  // too short for one, and `=00` too long for the other.
  const std::vector<Case> cases = {
      {"refusal", 'f', 1, reply("!2"), "mount rejected f1: !2 (motor not stopped)"},
      {"refusal of K", 'K', 2, reply("!4"), "mount rejected K2: !4 (not initialized or energized)"},
      {"two-digit error", 'f', 1, reply("!22"), "invalid error reply"},
      {"short status", 'f', 1, reply("=10"), "reply body mismatch for f1"},
      {"data on a stop", 'K', 1, reply("=00"), "reply body mismatch for K1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.script(c.letter, c.axis, c.script);
    auto r = line->transact(c.axis, c.letter, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // A script with zero uses hands the letter back to the simulated controller, so no case leaks
    // into the next or into the final check.
    sim.script(c.letter, c.axis, MountSimulator::Script{.times = 0});
  }
  // The line is still good after all of them.
  auto ok = line->transact(1, 'f', "");
  ASSERT_TRUE(ok) << ok.error().message();
  // Status 001 reads as stopped, forward and initialised, the state of an untouched axis.
  EXPECT_EQ(*ok, "001");
}

TEST_F(SerialFixture, SilentControllerFailsAfterThePerByteTimeout) {
  open(150ms);
  sim.script('f', 1, MountSimulator::Script{.silent = true});
  auto start = Clock::now();
  auto r = line->transact(1, 'f', "");
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  // This is the port's time-out text. The reply deadline has a different one, so the text shows
  // which limit ended the wait.
  EXPECT_EQ(r.error().message(), "Operation timed out");
  // The bound sits 10 ms under the time-out to allow for timer rounding.
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 1500ms);  // well short of the 2 s reply deadline
}

TEST_F(SerialFixture, ControllerWithoutCR) {
  open(300ms, SerialLineTiming{400ms});
  struct Case {
    const char* name;
    MountSimulator::Script script;
  };
  // The trickle is 41 bytes at 20 ms, about 820 ms in total. That is below the limit of 64 bytes
  // and no gap reaches the 300 ms read time-out, so only the 400 ms deadline can end it.
  const std::vector<Case> cases = {
      // 64 collected bytes end the read.
      {"endless digits", {.reply = "=" + std::string(100, '0'), .cr = false}},
      // 256 reads of noise end it.
      {"endless noise", {.noise = std::string(300, 'x'), .reply = "", .cr = false}},
      // Bytes that keep coming, each within the per-byte time-out, but the reply deadline passes.
      {"slow trickle", {.reply = "=" + std::string(40, '0'), .cr = false, .byte_gap = 20ms}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.script('j', 1, c.script);
    auto start = Clock::now();
    auto r = line->transact(1, 'j', "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "mount reply timed out or malformed");
    bool trickle = std::string(c.name) == "slow trickle";
    if (trickle) {
      EXPECT_GE(Clock::now() - start, 400ms);
    }
    sim.script('j', 1, MountSimulator::Script{.times = 0});
    // The trickle fails near 400 ms with about 420 ms of bytes still to come. Waiting 500 ms keeps
    // them from landing in the next exchange, after its discard.
    std::this_thread::sleep_for(trickle ? 500ms : 50ms);  // let the simulator finish sending
  }
  auto ok = line->transact(2, 'j', "");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "000080");
}

TEST(MountAdapter, Choice) {
  MountSimulator sim;
  using platform::SerialPortInfo;
  auto usb = [](std::string name, std::uint16_t vendor, std::uint16_t product, std::optional<std::string> serial) {
    SerialPortInfo p;
    p.name = std::move(name);
    p.usb = true;
    p.vendor_id = vendor;
    p.product_id = product;
    p.serial_number = std::move(serial);
    return p;
  };
  // Matches the configured adapter in name, vendor, product and serial number. Only the `usb`
  // flag, left at its default, rules it out.
  SerialPortInfo not_usb;
  not_usb.name = "COM7";
  not_usb.vendor_id = 0x067B;
  not_usb.product_id = 0x23A3;
  not_usb.serial_number = SERIAL;
  struct Case {
    const char* name;
    std::vector<SerialPortInfo> listed;
    bool found;
  };
  // The refused rows that list a single port differ from the match in one property, so a check
  // that is dropped shows up as one failing row.
  const std::vector<Case> cases = {
      {"same name in upper case", {usb("COM7", 0x067B, 0x23A3, SERIAL)}, true},
      {"other serial number", {usb("COM7", 0x067B, 0x23A3, "MNT0043")}, false},
      {"serial number differs in case", {usb("COM7", 0x067B, 0x23A3, "mnt0042")}, false},
      {"no serial number", {usb("COM7", 0x067B, 0x23A3, std::nullopt)}, false},
      {"other vendor", {usb("COM7", 0x0403, 0x23A3, SERIAL)}, false},
      {"other product", {usb("COM7", 0x067B, 0x2303, SERIAL)}, false},
      {"not a USB port", {not_usb}, false},
      {"other name", {usb("COM8", 0x067B, 0x23A3, SERIAL)}, false},
      {"the right one after others", {usb("COM8", 0x067B, 0x23A3, SERIAL), not_usb, usb("COM7", 0x067B, 0x23A3, SERIAL)}, true},
      {"nothing listed", {}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePortList ports(c.listed);
    // The configured name is in lower case and the listed one in upper case: names match
    // regardless of case. A found port keeps the listed spelling, while the error quotes the
    // configured one.
    auto r = find_mount_adapter(AdapterChoice{"com7", 9600, SERIAL}, ports);
    if (c.found) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->name, "COM7");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "com7 is not the configured mount adapter");
    }
  }
}

TEST(MountAdapter, OpensByTheConfiguredNameAndPassesListingAndOpenErrorsThrough) {
  MountSimulator sim;
  {
    // Listed under another spelling: the open uses the configured name.
    std::string upper = sim.port_name();
    // `toupper` is undefined for negative values, hence the cast to unsigned char first.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    FakePortList ports({sim.adapter_info(SERIAL, upper)});
    auto port = open_mount_adapter(AdapterChoice{sim.port_name(), 9600, SERIAL}, ports);
    ASSERT_TRUE(port) << error_chain_text(port.error());
    // Reading the new speed on the simulator's side shows that its own terminal was opened. The
    // upper-case path would not name it on a case-sensitive file system.
    termios t = sim.line_settings();
    EXPECT_EQ(cfgetospeed(&t), B9600);
  }
  {
    struct FailingList final : platform::SerialPortList {
      Result<std::vector<platform::SerialPortInfo>> list() const override { return fail("listing broke"); }
    } failing;
    auto port = open_mount_adapter(AdapterChoice{sim.port_name(), 9600, SERIAL}, failing);
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().message(), "listing broke");
  }
  {
    // The adapter is listed, so the choice succeeds and the error comes from opening a path that
    // doesn't exist.
    FakePortList ports({sim.adapter_info(SERIAL, "/dev/no-such-port")});
    auto port = open_mount_adapter(AdapterChoice{"/dev/no-such-port", 9600, SERIAL}, ports);
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().message(), "No such file or directory (os error 2)");
  }
  {
    FakePortList ports({sim.adapter_info(SERIAL)});
    // The adapter is found here too. The failure is about the speed, for which termios has no
    // constant.
    auto port = open_mount_adapter(AdapterChoice{sim.port_name(), 12345, SERIAL}, ports);
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().message(), "unsupported baud rate 12345");
  }
}

TEST(SystemSerialPorts, ListingWorksOnThisMachine) {
  // Whatever hardware there is, the listing itself must succeed and name device nodes.
  auto ports = platform::system_serial_ports().list();
  ASSERT_TRUE(ports) << error_chain_text(ports.error());
  // `rfind` with position 0 is a prefix test. An empty list passes, since a machine may have no
  // serial ports.
  for (auto& p : *ports) EXPECT_EQ(p.name.rfind("/dev/", 0), 0u) << p.name;
}

}  // namespace
}  // namespace tarvek::station::mount
