// The command gate both roles share: what it decides for each command under each role's rules,
// the "station.events" page and its limits, and a ledger that cannot be written.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/agent/command_gate.hpp"
#include "tarvek-station/src/station/journal/journal.hpp"
#include "tests/support/helpers.hpp"

namespace tarvek::agent {
namespace {

constexpr std::uint64_t RECORDED = 2005;
const std::string KNOWN = "0b7e2c1a-5d3f-4e6a-9b8c-1d2e3f4a5b6c";    // answered "done" before
const std::string RUNNING = "1c8f3d2b-6e4a-4f7b-8c9d-2e3f4a5b6c7d";  // begun, not answered yet

std::string uuid(int n) {
  char id[37];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
  return id;
}

link::Command command(std::string id, std::string op, std::string_view args = "null") {
  link::Command c;
  c.id = std::move(id);
  c.op = std::move(op);
  auto parsed = json::parse_generic(args);
  EXPECT_TRUE(parsed) << args;
  c.args = parsed ? *parsed : json::Json();
  c.client = "ops-7";
  return c;
}

// A journal of RECORDED "tick" events (detail: seq - 1), one answered command and one begun.
struct Gate : ::testing::Test {
  test::TempDir dir;
  std::optional<station::Journal> journal;
  link::Reply known_reply;

  void SetUp() override {
    auto j = station::open_journal(dir.path(), {});
    ASSERT_TRUE(j);
    journal.emplace(std::move(*j));
    for (std::uint64_t i = 0; i < RECORDED; ++i) station::record_event(*journal, std::nullopt, "tick", i);
    ASSERT_TRUE(station::begin_command(*journal, command(KNOWN, "mount.park")));
    known_reply.id = KNOWN;
    known_reply.status = link::Status::Done;
    known_reply.result = json::Json{{"parked", true}};
    ASSERT_TRUE(station::finish_command(*journal, known_reply));
    ASSERT_TRUE(station::begin_command(*journal, command(RUNNING, "mount.goto")));
  }
};

TEST_F(Gate, DecidesEachCommandUnderEachRolesRules) {
  struct Case {
    const char* name;
    std::string id, op;
    GateVerdict station, node;
    link::Status status;  // of the reply, for a verdict other than New
    std::string error;    // of the reply; empty: none
  };
  const std::string op_64(64, 'a');
  const std::string ID_ERR = "command id must be a lowercase UUID";
  const std::string OP_ERR = "invalid op";
  using V = GateVerdict;
  using S = link::Status;
  const Case cases[] = {
      {"uppercase id", "0B7E2C1A-5D3F-4E6A-9B8C-1D2E3F4A5B6C", "stack.list", V::Refused, V::Refused, S::Rejected,
       ID_ERR},
      {"uppercase hex digit", "0000000A-0000-4000-8000-000000000001", "mount.park", V::Refused, V::Refused, S::Rejected,
       ID_ERR},
      {"uppercase last digit", "00000000-0000-4000-8000-00000000000A", "stop", V::Refused, V::Refused, S::Rejected,
       ID_ERR},
      {"not a uuid", "not-a-uuid", "stack.list", V::Refused, V::Refused, S::Rejected, ID_ERR},
      {"empty id", "", "stack.list", V::Refused, V::Refused, S::Rejected, ID_ERR},
      {"id checked first", "0B7E2C1A-5D3F-4E6A-9B8C-1D2E3F4A5B6C", "Stack.List", V::Refused, V::Refused, S::Rejected,
       ID_ERR},
      {"known id, bad op", KNOWN, "Mount.park", V::Refused, V::Refused, S::Rejected, OP_ERR},
      {"uppercase op", uuid(1), "Stack.list", V::Refused, V::Refused, S::Rejected, OP_ERR},
      {"uppercase first", uuid(2), "Mount.park", V::Refused, V::Refused, S::Rejected, OP_ERR},
      {"digit", uuid(3), "stack.list2", V::Refused, V::Refused, S::Rejected, OP_ERR},
      {"digit alone", uuid(4), "mount2", V::Refused, V::Refused, S::Rejected, OP_ERR},
      {"blank", uuid(5), "stack list", V::Refused, V::Refused, S::Rejected, OP_ERR},
      {"hyphen", uuid(6), "stack-list", V::Refused, V::Refused, S::Rejected, OP_ERR},
      {"hyphen too", uuid(7), "mount-park", V::Refused, V::Refused, S::Rejected, OP_ERR},
      {"empty op", uuid(8), "", V::Refused, V::Refused, S::Rejected, OP_ERR},
      {"65 characters", uuid(9), op_64 + "a", V::Refused, V::Refused, S::Rejected, OP_ERR},
      {"65 z", uuid(10), std::string(65, 'z'), V::Refused, V::Refused, S::Rejected, OP_ERR},
      {"64 characters", uuid(11), op_64, V::New, V::New, S::Done, ""},
      {"dots and underscores", uuid(12), "station.state_x", V::New, V::New, S::Done, ""},
      {"known id", KNOWN, "mount.park", V::Known, V::Known, S::Done, ""},
      {"known id, other op", KNOWN, "stop", V::Known, V::Known, S::Done, ""},
      {"running id", RUNNING, "mount.goto", V::Known, V::Known, S::Running, ""},
      // The station answers the events at the gate, even for an id the ledger knows; the node
      // runs them as an op through the ledger.
      {"events", uuid(13), "station.events", V::Events, V::New, S::Done, ""},
      {"events, known id", KNOWN, "station.events", V::Events, V::Known, S::Done, ""},
  };
  for (const auto& rules : {STATION_GATE, NODE_GATE}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(rules.events_at_gate ? "station: " : "node: ") + c.name);
      const GateVerdict want = rules.events_at_gate ? c.station : c.node;
      const std::uint64_t seq = station::last_seq(*journal);
      const auto ledger_size = std::filesystem::file_size(dir.path() / "commands.jsonl");
      // The node's cases run on ids of their own: a New verdict registers the id.
      link::Command cmd = command(c.id, c.op);
      if (!rules.events_at_gate && want == V::New) cmd.id = uuid(100 + static_cast<int>(&c - cases));
      GateDecision d = gate_command(*journal, cmd, rules);
      ASSERT_EQ(d.verdict, want);
      EXPECT_EQ(station::last_seq(*journal), seq) << "the gate records no event";
      if (want == V::New) {
        // Registered: the same id again is running until the role stores its reply.
        auto again = station::begin_command(*journal, cmd);
        ASSERT_TRUE(again);
        ASSERT_TRUE(*again);
        EXPECT_EQ((*again)->status, S::Running);
        continue;
      }
      EXPECT_EQ(d.reply.id, cmd.id) << "the id as received";
      EXPECT_EQ(d.reply.status, c.status);
      if (c.error.empty()) {
        EXPECT_FALSE(d.reply.error) << *d.reply.error;
      } else {
        EXPECT_EQ(d.reply.error, c.error);
      }
      EXPECT_EQ(std::filesystem::file_size(dir.path() / "commands.jsonl"), ledger_size) << "the ledger is untouched";
      if (want == V::Refused) {
        EXPECT_TRUE(d.reply.result.is_null());
      }
      if (want == V::Known && c.status == S::Done) {
        EXPECT_EQ(d.reply, known_reply);
      }
      if (want == V::Events) {
        EXPECT_EQ(d.reply.result.at("events").size(), DEFAULT_EVENTS_LIMIT);
        EXPECT_EQ(d.reply.result.at("last"), RECORDED);
      }
    }
  }
}

TEST_F(Gate, PagesEventsWithinTheLimitsUnderEitherKey) {
  const struct {
    const char* args;
    std::size_t count;
    std::uint64_t first_seq;
  } cases[] = {
      {"null", 500, 1},
      {"{}", 500, 1},
      {"[1,2]", 500, 1},
      {"[10,1]", 500, 1},
      {R"({"limit":0})", 1, 1},
      {R"({"after":10,"limit":0})", 1, 11},
      {R"({"limit":1})", 1, 1},
      {R"({"limit":2000})", 2000, 1},
      {R"({"limit":5000})", 2000, 1},
      {R"({"limit":-1})", 500, 1},
      {R"({"limit":-3})", 500, 1},
      {R"({"limit":2.5})", 500, 1},
      {R"({"limit":"7"})", 500, 1},
      {R"({"limit":7.0})", 500, 1},
      {R"({"after":-4,"limit":"7"})", 500, 1},
      {R"({"after":2.0,"limit":3})", 3, 1},
      {R"({"after":10,"limit":7})", 7, 11},
      {R"({"after":2000,"limit":100})", 5, 2001},
      {R"({"after":-5,"limit":3})", 3, 1},
      {R"({"after":"10","limit":3})", 3, 1},
      {R"({"after":2005})", 0, 0},
      {R"({"after":99999})", 0, 0},
      {R"({"after":1000000})", 0, 0},
  };
  for (const auto& rules : {STATION_GATE, NODE_GATE}) {
    const std::string key(rules.events_last_key);
    for (const auto& c : cases) {
      SCOPED_TRACE(key + " " + c.args);
      auto result = events_result(*journal, command(uuid(1), "station.events", c.args), rules.events_last_key);
      ASSERT_TRUE(result) << error_chain_text(result.error());
      EXPECT_EQ(result->size(), 2u);
      EXPECT_EQ(result->at(key), RECORDED);
      const json::Json& events = result->at("events");
      ASSERT_TRUE(events.is_array());
      ASSERT_EQ(events.size(), c.count);
      for (std::size_t k = 0; k < events.size(); ++k) {
        EXPECT_EQ(events[k]["seq"], c.first_seq + k);
        EXPECT_EQ(events[k]["kind"], "tick");
        EXPECT_EQ(events[k]["detail"], c.first_seq + k - 1);
      }
    }
  }
  EXPECT_EQ(STATION_GATE.events_last_key, "last");
  EXPECT_EQ(NODE_GATE.events_last_key, "last_seq");
}

// Writes to files past this size fail with EFBIG (SIGXFSZ ignored) until the guard ends.
struct FileSizeLimit {
  rlimit before{};
  void (*handler)(int) = SIG_DFL;
  explicit FileSizeLimit(rlim_t bytes) {
    handler = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &before);
    rlimit low = before;
    low.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &low);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, handler);
  }
};

TEST_F(Gate, ALedgerThatCannotBeWrittenIsNotStarted) {
  const auto ledger_size = std::filesystem::file_size(dir.path() / "commands.jsonl");
  GateDecision d;
  {
    FileSizeLimit limit(ledger_size);
    d = gate_command(*journal, command(uuid(1), "mount.park"), STATION_GATE);
  }
  ASSERT_EQ(d.verdict, GateVerdict::NotStarted);
  EXPECT_EQ(d.reply.id, uuid(1));
  EXPECT_EQ(d.reply.status, link::Status::Failed);
  EXPECT_TRUE(d.reply.result.is_null());
  EXPECT_EQ(d.reply.error.value_or("").rfind("not started: ", 0), 0u) << d.reply.error.value_or("");
  // Not registered: once the ledger can be written the id is new.
  EXPECT_EQ(enter_ledger(*journal, command(uuid(1), "mount.park")).verdict, GateVerdict::New);
}

}  // namespace
}  // namespace tarvek::agent
