/*
 * Carries out one command exchange with the motor controller over a serial port and turns the
 * hexadecimal answers into numbers. A transaction checks the request against a table of digit
 * counts, clears old bytes, sends the frame, collects bytes up to CR and checks the answer against
 * the same table. A refusal by the controller is first parsed as a value of its own and then
 * becomes an ordinary failure carrying its text. The number decoders stand apart: callers apply
 * the one that fits the digit order of the data they received.
 */
#include "tarvek-station/src/mount/wire.hpp"

#include <optional>
#include <thread>

namespace tarvek::station::mount {
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that is_hex_digit has accepted; anything else gives a meaningless number.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// An empty string passes, which commands without data rely on; callers check the length
// themselves.
bool all_hex(std::string_view s) {
  for (char c : s)
    if (!is_hex_digit(c)) return false;
  return true;
}

struct Lengths {
  int request;
  int reply;
};

// Letter case matters: 'j' sends no digits and gets six back, while 'J' has none either way. A
// letter missing here cannot be sent, since transact looks it up first.
std::optional<Lengths> lengths_of(char c) {
  switch (c) {
    case 'D': case 'a': case 'b': case 'd': case 'e': case 'h': case 'i': case 'j': case 'm': case 's':
      return Lengths{0, 6};
    case 'f': return Lengths{0, 3};
    case 'g': return Lengths{0, 2};
    case 'q': return Lengths{6, 6};
    case 'F': case 'J': case 'K': case 'L': return Lengths{0, 0};
    case 'O': case 'P': return Lengths{1, 0};
    case 'G': case 'V': return Lengths{2, 0};
    case 'E': case 'H': case 'I': case 'M': case 'S': case 'T': case 'U': case 'W': return Lengths{6, 0};
    default: return std::nullopt;
  }
}

Error reply_malformed() { return Error("mount reply timed out or malformed"); }

}  // namespace

std::string_view rejection_meaning(int code) {
  switch (code) {
    case 0: return "unsupported command";
    case 1: return "invalid parameter count";
    case 2: return "motor not stopped";
    case 3: return "invalid hex parameter";
    case 4: return "not initialized or energized";
    case 5: return "driver sleeping";
    case 6: return "not tracking";
    case 7: return "PEC training running";
    case 8: return "no valid PEC data";
    default: return "unknown error";
  }
}

std::string Rejected::text() const {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out = "mount rejected ";
  out += command;
  out += std::to_string(axis);
  out += ": !";
  // The mask keeps the table index in range. Code 10 prints as "!A (unknown error)".
  out += digits[code & 0xF];
  out += " (";
  out += rejection_meaning(code);
  out += ")";
  return out;
}

std::string Rejected::debug_text() const {
  std::string out = "Rejected { axis: " + std::to_string(axis) + ", command: '";
  out += command;
  out += "', code: " + std::to_string(code) + " }";
  return out;
}

Result<int> mount_command_lengths(char command, Direction which) {
  auto l = lengths_of(command);
  if (!l) return fail(std::string("unsupported legacy command ") + command);
  return which == Direction::Request ? l->request : l->reply;
}

// Axis 1 with 'K' and no data gives ":K1" and CR. The axis must be a single digit, because it is
// added to '0'.
std::string mount_frame(int axis, char command, std::string_view data) {
  std::string frame = ":";
  frame += command;
  frame += static_cast<char>('0' + axis);
  frame += data;
  frame += '\r';
  return frame;
}

Result<std::string> read_mount_reply(platform::SerialPort& port, Instant deadline) {
  std::string collected;
  bool collecting = false;
  for (int reads = 0;; ++reads) {
    // The limits are tested before each read, and dropped noise counts towards MAX_REPLY_READS, so
    // a line that keeps sending without a reply cannot hold the loop. The deadline is not looked
    // at while read_byte is running.
    if (std::chrono::steady_clock::now() >= deadline || reads >= MAX_REPLY_READS ||
        collected.size() >= MAX_REPLY_BYTES)
      return fail(reply_malformed());
    TRY(std::uint8_t byte, port.read_byte());
    char c = static_cast<char>(byte);
    if (!collecting) {
      if (c != '!' && c != '=') continue;  // echo or line noise
      collecting = true;
      collected += c;
      continue;
    }
    if (c == '\r') return collected;
    collected += c;
  }
}

// The answer does not name its command, so the digit count is what ties the two together. For 'f',
// which expects three digits, "=101" is accepted and "=1011" is a mismatch; for 'K' a bare "="
// gives an empty string.
Result<MountReply> parse_mount_reply(int axis, char command, std::string_view bytes) {
  if (!bytes.empty() && bytes[0] == '!') {
    if (bytes.size() == 2 && is_hex_digit(bytes[1])) return MountReply(Rejected{axis, command, hex_value(bytes[1])});
    return fail("invalid error reply");
  }
  if (!bytes.empty() && bytes[0] == '=') {
    TRY(int want, mount_command_lengths(command, Direction::Reply));
    std::string_view body = bytes.substr(1);
    if (body.size() == static_cast<std::size_t>(want) && all_hex(body)) return MountReply(std::string(body));
  }
  return fail(std::string("reply body mismatch for ") + command + std::to_string(axis));
}

// "563412" is read as bytes 0x56, 0x34 and 0x12, shifted by 0, 8 and 16 bits, which gives
// 0x123456.
Result<std::uint32_t> decode_mount_u24(std::string_view reply) {
  if (reply.size() != 6 || !all_hex(reply)) return fail("invalid 24-bit reply: " + std::string(reply));
  std::uint32_t v = 0;
  for (int i = 0; i < 3; ++i) {
    std::uint32_t byte = static_cast<std::uint32_t>(hex_value(reply[2 * i]) * 16 + hex_value(reply[2 * i + 1]));
    v |= byte << (8 * i);
  }
  return v;
}

Result<std::uint32_t> decode_mount_hex(std::string_view reply) {
  if (reply.empty() || !all_hex(reply)) return fail("invalid hexadecimal number: " + std::string(reply));
  std::uint64_t v = 0;
  for (char c : reply) {
    v = v * 16 + static_cast<std::uint64_t>(hex_value(c));
    // Tested after each digit, so the 64-bit value cannot overflow however long the text is.
    // "100000000" fails at its ninth digit, while leading zeros do no harm.
    if (v > 0xFFFFFFFFu) return fail("hexadecimal number too large: " + std::string(reply));
  }
  return static_cast<std::uint32_t>(v);
}

SerialMountLine::SerialMountLine(std::unique_ptr<platform::SerialPort> port, SerialLineTiming timing)
    : port_(std::move(port)), timing_(timing) {}

Result<std::string> SerialMountLine::transact(int axis, char command, std::string_view data) {
  // Letter, data and axis are checked before the port is touched, so a bad request leaves the line
  // as it was.
  TRY(int want, mount_command_lengths(command, Direction::Request));
  if (data.size() != static_cast<std::size_t>(want) || !all_hex(data))
    return fail("invalid data " + std::string(data) + " for command " + command);
  if (axis != 1 && axis != 2) return fail("invalid axis " + std::to_string(axis));

  // What is left of an earlier, failed exchange must not be taken for this reply. A stop goes out
  // even when the buffers cannot be cleared.
  if (auto r = port_->discard_buffers(); !r && command != 'K' && command != 'L') return fail(std::move(r.error()));

  TRY_VOID(port_->write_all(mount_frame(axis, command, data)));
  TRY_VOID(port_->flush());

  // The clock starts after the flush, so time spent sending is not taken from the reply's share.
  const Instant deadline = now() + timing_.reply_deadline;
  TRY(std::string bytes, read_mount_reply(*port_, deadline));
  TRY(MountReply reply, parse_mount_reply(axis, command, bytes));
  if (auto* refused = std::get_if<Rejected>(&reply)) return fail(refused->text());
  return std::get<std::string>(std::move(reply));
}

void SerialMountLine::sleep(Duration d) { std::this_thread::sleep_for(d); }

Instant SerialMountLine::now() { return std::chrono::steady_clock::now(); }

}  // namespace tarvek::station::mount
