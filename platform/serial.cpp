#include "platform/serial.hpp"

#include <atomic>

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/fs.hpp"
#include "platform/test_serial_ports.hpp"

namespace tarvek::platform {
namespace {

using Clock = std::chrono::steady_clock;

Error timed_out() { return Error(std::string(SERIAL_TIMED_OUT)); }

// Milliseconds left until the deadline, for poll(); 0 once it has passed.
int poll_wait_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  if (left > 1'000'000'000) return 1'000'000'000;
  return static_cast<int>(left);
}

std::optional<speed_t> speed_constant(std::uint32_t baud) {
  switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    default: return std::nullopt;
  }
}

class TermiosPort final : public SerialPort {
 public:
  TermiosPort(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}
  ~TermiosPort() override { ::close(fd_); }
  TermiosPort(const TermiosPort&) = delete;
  TermiosPort& operator=(const TermiosPort&) = delete;

  Result<std::uint8_t> read_byte() override {
    const auto deadline = Clock::now() + timeout_;
    for (;;) {
      unsigned char b = 0;
      ssize_t n = ::read(fd_, &b, 1);
      if (n == 1) return static_cast<std::uint8_t>(b);
      if (n == 0) return fail("serial port closed");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(os_error(errno));
      int wait = poll_wait_ms(deadline);
      if (wait == 0) return fail(timed_out());
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, wait);
      if (r < 0 && errno != EINTR) return fail(os_error(errno));
      if (r == 0) return fail(timed_out());
      // POLLHUP or POLLERR: the next read reports what happened.
    }
  }

  Result<void> write_all(std::string_view bytes) override {
    const auto deadline = Clock::now() + timeout_;
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(os_error(errno));
      int wait = poll_wait_ms(deadline);
      if (wait == 0) return fail(timed_out());
      pollfd p{fd_, POLLOUT, 0};
      int r = ::poll(&p, 1, wait);
      if (r < 0 && errno != EINTR) return fail(os_error(errno));
      if (r == 0) return fail(timed_out());
    }
    return {};
  }

  Result<void> flush() override {
    while (::tcdrain(fd_) != 0) {
      if (errno != EINTR) return fail(os_error(errno));
    }
    return {};
  }

  Result<void> discard_buffers() override {
    if (::tcflush(fd_, TCIOFLUSH) != 0) return fail(os_error(errno));
    return {};
  }

 private:
  int fd_;
  std::chrono::milliseconds timeout_;
};

// udev objects are reference counted; these hold one reference each.
struct UdevRef {
  udev* p = nullptr;
  ~UdevRef() { if (p) udev_unref(p); }
};
struct EnumerateRef {
  udev_enumerate* p = nullptr;
  ~EnumerateRef() { if (p) udev_enumerate_unref(p); }
};
struct DeviceRef {
  udev_device* p = nullptr;
  ~DeviceRef() { if (p) udev_device_unref(p); }
};

std::optional<std::uint16_t> hex_id(const char* text) {
  if (!text) return std::nullopt;
  std::string_view s(text);
  std::uint16_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

class UdevPortList final : public SerialPortList {
 public:
  Result<std::vector<SerialPortInfo>> list() const override {
    UdevRef u{udev_new()};
    if (!u.p) return fail("list serial ports: udev is not available");
    EnumerateRef e{udev_enumerate_new(u.p)};
    if (!e.p) return fail("list serial ports: udev enumeration failed");
    if (int r = udev_enumerate_add_match_subsystem(e.p, "tty"); r < 0) return fail(os_error(-r).context("list serial ports"));
    if (int r = udev_enumerate_scan_devices(e.p); r < 0) return fail(os_error(-r).context("list serial ports"));

    std::vector<SerialPortInfo> ports;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.p)) {
      DeviceRef dev{udev_device_new_from_syspath(u.p, udev_list_entry_get_name(entry))};
      if (!dev.p) continue;
      const char* node = udev_device_get_devnode(dev.p);
      // Virtual terminals and pseudo-terminals have no parent device; they are not serial ports.
      if (!node || !udev_device_get_parent(dev.p)) continue;
      SerialPortInfo info;
      info.name = node;
      // The parent is owned by dev and must not be unreferenced.
      if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev.p, "usb", "usb_device")) {
        auto vendor = hex_id(udev_device_get_sysattr_value(usb, "idVendor"));
        auto product = hex_id(udev_device_get_sysattr_value(usb, "idProduct"));
        if (vendor && product) {
          info.usb = true;
          info.vendor_id = *vendor;
          info.product_id = *product;
          if (const char* serial = udev_device_get_sysattr_value(usb, "serial")) info.serial_number = serial;
        }
      }
      ports.push_back(std::move(info));
    }
    return ports;
  }
};

// A listing the testing executable put in the machine's place; it lives until the process ends.
std::atomic<const SerialPortList*> test_listing{nullptr};

}  // namespace

const SerialPortList& system_serial_ports() {
  if (const SerialPortList* t = test_listing.load()) return *t;
  static const UdevPortList list;
  return list;
}

void use_test_serial_ports(std::unique_ptr<SerialPortList> list) { test_listing.store(list.release()); }

Result<std::unique_ptr<SerialPort>> open_serial_port(const std::string& name, const SerialSettings& settings) {
  auto speed = speed_constant(settings.baud);
  if (!speed) return fail("unsupported baud rate " + std::to_string(settings.baud));
  // Non-blocking, so that a port waiting for carrier does not hang the open; reads wait in poll().
  int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  auto close_with = [fd](int err) {
    ::close(fd);
    return fail(os_error(err));
  };
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return close_with(errno);
  // Raw bytes both ways: no echo, no canonical lines, no CR/NL translation, no signal characters.
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                       IXANY | INPCK | IUCLC | IMAXBEL);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  // 8N1 without hardware flow control; HUPCL is left as the port has it, so the modem lines
  // are not changed by this code.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  // With O_NONBLOCK, VMIN 1 makes a read without data fail with EAGAIN, so that a read of 0 bytes
  // means the device went away; the waiting is done in poll().
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::cfsetispeed(&t, *speed) != 0 || ::cfsetospeed(&t, *speed) != 0) return close_with(errno);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return close_with(errno);
  return std::unique_ptr<SerialPort>(new TermiosPort(fd, settings.read_timeout));
}

}  // namespace tarvek::platform
