/*
 * Runs a controller model behind the master side of a pseudo-terminal. One thread reads bytes,
 * cuts them into frames, gets each reply from a script or from the model, and writes it back,
 * while test threads read and change the same state through the public methods. mu_ guards the
 * controller, the scripts and the logs; it is not recursive, so a method that holds it must not
 * call another one that locks.
 */
#include "tests/support/mount/mount_simulator.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace tarvek::test {
// The thread starts last because it uses master_ at once. port_name_ is set before that and does
// not change again, so it can be read without the lock. The master is non-blocking so that a full
// terminal buffer cannot hold up a write, and with it the shutdown.
MountSimulator::MountSimulator() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
    throw std::runtime_error("cannot create a pseudo-terminal");
  char name[128];
  if (::ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("ptsname failed");
  port_name_ = name;
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) throw std::runtime_error("cannot open the pseudo-terminal's slave side");
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  // The terminal keeps its default (cooked, echoing) settings: the port code must make it raw.
  thread_ = std::thread([this] { run(); });
}

// The thread sees stop_ after at most one poll timeout or pause. It must be joined before the
// descriptors close, since it still reads and writes master_ until then.
MountSimulator::~MountSimulator() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

MotorController::Axis& MountSimulator::axis_now(int axis) {
  auto& a = controller_.axis(axis);
  controller_.advance(a, Clock::now());
  return a;
}

void MountSimulator::set_position(int axis, std::int32_t counts) {
  std::lock_guard lock(mu_);
  // The axis is brought up to now before the position is overwritten. Otherwise the next update
  // would add the time before this call: an axis at 1000 counts per second, last updated 2 s ago
  // and set to 0, would read 2000.
  axis_now(axis).position = counts;
}

std::int32_t MountSimulator::position(int axis) {
  std::lock_guard lock(mu_);
  return static_cast<std::int32_t>(std::llround(axis_now(axis).position));
}

void MountSimulator::set_initialised(int axis, bool on) {
  std::lock_guard lock(mu_);
  controller_.axis(axis).initialised = on;
}

void MountSimulator::set_voltage_event(int axis, bool on) {
  std::lock_guard lock(mu_);
  controller_.axis(axis).voltage_event = on;
}

void MountSimulator::set_counts_per_revolution(int axis, std::uint32_t counts) {
  std::lock_guard lock(mu_);
  controller_.axis(axis).counts_per_revolution = counts;
}

void MountSimulator::set_timer_frequency(int axis, std::uint32_t hz) {
  std::lock_guard lock(mu_);
  controller_.axis(axis).timer_frequency = hz;
}

void MountSimulator::set_version_digits(std::string digits) {
  std::lock_guard lock(mu_);
  controller_.version = std::move(digits);
}

void MountSimulator::start_motion(int axis, double counts_per_second, bool tracking, bool fast) {
  std::lock_guard lock(mu_);
  // Time up to now is charged at the old rate before the new one is set.
  auto& a = axis_now(axis);
  a.running = true;
  a.rate = counts_per_second;
  a.tracking = tracking;
  a.fast = fast;
  // A stop still pending from an earlier "K" would otherwise end the new motion.
  a.stop_at.reset();
}

bool MountSimulator::moving(int axis) {
  std::lock_guard lock(mu_);
  return axis_now(axis).running;
}

void MountSimulator::set_stop_delay(ms delay) {
  std::lock_guard lock(mu_);
  // Applies to both axes, for later "K" commands; a stop under way keeps the time it was given.
  for (auto& a : controller_.axes) a.stop_delay = delay;
}

void MountSimulator::never_stops(int axis) {
  std::lock_guard lock(mu_);
  controller_.axis(axis).never_stops = true;
}

void MountSimulator::script(char letter, int axis, Script s) {
  std::lock_guard lock(mu_);
  // Replaces any earlier script for the pair, along with its remaining count.
  scripts_[{letter, axis}] = std::move(s);
}

// Builds an error reply from the low four bits of the code, so 2 gives "!2". script() takes the
// lock, so it must not be held here.
void MountSimulator::reject(char letter, int axis, int code, int times) {
  static constexpr char digits[] = "0123456789ABCDEF";
  Script s;
  s.reply = std::string("!") + digits[code & 0xF];
  s.times = times;
  script(letter, axis, std::move(s));
}

std::string MountSimulator::received() {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<std::string> MountSimulator::frames() {
  std::lock_guard lock(mu_);
  return frames_;
}

int MountSimulator::count(const std::string& frame) {
  std::lock_guard lock(mu_);
  int n = 0;
  for (auto& f : frames_) n += f == frame;
  return n;
}

void MountSimulator::clear_log() {
  std::lock_guard lock(mu_);
  received_.clear();
  frames_.clear();
}

termios MountSimulator::line_settings() const {
  termios t{};
  ::tcgetattr(slave_, &t);
  return t;
}

platform::SerialPortInfo MountSimulator::adapter_info(const std::string& serial, std::string name) const {
  platform::SerialPortInfo info;
  info.name = name.empty() ? port_name_ : std::move(name);
  info.usb = true;
  info.vendor_id = 0x067B;
  info.product_id = 0x23A3;
  info.serial_number = serial;
  return info;
}

// The frame state outlives each read, so a frame may arrive in pieces. A ':' inside a frame drops
// what came before it: ":K:K1" and CR yield only "K1". Bytes outside a frame are logged but
// otherwise ignored.
void MountSimulator::run() {
  std::string frame;
  bool in_frame = false;
  while (!stop_) {
    pollfd p{master_, POLLIN, 0};
    // The 10 ms limit lets the loop check stop_ when no data comes.
    int r = ::poll(&p, 1, 10);
    if (r <= 0) continue;
    char buf[256];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) {
      // EIO while no slave is open (cannot happen while slave_ is held) or EAGAIN.
      std::this_thread::sleep_for(ms(5));
      continue;
    }
    {
      // The lock covers only the log entry, because handle_frame() takes it again for each frame.
      std::lock_guard lock(mu_);
      received_.append(buf, static_cast<std::size_t>(n));
    }
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c == ':') {
        in_frame = true;
        frame.clear();
      } else if (in_frame && c == '\r') {
        in_frame = false;
        handle_frame(frame);
      } else if (in_frame) {
        frame += c;
      }
    }
  }
}

void MountSimulator::handle_frame(const std::string& frame) {
  // Without both a letter and an axis there is no reply and no entry in frames_.
  if (frame.size() < 2) return;
  char letter = frame[0];
  int axis = frame[1] - '0';
  std::string data = frame.substr(2);
  std::string out;
  ms gap{0};
  {
    std::lock_guard lock(mu_);
    frames_.push_back(frame);
    std::optional<Script> s;
    // A script with times 0 is used up: it stays in the map but the normal reply returns. A
    // negative count is never lowered, so it lasts.
    if (auto it = scripts_.find({letter, axis}); it != scripts_.end() && it->second.times != 0) {
      s = it->second;
      if (it->second.times > 0) --it->second.times;
    }
    // The frame is logged and uses up one exchange, but the controller never sees it: a silenced
    // "K" does not stop the axis.
    if (s && s->silent) return;
    // A scripted reply also bypasses the controller, whereas a script that changes only noise, CR
    // or gap still carries out the command.
    std::string reply = s && s->reply ? *s->reply : controller_.answer(letter, axis, data, Clock::now());
    if (s) {
      out = s->noise;
      gap = s->byte_gap;
    }
    out += reply;
    if (!s || s->cr) out += '\r';
  }
  // Sent after the lock is released, so a slow reply does not block the test's calls. With a 20 ms
  // gap, the 8 bytes of "=000080" and CR take at least 160 ms.
  send(out, gap);
}

void MountSimulator::send(const std::string& bytes, ms gap) {
  // Continues after partial writes and waits while the terminal is full; another error or stop_
  // abandons the rest.
  auto write_some = [this](const char* p, std::size_t n) {
    while (n > 0 && !stop_) {
      ssize_t w = ::write(master_, p, n);
      if (w > 0) {
        p += w;
        n -= static_cast<std::size_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        return;
      } else {
        std::this_thread::sleep_for(ms(1));
      }
    }
  };
  if (gap.count() == 0) {
    write_some(bytes.data(), bytes.size());
    return;
  }
  for (char c : bytes) {
    if (stop_) return;
    std::this_thread::sleep_for(gap);
    write_some(&c, 1);
  }
}

}  // namespace tarvek::test
