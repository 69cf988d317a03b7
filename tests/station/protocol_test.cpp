// The two child protocols: what each line from a child is taken for, the hello, the lines the
// agent writes, and the command lines.
#include <gtest/gtest.h>

#include "src/station/link_status.hpp"
#include "src/station/protocol.hpp"
#include "tests/station/station_fixture.hpp"

namespace tarvek::station::test {
namespace {

using CK = CaptureMessageKind;
using FK = FilesMessage::Kind;

// The rules are tried in the order reply, event, state, restart, files program, switch. For the
// first three the member's presence is enough, even with a null value. The others look at the
// value: `restart_service` must be the boolean true, `files_program` a string, and `switch` an
// object with a string `program`. A value that does not fit lets the later rules try, so a false
// restart beside a files program gives FilesProgram.
TEST(CaptureProtocol, RecognisesEachMessageByItsFirstMatchingRule) {
  const struct {
    const char* line;
    CK kind;
  } cases[] = {
      {R"({"reply":{"reply":{"id":"x","status":"done"},"client":"c"}})", CK::Reply},
      {R"({"state":{"idle_seconds":1},"reply":{}})", CK::Reply},  // a reply wins over a state
      {R"({"reply":null})", CK::Reply},                           // the member alone decides
      {R"({"event":{"kind":"k"},"state":{}})", CK::Event},
      {R"({"state":null})", CK::State},
      {R"({"state":{},"restart_service":true})", CK::State},
      {R"({"restart_service":true})", CK::RestartRequest},
      {R"({"restart_service":false})", CK::Ignored},
      {R"({"restart_service":"true"})", CK::Ignored},
      {R"({"restart_service":1})", CK::Ignored},
      {R"({"files_program":"/opt/files"})", CK::FilesProgram},
      {R"({"files_program":5})", CK::Ignored},
      {R"({"restart_service":false,"files_program":"/opt/files"})", CK::FilesProgram},
      {R"({"switch":{"program":"/opt/capture-2"}})", CK::Switch},
      {R"({"switch":{"program":7}})", CK::Ignored},
      {R"({"switch":"/opt/capture-2"})", CK::Ignored},
      {R"({"switch":{}})", CK::Ignored},
      {R"({"hello":{"journal":"agent"}})", CK::Ignored},  // a hello after the first value
      {R"({})", CK::Ignored},
      {R"([{"reply":{}}])", CK::Ignored},
      {R"("reply")", CK::Ignored},
      {R"(42)", CK::Ignored},
      {R"(null)", CK::Ignored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(recognise_capture_message(J(c.line)), c.kind);
  }
}

// An event wins over uploads, and uploads over `again_in`. The number must be written as an
// integer: 90.0 and 1e2 are whole in value, but the JSON parser reads them as floating point, so
// they are ignored. The largest accepted case, 18446744073709551615, is the top of an unsigned
// 64-bit integer and must arrive without rounding.
TEST(FilesProtocol, RecognisesEventsUploadsAndWholeNonNegativeAgainIn) {
  const struct {
    const char* line;
    FilesMessage expected;
  } cases[] = {
      {R"({"event":{"kind":"uploaded"}})", {FK::Event}},
      {R"({"uploads":{"done":3},"event":{}})", {FK::Event}},
      {R"({"uploads":null})", {FK::Uploads}},
      {R"({"again_in":90,"uploads":[]})", {FK::Uploads}},
      {R"({"again_in":90})", {FK::AgainIn, 90}},
      {R"({"again_in":0})", {FK::AgainIn, 0}},
      {R"({"again_in":18446744073709551615})", {FK::AgainIn, 18446744073709551615u}},
      {R"({"again_in":90.5})", {}},
      {R"({"again_in":90.0})", {}},
      {R"({"again_in":1e2})", {}},
      {R"({"again_in":-1})", {}},
      {R"({"again_in":"90"})", {}},
      {R"({"busy":null})", {}},
      {R"([{"event":{}}])", {}},
      {R"(7)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(recognise_files_message(J(c.line)), c.expected);
  }
}

// Each member is read on its own: an `id` that is not a string is dropped, and a `kind` that is
// not a string gives way to the child's default. `detail` may be any JSON and is null when absent.
// Even an event that is plain text still yields one of the default kind, though its text is not
// kept.
TEST(ChildProtocols, EventMembersFallBackToEachChildsDefaultKind) {
  const struct {
    const char* event;
    std::string_view default_kind;
    ChildEvent expected;
  } cases[] = {
      {R"({"detail":{"n":1}})", CAPTURE_NOTE, {std::nullopt, "capture_note", J(R"({"n":1})")}},
      {R"({"detail":{"n":1}})", FILES_NOTE, {std::nullopt, "files_note", J(R"({"n":1})")}},
      {R"({"id":"c-1","kind":"frame_saved","detail":[1,2]})", CAPTURE_NOTE, {"c-1", "frame_saved", J("[1,2]")}},
      {R"({"id":5,"kind":7})", FILES_NOTE, {std::nullopt, "files_note", nullptr}},
      {R"({"kind":"k","detail":null})", CAPTURE_NOTE, {std::nullopt, "k", nullptr}},
      {R"("just text")", CAPTURE_NOTE, {std::nullopt, "capture_note", nullptr}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    EXPECT_EQ(read_child_event(J(c.event), c.default_kind), c.expected);
  }
}

// The files program is handed over only together with the journal, and only for a `files` that is
// the boolean true. `consumed` says that the first value was a hello, even an unusable one such as
// {"hello":5}. A state line or an array leaves it false.
TEST(CaptureProtocol, HelloHandsOverTheJournalAndOnlyThenTheFilesProgram) {
  const struct {
    std::optional<const char*> first;
    Hello expected;  // keeps_journal, runs_files_program, consumed
  } cases[] = {
      {std::nullopt, {false, false, false}},
      {R"({"hello":{"journal":"agent","files":true}})", {true, true, true}},
      {R"({"hello":{"journal":"agent"}})", {true, false, true}},
      {R"({"hello":{"journal":"agent","files":"true"}})", {true, false, true}},
      {R"({"hello":{"files":true}})", {false, false, true}},
      {R"({"hello":{"journal":"self","files":true}})", {false, false, true}},
      {R"({"hello":5})", {false, false, true}},
      {R"({"state":{"idle_seconds":3}})", {false, false, false}},
      {R"([{"hello":{"journal":"agent"}}])", {false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first.value_or("(nothing)"));
    std::optional<json::Json> first;
    if (c.first) first = J(*c.first);
    EXPECT_EQ(read_hello(first), c.expected);
  }
}

// A child's standard input in memory; writes fail from the given count on.
struct MemoryInput : ChildInput {
  std::string bytes;
  int writes = 0;
  // Counted from 1, so a value of 2 lets the first write through and fails the second. The default
  // is far above what these tests write.
  int fail_from = 1'000'000;
  bool open = true;
  bool is_open() const override { return open; }
  bool write(std::string_view b) override {
    // A failed attempt is counted but adds no bytes, so `writes` shows whether a write was tried
    // at all.
    if (++writes >= fail_from) return false;
    bytes.append(b);
    return true;
  }
  void close() override { open = false; }
};

TEST(CaptureProtocol, MessagesAreCompactSortedLinesEndedByLf) {
  LinkStatus link;
  MemoryInput in;
  link::Command cmd = command("0d5b6e1a-8f0c-4d2e-9c47-3a1b2c3d4e5f", "mount.park", "ops-7", J(R"({"z":1,"a":2})"));
  EXPECT_TRUE(send_message(in, link_message(link.copy())));
  EXPECT_TRUE(send_message(in, event_message("worker_orphan_ended", J(R"({"pid":4})"))));
  EXPECT_TRUE(send_message(in, command_message(cmd)));
  EXPECT_TRUE(send_message(in, command_message(command("0d5b6e1a-8f0c-4d2e-9c47-3a1b2c3d4e60", "stop"))));
  EXPECT_TRUE(send_message(in, busy_message(std::nullopt)));
  EXPECT_TRUE(send_message(in, busy_message("flat frames")));
  EXPECT_EQ(in.bytes,
            "{\"link\":{\"up\":false}}\n"
            "{\"event\":{\"detail\":{\"pid\":4},\"kind\":\"worker_orphan_ended\"}}\n"
            "{\"command\":{\"args\":{\"a\":2,\"z\":1},\"client\":\"ops-7\",\"id\":\"0d5b6e1a-8f0c-4d2e-9c47-"
            "3a1b2c3d4e5f\",\"op\":\"mount.park\"}}\n"
            "{\"command\":{\"args\":null,\"id\":\"0d5b6e1a-8f0c-4d2e-9c47-3a1b2c3d4e60\",\"op\":\"stop\"}}\n"
            "{\"busy\":null}\n"
            "{\"busy\":\"flat frames\"}\n");
}

// The second write fails and send_message closes the input. The third call finds it closed and
// returns false without writing, so the count stays at 2 and the bytes hold just the first line.
TEST(CaptureProtocol, AFailedWriteClosesTheInputForGood) {
  MemoryInput in;
  in.fail_from = 2;
  EXPECT_TRUE(send_message(in, link_message(J(R"({"up":false})"))));
  EXPECT_FALSE(send_message(in, busy_message("x")));
  EXPECT_FALSE(in.open);
  EXPECT_FALSE(send_message(in, busy_message("y")));
  EXPECT_EQ(in.writes, 2);  // nothing is tried once it is closed
  EXPECT_EQ(in.bytes, "{\"link\":{\"up\":false}}\n");

  MemoryInput closed;
  closed.open = false;
  EXPECT_FALSE(send_message(closed, busy_message("x")));
  EXPECT_EQ(closed.writes, 0);
}

TEST(ChildProtocols, CommandLines) {
  EXPECT_EQ(capture_arguments("/srv/station.json", "/opt/tarvek/tarvek-agent"),
            (std::vector<std::string>{"worker", "--config", "/srv/station.json", "--agent", "/opt/tarvek/tarvek-agent",
                                      "--journal", "agent", "--files", "agent"}));
  // That is "worker" plus four options with a value each. Dropping the empty path would make
  // "--journal" the value of "--agent".
  EXPECT_EQ(capture_arguments("/srv/station.json", "").size(), 9u);  // an unknown agent path stays an entry
  EXPECT_EQ(files_arguments("/srv/station.json"), (std::vector<std::string>{"files", "--config", "/srv/station.json"}));

  // A relative path is made absolute, so the text does not depend on the folder a child runs in.
  const std::string relative = config_text("conf/station.json");
  EXPECT_TRUE(std::filesystem::path(relative).is_absolute()) << relative;
  EXPECT_TRUE(relative.ends_with("/conf/station.json")) << relative;
  // The byte 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(config_text(std::string("/srv/st\xff.json")), "/srv/st\xEF\xBF\xBD.json");
}

}  // namespace
}  // namespace tarvek::station::test
