// The controller protocol without a serial line: frames, reply reading and parsing, numbers,
// axis status, and one exchange over a scripted port.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "tarvek-station/src/mount/gs.hpp"
#include "tarvek-station/src/mount/wire.hpp"
#include "tests/mount/fake_port.hpp"

namespace tarvek::station::mount {
namespace {

using namespace std::chrono_literals;
using test::FakeSerialPort;

// Far enough away that a test using it ends through another limit or through the port, not through
// the clock.
Instant far_deadline() { return std::chrono::steady_clock::now() + 10s; }

TEST(MountCommandLengths, EveryLetterOfTheTable) {
  struct Row {
    std::string letters;
    int request, reply;
  };
  // Counts are digits after the axis in a request and after `=` in a reply. `E` carries six and
  // gets none back, while `j` is the reverse.
  const std::vector<Row> table = {
      {"Dabdehijms", 0, 6}, {"f", 0, 3}, {"g", 0, 2}, {"q", 6, 6}, {"FJKL", 0, 0},
      {"OP", 1, 0},         {"GV", 2, 0}, {"EHIMSTUW", 6, 0},
  };
  for (auto& row : table) {
    for (char c : row.letters) {
      SCOPED_TRACE(std::string(1, c));
      auto req = mount_command_lengths(c, Direction::Request);
      auto rep = mount_command_lengths(c, Direction::Reply);
      ASSERT_TRUE(req && rep);
      EXPECT_EQ(*req, row.request);
      EXPECT_EQ(*rep, row.reply);
    }
  }
}

TEST(MountCommandLengths, UnknownLettersAreRefused) {
  // Letters are case-sensitive: `k`, `A` and `B` are refused although `K`, `a` and `b` are in the
  // table.
  for (char c : std::string("XkAcBz:1")) {
    auto r = mount_command_lengths(c, Direction::Request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("unsupported legacy command ") + c);
  }
}

TEST(MountFrame, Bytes) {
  EXPECT_EQ(mount_frame(2, 'K', ""), std::string(":K2\r"));
  // The order is colon, letter, axis, data, CR. With data 800000 the axis digit sits directly
  // before it, so the data starts at the fourth character.
  EXPECT_EQ(mount_frame(1, 'E', "800000"), std::string(":E1800000\r"));
}

TEST(Rejected, TextForEveryCode) {
  const char* meanings[] = {"unsupported command",  "invalid parameter count", "motor not stopped",
                            "invalid hex parameter", "not initialized or energized", "driver sleeping",
                            "not tracking",          "PEC training running",    "no valid PEC data"};
  // Codes 0 to 8 index the list of meanings, and 9 to 15 share one text. The code is shown as one
  // upper-case hex digit, so 12 appears as `C`.
  for (int code = 0; code < 16; ++code) {
    Rejected r{1, 'K', code};
    std::string meaning = code < 9 ? meanings[code] : "unknown error";
    std::string digit(1, "0123456789ABCDEF"[code]);
    EXPECT_EQ(r.text(), "mount rejected K1: !" + digit + " (" + meaning + ")");
  }
  // The debug form prints the code in decimal, unlike `text()`, which would show `!C`.
  EXPECT_EQ((Rejected{2, 'f', 12}).debug_text(), "Rejected { axis: 2, command: 'f', code: 12 }");
}

// An empty `error` marks a row as a success, because `data` can be empty in both kinds: a bare `=`
// is a valid answer to `K`.
struct ParseCase {
  int axis;
  char letter;
  std::string bytes;
  std::string data;   // when ok
  std::string error;  // when not ok: the text (a refusal's text included)
};

TEST(ParseMountReply, Table) {
  // A refusal has exactly one hex digit after `!`, in either case: `!f` is code 15 and prints as
  // F. With none, two or a non-hex character the reply itself is invalid.
  const std::vector<ParseCase> cases = {
      {1, 'j', "=000080", "000080", ""},
      {1, 'f', "=10a", "10a", ""},
      {2, 'K', "=", "", ""},
      {1, 'f', "=10", "", "reply body mismatch for f1"},
      {1, 'f', "=1000", "", "reply body mismatch for f1"},
      {2, 'j', "=00008G", "", "reply body mismatch for j2"},
      {1, 'K', "=0", "", "reply body mismatch for K1"},
      {1, 'f', "", "", "reply body mismatch for f1"},
      {1, 'f', "!2", "", "mount rejected f1: !2 (motor not stopped)"},
      {2, 'F', "!f", "", "mount rejected F2: !F (unknown error)"},
      {1, 'f', "!22", "", "invalid error reply"},
      {1, 'f', "!", "", "invalid error reply"},
      {1, 'f', "!x", "", "invalid error reply"},
      {1, 'X', "=", "", "unsupported legacy command X"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto r = parse_mount_reply(c.axis, c.letter, c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_TRUE(std::holds_alternative<std::string>(*r));
      EXPECT_EQ(std::get<std::string>(*r), c.data);
    } else if (r) {
      // A well-formed refusal is a successful parse that holds a Rejected. Only malformed replies
      // and unknown letters become errors.
      ASSERT_TRUE(std::holds_alternative<Rejected>(*r)) << "expected " << c.error;
      EXPECT_EQ(std::get<Rejected>(*r).text(), c.error);
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// At this level the code is still a number. `SerialMountLine::transact` later passes on only the
// text.
TEST(ParseMountReply, RejectedCarriesAxisLetterCode) {
  auto r = parse_mount_reply(2, 'K', "!4");
  ASSERT_TRUE(r && std::holds_alternative<Rejected>(*r));
  auto& rej = std::get<Rejected>(*r);
  EXPECT_EQ(rej.axis, 2);
  EXPECT_EQ(rej.command, 'K');
  EXPECT_EQ(rej.code, 4);
}

TEST(DecodeMountU24, Table) {
  struct Case {
    std::string reply;
    std::uint32_t value;
    std::int32_t position;
  };
  // Digit pairs are bytes, lowest first, so 123456 gives 0x12, 0x34 and 0x56, which is 0x563412.
  // Subtracting 0x800000 gives the signed position, and zero and the largest value mark the ends
  // of its range.
  for (auto& c : std::vector<Case>{{"000080", 0x800000, 0},
                                   {"FFFF7F", 0x7FFFFF, -1},
                                   {"123456", 0x563412, 0x563412 - 0x800000},
                                   {"ffffff", 0xFFFFFF, 0x7FFFFF},
                                   {"000000", 0, -0x800000}}) {
    auto v = decode_mount_u24(c.reply);
    ASSERT_TRUE(v) << c.reply;
    EXPECT_EQ(*v, c.value) << c.reply;
    EXPECT_EQ(position_from_u24(*v), c.position) << c.reply;
  }
  // `0x0080` has the right length and fails on the `x`, so length alone is not enough.
  for (std::string bad : {"00008", "0000800", "", "00008G", "0x0080"}) {
    auto v = decode_mount_u24(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().message(), "invalid 24-bit reply: " + bad);
  }
}

TEST(DecodeMountHex, MostSignificantDigitFirst) {
  // Unlike `decode_mount_u24`, no bytes are swapped: 030201 stays 0x030201, where the other would
  // give 0x010203.
  EXPECT_EQ(decode_mount_hex("030201").value(), 0x030201u);
  EXPECT_EQ(decode_mount_hex("1a").value(), 0x1Au);
  EXPECT_EQ(decode_mount_hex("FFFFFFFF").value(), 0xFFFFFFFFu);
  EXPECT_FALSE(decode_mount_hex(""));
  EXPECT_FALSE(decode_mount_hex("12 4"));
  // Eight digits fill 32 bits. A ninth would overflow, so it is refused instead of being cut off.
  EXPECT_FALSE(decode_mount_hex("100000000"));
}

TEST(ParseAxisStatus, Table) {
  struct Case {
    std::string digits;
    AxisStatus s;
  };
  // stopped, tracking, forward, fast, initialised, voltage_event
  const std::vector<Case> cases = {
      {"100", {true, false, true, false, false, false}},
      {"111", {false, true, true, false, true, false}},
      {"005", {true, false, true, false, true, true}},
      {"300", {true, false, false, false, false, false}},
      {"010", {false, false, true, false, false, false}},
      {"411", {false, false, true, true, true, false}},
      {"7fF", {false, true, false, true, true, true}},
  };
  for (auto& c : cases) {
    auto s = parse_axis_status(c.digits);
    ASSERT_TRUE(s) << c.digits;
    EXPECT_EQ(*s, c.s) << c.digits;
  }
  // The space in ` 10` makes up the three characters but is not a hex digit, so it isn't skipped
  // as padding.
  for (std::string bad : {"10", "1000", "", "1g0", " 10"}) {
    auto s = parse_axis_status(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().message(), "bad axis status");
  }
}

TEST(ReadMountReply, SkipsNoiseAndDropsTheCR) {
  FakeSerialPort port;
  // The CR inside the noise must not end the read, because nothing has been collected yet. Only
  // the CR after `=000080` does.
  port.feed("xy:j1\r=000080\rrest");
  auto r = read_mount_reply(port, far_deadline());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "=000080");
  // The four bytes of `rest` stay in the port. Reading past the CR would wait for bytes that
  // belong to no reply.
  EXPECT_EQ(port.incoming.size(), 4u);  // stops at the first CR of the reply
}

TEST(ReadMountReply, ErrorReplyStartsCollectionToo) {
  FakeSerialPort port;
  port.feed("\n!2\r");
  EXPECT_EQ(read_mount_reply(port, far_deadline()).value(), "!2");
}

TEST(ReadMountReply, Limits) {
  struct Case {
    const char* name;
    std::string bytes;
    int reads;  // reads made before the failure
  };
  // In the last row 200 noise bytes, the `=` and 55 digits make 256 reads. Only 56 bytes are
  // collected by then, so the limit of 64 isn't what ends it.
  const std::vector<Case> cases = {
      // 64 collected bytes: "=" and 63 digits, then the next read is refused.
      {"64 collected bytes", "=" + std::string(200, '0'), 64},
      // 256 reads of noise that never starts a reply.
      {"256 reads", std::string(300, 'x'), 256},
      // Noise counts as reads: 200 noise bytes, then collection, reads still end at 256.
      {"noise counts as reads", std::string(200, 'x') + "=" + std::string(100, '1'), 256},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSerialPort port;
    port.feed(c.bytes);
    auto r = read_mount_reply(port, far_deadline());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "mount reply timed out or malformed");
    EXPECT_EQ(port.reads, c.reads);
  }
}

TEST(ReadMountReply, DeadlineAndPortErrors) {
  {
    FakeSerialPort port;
    port.feed("=000080\r");
    // The deadline is checked before the first read, so even a complete reply that is already
    // waiting is left unread.
    auto r = read_mount_reply(port, std::chrono::steady_clock::now() - 1ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "mount reply timed out or malformed");
    EXPECT_EQ(port.reads, 0);
  }
  {
    FakeSerialPort port;  // silent: the port's own time-out text passes through
    auto r = read_mount_reply(port, far_deadline());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Operation timed out");
  }
  {
    FakeSerialPort port;
    // The error arrives in the middle of a reply. The two digits collected are dropped, and the
    // port's text is returned unchanged.
    port.feed("=00");
    port.read_error = "Input/output error (os error 5)";
    auto r = read_mount_reply(port, far_deadline());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Input/output error (os error 5)");
  }
}

// `port` watches the fake after the line has taken ownership of it. Members are initialised in
// declaration order, so `port` must stay above `line`: the other way round, `p.get()` would run
// after the move and give null.
struct LineFixture {
  FakeSerialPort* port;
  SerialMountLine line;
  LineFixture() : LineFixture(std::make_unique<FakeSerialPort>()) {}
  explicit LineFixture(std::unique_ptr<FakeSerialPort> p) : port(p.get()), line(std::move(p)) {}
};

TEST(SerialMountLine, OneExchange) {
  LineFixture f;
  // Queued replies answer requests, so this one isn't there yet when the line discards old input
  // before writing.
  f.port->replies.push_back("=000080\r");
  auto r = f.line.transact(2, 'j', "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "000080");
  EXPECT_EQ(f.port->written, ":j2\r");
  EXPECT_EQ(f.port->discards, 1);
  EXPECT_EQ(f.port->flushes, 1);
  EXPECT_TRUE(f.line.uses_system_clock());
}

TEST(SerialMountLine, BadRequestsAreRefusedBeforeAnythingIsSent) {
  struct Case {
    char letter;
    std::string data;
    std::string error;
  };
  // The data is checked for both length and hex digits: 80000 is one digit short, and 80000G has
  // the right length but a bad digit. An unknown letter fails earlier, since it has no length to
  // check against.
  const std::vector<Case> cases = {
      {'E', "80000", "invalid data 80000 for command E"},
      {'E', "80000G", "invalid data 80000G for command E"},
      {'j', "1", "invalid data 1 for command j"},
      {'X', "", "unsupported legacy command X"},
  };
  for (auto& c : cases) {
    LineFixture f;
    auto r = f.line.transact(1, c.letter, c.data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(f.port->written, "");
    // Even the discard is skipped, so a bad request leaves the port untouched.
    EXPECT_EQ(f.port->discards, 0);
  }
}

TEST(SerialMountLine, RequestDataIsSentAsGiven) {
  LineFixture f;
  f.port->replies.push_back("=\r");
  // Mixed case counts as valid hex and is not normalised on the way out.
  ASSERT_TRUE(f.line.transact(1, 'E', "80aB0f"));
  EXPECT_EQ(f.port->written, ":E180aB0f\r");
}

TEST(SerialMountLine, ARefusalBecomesItsText) {
  LineFixture f;
  f.port->replies.push_back("!2\r");
  auto r = f.line.transact(1, 'f', "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mount rejected f1: !2 (motor not stopped)");
}

TEST(SerialMountLine, DiscardFailureStopsAllButStops) {
  for (char letter : std::string("fjKL")) {
    SCOPED_TRACE(std::string(1, letter));
    LineFixture f;
    f.port->discard_error = "discard failed";
    // The queued reply fits the letter, so nothing but the discard can make the exchange fail.
    f.port->replies.push_back(letter == 'f' ? "=101\r" : letter == 'j' ? "=000080\r" : "=\r");
    auto r = f.line.transact(1, letter, "");
    // K and L are sent even when old input can't be cleared, so a broken discard can't keep a stop
    // from reaching the controller. Other letters give up, as a leftover could be taken for their
    // answer.
    if (letter == 'K' || letter == 'L') {
      EXPECT_TRUE(r);
      EXPECT_EQ(f.port->written, std::string(":") + letter + "1\r");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "discard failed");
      EXPECT_EQ(f.port->written, "");
    }
  }
}

TEST(SerialMountLine, WriteAndFlushFailuresAreReturned) {
  {
    LineFixture f;
    f.port->write_error = "write failed";
    auto r = f.line.transact(1, 'K', "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "write failed");
  }
  {
    LineFixture f;
    f.port->flush_error = "flush failed";
    // A good reply is ready, so the failure can only come from the flush. The count of zero reads
    // below shows that the exchange ended there.
    f.port->replies.push_back("=\r");
    auto r = f.line.transact(1, 'K', "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "flush failed");
    EXPECT_EQ(f.port->reads, 0);
  }
}

TEST(SerialMountLine, LeftoversOfAFailedExchangeAreDiscarded) {
  LineFixture f;
  // The first reply is too short and carries a stray second reply behind it.
  f.port->replies.push_back("=10\r=999\r");
  // Reading the first reply stops at its CR and leaves `=999` behind, which has the right length
  // for `f`. Without the discard before the second request it would be returned in place of 101.
  f.port->replies.push_back("=101\r");
  auto first = f.line.transact(1, 'f', "");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "reply body mismatch for f1");
  auto second = f.line.transact(1, 'f', "");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, "101");
}

TEST(SerialMountLine, DeadlineIsAParameter) {
  auto port = std::make_unique<FakeSerialPort>();
  // The pointer is taken before the move, which hands the port to the line, and stays valid as
  // long as `line` exists.
  auto* raw = port.get();
  // With a deadline of zero, time is up before the first read, so the waiting reply is not looked
  // at.
  SerialMountLine line(std::move(port), SerialLineTiming{std::chrono::nanoseconds(0)});
  raw->replies.push_back("=101\r");
  auto r = line.transact(1, 'f', "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mount reply timed out or malformed");
  EXPECT_EQ(SerialLineTiming{}.reply_deadline, std::chrono::seconds(2));
}

}  // namespace
}  // namespace tarvek::station::mount
