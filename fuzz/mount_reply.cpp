// Fuzzes reading and parsing of the motor controller's replies.
// Input: the command letter, one choosing the axis, then the bytes on the line.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <variant>

#include "tarvek-station/src/mount/gs.hpp"
#include "tarvek-station/src/mount/wire.hpp"

namespace {

using namespace tarvek;
using namespace tarvek::station::mount;

// Plays back a fixed queue of bytes. Once it is empty, each read fails with the timeout error, so
// end of input looks like a silent line. Writes are dropped, and discard_buffers keeps the queue,
// so the reader still sees the whole input.
class BytesPort final : public platform::SerialPort {
 public:
  BytesPort(const std::uint8_t* p, std::size_t n) : bytes_(p, p + n) {}
  Result<std::uint8_t> read_byte() override {
    if (bytes_.empty()) return fail(std::string(platform::SERIAL_TIMED_OUT));
    std::uint8_t b = bytes_.front();
    bytes_.pop_front();
    return b;
  }
  Result<void> write_all(std::string_view) override { return {}; }
  Result<void> flush() override { return {}; }
  Result<void> discard_buffers() override { return {}; }

 private:
  std::deque<std::uint8_t> bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  char letter = static_cast<char>(data[0]);
  // The low bit picks the axis: 0x07 gives 1 + 1 = 2, and 0x10 gives 1.
  int axis = 1 + (data[1] & 1);
  BytesPort port(data + 2, size - 2);
  // With the deadline an hour off, an input that runs short ends through the port's timeout error,
  // not the clock.
  auto raw = read_mount_reply(port, std::chrono::steady_clock::now() + std::chrono::hours(1));
  if (raw) {
    if (raw->empty() || raw->size() > MAX_REPLY_BYTES || ((*raw)[0] != '=' && (*raw)[0] != '!')) __builtin_trap();
    auto parsed = parse_mount_reply(axis, letter, *raw);
    if (parsed) {
      if (auto* body = std::get_if<std::string>(&*parsed)) {
        auto want = mount_command_lengths(letter, Direction::Reply);
        // An accepted body must have the length listed for its letter, and the decoders below must
        // then take it.
        if (!want || body->size() != static_cast<std::size_t>(*want)) __builtin_trap();
        if (*want == 6 && !decode_mount_u24(*body)) __builtin_trap();
        if (letter == 'f' && !parse_axis_status(*body)) __builtin_trap();
        if (*want > 0 && !decode_mount_hex(*body)) __builtin_trap();
      } else {
        auto& r = std::get<Rejected>(*parsed);
        if (r.code < 0 || r.code > 15 || r.text().empty()) __builtin_trap();
      }
    }
  }
  // The decoders also get the bytes unframed, at lengths parse_mount_reply might refuse. Failure
  // is a fine result here, so the return values are ignored.
  std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
  (void)decode_mount_u24(rest);
  (void)decode_mount_hex(rest);
  (void)parse_axis_status(rest);
  return 0;
}
