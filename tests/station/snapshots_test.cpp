// The "station.events" answer, the agent's status and the state document of a sleeping station.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <limits>

#include "src/station/program_choice.hpp"
#include "src/agent/reply_size.hpp"
#include "tarvek-link/src/wire/mqtt.hpp"
#include "src/station/snapshots.hpp"
#include "src/station/snapshots_internal.hpp"
#include "tests/station/station_fixture.hpp"

namespace tarvek::station::test {
namespace {

using agent::Outbound;

// Fills a real journal with numbered events and checks what the station reports about itself from
// it. An events query is answered straight into the outbound queue, so the fixture calls the
// answer function and then drains the queue for the one reply. The journal is opened here with an
// empty forwarder, which keeps the recorded events out of that queue. The later tests build the
// agent status from the running process, and the asleep document from the last received state, the
// journal and a set of inputs that each test changes before it takes a snapshot.
struct StationEvents : StationTest {
  // Five more than the largest page of 2000, so that limit 5000 is visibly cut to 2000 and a page
  // after 2000 has exactly five events left.
  static constexpr std::uint64_t RECORDED = 2005;
  void SetUp() override {
    auto j = open_journal(station, {});
    ASSERT_TRUE(j);
    journal.emplace(std::move(*j));
    // Sequence numbers start at 1 while i starts at 0, so an event's detail is its seq minus 1:
    // the first is seq 1 with detail 0, the last seq 2005 with detail 2004.
    for (std::uint64_t i = 0; i < RECORDED; ++i) record_event(*journal, std::nullopt, "tick", i);
  }
  json::Json ask(const json::Json& args, const std::string& id = "e-1") {
    answer_station_events(tx, *journal, command(id, "station.events", "ops-7", args));
    auto out = sent();
    EXPECT_EQ(out.size(), 1u);
    // An ASSERT cannot be used in a function that returns a value, so the count is checked again
    // by hand before out[0] is touched.
    if (out.size() != 1) return nullptr;
    auto* r = std::get_if<Outbound::Reply>(&out[0].message);
    EXPECT_TRUE(r && r->client == "ops-7");
    return r ? r->value : json::Json();
  }
};

// The station's answer is the gate's page under "last", sent to the command's client; the
// command gate's own test holds the table of "after" and "limit".
TEST_F(StationEvents, PagesByAfterAndLimit) {
  json::Json reply = ask(J(R"({"after":2000,"limit":100})"));
  EXPECT_EQ(reply["id"], "e-1");
  EXPECT_EQ(reply["status"], "done");
  EXPECT_EQ(reply["result"]["last"], RECORDED);
  std::vector<json::Json> seqs, details;
  for (const auto& e : reply["result"]["events"]) {
    EXPECT_EQ(e["kind"], "tick");
    seqs.push_back(e["seq"]);
    details.push_back(e["detail"]);
  }
  EXPECT_EQ(seqs, (std::vector<json::Json>{2001, 2002, 2003, 2004, 2005}));
  EXPECT_EQ(details, (std::vector<json::Json>{2000, 2001, 2002, 2003, 2004}));
  EXPECT_EQ(ask(nullptr)["result"]["events"].size(), 500u);
  EXPECT_EQ(ask(J(R"({"limit":5000})"))["result"]["events"].size(), 2000u);
  EXPECT_TRUE(ask(J(R"({"after":2005})"))["result"]["events"].empty());
}

// Both questions carry the default id "e-1". The first sees only seq 2005; after one more record
// the second sees 2005 and 2006, so a repeated id does not bring back a stored reply.
TEST_F(StationEvents, TheSameIdIsAnsweredAgainFromTheJournalAsItStands) {
  EXPECT_EQ(ask(J(R"({"after":2004})"))["result"]["events"].size(), 1u);
  record_event(*journal, std::nullopt, "late", nullptr);
  json::Json again = ask(J(R"({"after":2004})"));
  EXPECT_EQ(again["result"]["events"].size(), 2u);
  EXPECT_EQ(again["result"]["last"], RECORDED + 1);
  // The ledger may be absent or may hold other commands; either passes, as long as this id was not
  // entered.
  EXPECT_FALSE(std::filesystem::exists(station / "commands.jsonl") &&
               read_file(station / "commands.jsonl").find("e-1") != std::string::npos);
}

TEST_F(StationEvents, AJournalThatCannotBeReadIsAnsweredFailed) {
  // The journal object stays open while its file goes, so the failure shows that the answer looks
  // the file up by path when asked.
  std::filesystem::remove(station / "events.jsonl");
  json::Json reply = ask(J(R"({"limit":3})"));
  EXPECT_EQ(reply, J(R"x({"error":"No such file or directory (os error 2)","id":"e-1","status":"failed"})x"));
}

// Events of the capture program can be megabytes: a page holds what one reply can carry.
TEST_F(StationEvents, APageIsCutWhereTheReplyWouldPassThePacketLimit) {
  const std::string large(1'500'000, 'x');
  for (int k = 0; k < 3; ++k) record_event(*journal, std::nullopt, "frame", large);
  const std::uint64_t first_large = RECORDED + 1;
  const std::string after = R"({"after":)" + std::to_string(RECORDED) + R"(,"limit":10})";
  json::Json page = ask(J(after));
  ASSERT_EQ(page["status"], "done") << page.value("error", "");
  const json::Json& events = page["result"]["events"];
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["seq"], first_large);
  EXPECT_EQ(events[1]["seq"], first_large + 1);
  EXPECT_EQ(page["result"]["last"], RECORDED + 3);
  EXPECT_LE(json::to_compact(page).size(), agent::reply_payload_limit("ops-7"));
  // The hub asks on after the last event it got.
  json::Json rest = ask(J(R"({"after":)" + std::to_string(first_large + 1) + R"(,"limit":10})"));
  ASSERT_EQ(rest["result"]["events"].size(), 1u);
  EXPECT_EQ(rest["result"]["events"][0]["seq"], first_large + 2);
  // Small events before a large one: the page stops before it, with at least one event.
  json::Json mixed = ask(J(R"({"after":2000,"limit":10})"));
  EXPECT_EQ(mixed["result"]["events"].size(), 7u);
}

TEST_F(StationEvents, AnEventTooLargeForAnyReplyIsAnsweredFailedWithItsSeq) {
  record_event(*journal, std::nullopt, "frame", std::string(link::mqtt::MQTT_PACKET_LIMIT, 'x'));
  record_event(*journal, std::nullopt, "tick", 1);
  const std::uint64_t huge = RECORDED + 1;
  for (const char* limit : {"1", "10"}) {
    SCOPED_TRACE(limit);
    json::Json reply = ask(J(R"({"after":)" + std::to_string(RECORDED) + R"(,"limit":)" + limit + "}"));
    EXPECT_EQ(reply["status"], "failed");
    EXPECT_FALSE(reply.contains("result"));
    const std::string error = reply.value("error", "");
    EXPECT_EQ(error.rfind("event " + std::to_string(huge) + " is too large for a reply: ", 0), 0u) << error;
    EXPECT_NE(error.find(" bytes, at most " + std::to_string(agent::reply_payload_limit("ops-7")) + " bytes fit"),
              std::string::npos)
        << error;
  }
  // A page that ends before it is answered, and so is the one after it.
  EXPECT_EQ(ask(J(R"({"after":2000,"limit":10})"))["result"]["events"].size(), 5u);
  EXPECT_EQ(ask(J(R"({"after":)" + std::to_string(huge) + "}"))["result"]["events"].size(), 1u);
}

TEST(ProcessMemory, ReadsResidentAndPrivateBytesOrNeither) {
  const std::string full = "Name:\ttarvek-agent\nVmRSS:\t    2048 kB\nRssAnon:\t     1000 kB\nVmSwap:\t      24 kB\n";
  // Private bytes are RssAnon plus VmSwap: 1000 + 24 = 1024 kB. Both results are in bytes, hence
  // the factor 1024.
  EXPECT_EQ(memory_from_proc_status(full), (std::pair<std::uint64_t, std::uint64_t>{2048 * 1024, 1024 * 1024}));
  // One bad or absent line voids the whole result, so a caller does not get a resident size
  // without a private size or a sum that lacks its swap part.
  const char* broken[] = {
      "VmRSS:\t    2048 kB\nRssAnon:\t     1000 kB\n",                        // no swap line
      "VmRSS:\t    2048 MB\nRssAnon:\t     1000 kB\nVmSwap:\t 0 kB\n",          // unknown unit
      "VmRSS:\t    lots kB\nRssAnon:\t     1000 kB\nVmSwap:\t 0 kB\n",          // no number
      "VmRSSX:\t 1 kB\nRssAnon:\t     1000 kB\nVmSwap:\t 0 kB\n",               // another name
      "",
  };
  for (const char* text : broken) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(memory_from_proc_status(text));
  }

  ProcessMemory m = process_memory_report();
  EXPECT_EQ(m.pid, static_cast<std::uint32_t>(getpid()));
  // Both values are optional, so they must be known to be there before the next line dereferences
  // one.
  ASSERT_TRUE(m.working_set_bytes && m.private_bytes);
  EXPECT_GT(*m.working_set_bytes, 0u);
  // Sizes that were not read are written as null, which keeps them apart from a real zero.
  EXPECT_EQ(ProcessMemory{}.to_json(), J(R"({"pid":0,"private_bytes":null,"working_set_bytes":null})"));
}

TEST(AgentStatus, DescribesTheRunningAgent) {
  json::Json s = build_agent_status("/opt/tarvek/tarvek-agent", "/opt/tarvek/tarvek-capture", 77, 2);
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  // Comparing the full list of names also catches a member added by mistake, not just a lost one.
  EXPECT_EQ(keys, (std::vector<std::string>{"connections", "process", "program", "restarts", "version", "worker",
                                            "worker_pid"}));
  EXPECT_EQ(s["version"], "0.2.16");
  EXPECT_EQ(s["worker_pid"], 77);
  EXPECT_EQ(s["restarts"], 2);
  EXPECT_EQ(s["process"]["pid"], static_cast<std::uint32_t>(getpid()));
  // The byte 0xFE cannot occur in UTF-8. It becomes U+FFFD, the bytes EF BF BD, so the status
  // stays valid JSON text whatever the path holds.
  EXPECT_EQ(build_agent_status("", std::string("/opt/cap\xfe"), 1, 0)["worker"], "/opt/cap\xEF\xBF\xBD");
}

struct AsleepSnapshot : StationTest {
  // The base class is built first, so station already has its path here. The two times end in .25
  // and .5, which a double holds exactly, so they can be compared for equality.
  AsleepInputs in{"/opt/tarvek/tarvek-agent", station, "/opt/tarvek/tarvek-capture", 4, 1700000000.25, 1700000600.5};
  // Opening the journal uses ASSERT, and a fatal failure in SetUp keeps the test body from running
  // without a journal.
  void SetUp() override { keep_journal(); }
  json::Json snapshot() { return build_asleep_snapshot(state, *journal, in); }
};

TEST_F(AsleepSnapshot, WithoutAnyStateReceived) {
  record_event(*journal, std::nullopt, "one", nullptr);
  record_event(*journal, std::nullopt, "two", nullptr);
  json::Json doc = snapshot();
  json::Json agent = doc["agent"];
  // The agent part holds the pid and memory sizes, which differ from run to run, so it is taken
  // out and checked member by member.
  doc.erase("agent");
  EXPECT_EQ(doc, J(R"({"acquisition":{},"connections":null,"devices":null,"endpoint_id":null,"guiding":null,)"
                   R"("idle_seconds":null,"observation":null,"process":null,"running":[],"seq":2,)"
                   R"("t":1700000600.5,"uploads":null,"work_busy":null})"));
  EXPECT_EQ(agent["worker_pid"], nullptr);
  EXPECT_EQ(agent["asleep_since"], 1700000000.25);
  EXPECT_EQ(agent["worker"], "/opt/tarvek/tarvek-capture");  // no choice written: the default
  EXPECT_EQ(agent["restarts"], 4);
  EXPECT_EQ(agent["program"], "/opt/tarvek/tarvek-agent");
  EXPECT_EQ(agent["version"], "0.2.16");
  EXPECT_EQ(agent["process"]["pid"], static_cast<std::uint32_t>(getpid()));
  EXPECT_TRUE(agent["connections"].is_object());
  // The seven members of the running agent's status plus "asleep_since".
  EXPECT_EQ(agent.size(), 8u);
}

TEST_F(AsleepSnapshot, KeepsTheLastStateButClosesDevicesAndClearsLiveMembers) {
  // Each device stands for one case: extra member, absent, old error, null, a number and an empty
  // object.
  state.last_state.replace(J(R"({"site":"north","process":{"busy":1},"running":["seq"],"acquisition":{"n":2},)"
                             R"("work_busy":"flats","idle_seconds":700,"seq":99,"t":5,)"
                             R"("devices":{"mount":{"state":"parked","model":"gs"},"cover":{"state":"absent"},)"
                             R"("camera":{"state":"open","error":"cold"},"focuser":null,"dome":7,"filter":{}}})"));
  state.uploads.replace(J(R"({"left":3})"));
  ASSERT_TRUE(write_worker_choice(station, "/opt/capture-2"));
  json::Json doc = snapshot();

  EXPECT_EQ(doc["site"], "north");
  EXPECT_EQ(doc["process"], nullptr);
  EXPECT_EQ(doc["running"], J("[]"));
  EXPECT_EQ(doc["acquisition"], J("{}"));
  EXPECT_EQ(doc["work_busy"], nullptr);
  EXPECT_EQ(doc["idle_seconds"], nullptr);
  // The received 99 is replaced by the journal's own last seq, which is 0 because nothing was
  // recorded in this test.
  EXPECT_EQ(doc["seq"], 0);
  EXPECT_EQ(doc["t"], 1700000600.5);
  EXPECT_EQ(doc["uploads"], J(R"({"left":3})"));
  // An absent device is passed through untouched. The others are closed, marked asleep and lose
  // their error, while extra members such as "model" stay; null and 7 become full records as well.
  EXPECT_EQ(doc["devices"],
            J(R"({"mount":{"asleep":true,"error":null,"model":"gs","state":"closed"},"cover":{"state":"absent"},)"
              R"("camera":{"asleep":true,"error":null,"state":"closed"},)"
              R"("focuser":{"asleep":true,"error":null,"state":"closed"},)"
              R"("dome":{"asleep":true,"error":null,"state":"closed"},)"
              R"("filter":{"asleep":true,"error":null,"state":"closed"}})"));
  EXPECT_EQ(doc["agent"]["worker"], "/opt/capture-2");  // the program the next start would run
  // The last state itself is left as it was received.
  EXPECT_EQ(state.last_state.copy()["devices"]["mount"], J(R"({"state":"parked","model":"gs"})"));
}

TEST_F(AsleepSnapshot, AnUnusableLastStateOrSleepTimeFallsBackToNothing) {
  for (const char* last : {"{}", "[1]", "\"x\""}) {
    SCOPED_TRACE(last);
    state.last_state.replace(J(last));
    // JSON has no NaN, so such a time must come out as null.
    in.asleep_since = std::numeric_limits<double>::quiet_NaN();
    json::Json doc = snapshot();
    EXPECT_EQ(doc["devices"], nullptr);
    // The thirteen members of the document without any state, plus "agent".
    EXPECT_EQ(doc.size(), 14u);
    EXPECT_EQ(doc["agent"]["asleep_since"], nullptr);
  }
}

}  // namespace
}  // namespace tarvek::station::test
