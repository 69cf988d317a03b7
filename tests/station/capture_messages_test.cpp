// What each capture program message does to the hub, the journal, the ledger and the loop's
// shared values, read back from disk.
#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/json_file.hpp"
#include "src/station/capture_messages.hpp"
#include "src/station/program_choice.hpp"
#include "src/agent/reply_size.hpp"
#include "tarvek-link/src/wire/mqtt.hpp"
#include "tests/station/station_fixture.hpp"

namespace tarvek::station::test {
namespace {

using agent::Outbound;
using link::Status;

const std::string X = "0d5b6e1a-8f0c-4d2e-9c47-3a1b2c3d4e5f";
const std::string Y = "7c0a9d3e-1b2f-4a5c-8d6e-9f0a1b2c3d4e";

// {"reply": {"reply": {"id": id<rest>}<client>}}, client being a member text such as ,"client":"c".
std::string reply_wrapped(const std::string& id, const char* rest, const char* client_member) {
  return R"({"reply":{"reply":{"id":")" + id + "\"" + rest + "}" + client_member + "}}";
}
// A null client leaves the member out altogether. The form "client":null is a different case and
// is built with reply_wrapped.
std::string reply_line(const std::string& id, const char* rest, const char* client) {
  std::string member = client ? std::string(R"(,"client":")") + client + "\"" : std::string();
  return reply_wrapped(id, rest, member.c_str());
}

// Gives the first reply meant for this client, or null if there is none. The pointer leads into
// out, so the vector has to outlive its use.
const json::Json* reply_value(const std::vector<Outbound>& out, const std::string& client) {
  for (const auto& o : out) {
    if (auto* r = std::get_if<Outbound::Reply>(&o.message); r && r->client == client) return &r->value;
  }
  return nullptr;
}

// The agent's status as this fixture's run describes it.
void expect_agent_status(const json::Json& agent) {
  EXPECT_EQ(agent["version"], "0.2.16");
  EXPECT_EQ(agent["program"], "/opt/tarvek/tarvek-agent");
  EXPECT_EQ(agent["worker"], "/opt/tarvek/tarvek-capture");
  EXPECT_EQ(agent["worker_pid"], 4242);
  EXPECT_EQ(agent["restarts"], 3);
  // The message handler runs inside the test, so the agent's own process id is that of the test
  // program; worker_pid above is a made-up value of the fixture.
  EXPECT_EQ(agent["process"]["pid"], static_cast<std::uint32_t>(getpid()));
  EXPECT_TRUE(agent["connections"].is_object());
  EXPECT_FALSE(agent.contains("asleep_since"));
}

using CaptureMessages = StationTest;

// The answer to station.state is the one place where a reply is extended on its way to the hub.
// The mount.park case runs with the files program too, which shows that the operation decides, not
// that setting.
TEST_F(CaptureMessages, StateAnswersGainTheAgentAndUploadsWhileOtherRepliesPassUnchanged) {
  const struct {
    const char* op;
    bool runs_files;
    bool gains_agent;
  } cases[] = {
      {"station.state", false, true},
      {"station.state", true, true},
      {"mount.park", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + (c.runs_files ? " with files program" : ""));
    // Each round builds its own Station, so the ledger, the shared values and the queue to the hub
    // start empty and the counts below hold for one case.
    Station f;
    f.keep_journal();
    f.state.runs_files_program = c.runs_files;
    f.state.uploads.replace(J(R"({"pending":2})"));
    // The reply line carries no operation name, so handling depends on what was noted for X when
    // the command was forwarded. Without this call, the reply could not be known as a state
    // answer.
    f.forward(X, c.op, "ops-7");
    f.handle(reply_line(X, R"(,"status":"done","result":{"a":1})", "ops-7"));

    auto out = f.sent();
    ASSERT_EQ(out.size(), 1u);
    const json::Json* value = reply_value(out, "ops-7");
    ASSERT_TRUE(value);
    json::Json result = (*value)["result"];
    EXPECT_EQ(result["a"], 1);
    if (c.gains_agent) {
      expect_agent_status(result["agent"]);
      EXPECT_EQ(result.contains("uploads"), c.runs_files);
      if (c.runs_files) {
        EXPECT_EQ(result["uploads"], J(R"({"pending":2})"));
      }
    } else {
      EXPECT_EQ(*value, J(R"({"id":")" + X + R"(","status":"done","result":{"a":1}})"));
    }
    // Both notes about X must go with the reply; a leftover would make a later reply with the same
    // id look like a first one.
    EXPECT_TRUE(f.state.in_flight.empty());
    EXPECT_TRUE(f.state.state_requests.empty());

    auto ledger = f.ledger();
    ASSERT_EQ(ledger.size(), 2u);  // start record, reply record
    ASSERT_TRUE(ledger[1].reply);
    EXPECT_EQ(ledger[1].reply->id, X);
    EXPECT_EQ(ledger[1].reply->status, Status::Done);
    if (c.gains_agent) {
      EXPECT_EQ(ledger[1].reply->result["omitted"], OMITTED_TEXT);  // a read's result is kept as its size
    } else {
      EXPECT_EQ(ledger[1].reply->result, J(R"({"a":1})"));
    }
  }
}

// Two separate questions are tested: a reply is stored if its own members are valid, and sent if
// the client is a text. Neither depends on the other, so a broken reply still reaches its client
// and a good one without a client still reaches the ledger.
TEST_F(CaptureMessages, WhatIsStoredAndWhatIsSentDependsOnClientAndValidity) {
  const struct {
    const char* name;
    const char* rest;
    const char* client_member;
    bool stored;
    bool sent;
  } cases[] = {
      {"no client", R"(,"status":"done","result":{"a":1})", "", true, false},
      {"client not a text", R"(,"status":"done")", R"(,"client":9)", true, false},
      {"client null", R"(,"status":"done")", R"(,"client":null)", true, false},
      {"status missing", R"(,"result":{"a":1})", R"(,"client":"ops-7")", false, true},
      {"unknown status", R"(,"status":"great")", R"(,"client":"ops-7")", false, true},
      {"extra member", R"(,"status":"done","note":1)", R"(,"client":"ops-7")", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Station f;
    f.keep_journal();
    f.forward(X, "mount.park", "ops-7");
    f.handle(reply_wrapped(X, c.rest, c.client_member));

    auto out = f.sent();
    EXPECT_EQ(out.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      const json::Json* value = reply_value(out, "ops-7");
      ASSERT_TRUE(value);
      // An invalid reply goes out exactly as it came, with its unknown status or extra member, so
      // the client can see what the program said.
      EXPECT_EQ(*value, J(R"({"id":")" + X + "\"" + c.rest + "}"));
    }
    // The start record from forward is there in every case, so 1 means that no reply was stored
    // and 2 that it was.
    EXPECT_EQ(f.ledger().size(), c.stored ? 2u : 1u);
    EXPECT_TRUE(f.events_on_disk().empty());
    EXPECT_TRUE(f.state.in_flight.empty());  // the id leaves at its first reply, stored or not
  }
}

// An answer the link cannot carry would leave the requester waiting, and its resend would get the
// same answer from the ledger: it is sent, and kept, as a failed answer that says why.
TEST_F(CaptureMessages, AReplyTooLargeForTheLinkIsAnsweredAndStoredFailed) {
  Station f;
  f.keep_journal();
  f.forward(X, "mount.park", "ops-7");
  json::Json inner = {{"id", X}, {"status", "done"}, {"result", std::string(link::mqtt::MQTT_PACKET_LIMIT, 'x')}};
  const std::size_t size = json::to_compact(inner).size();
  f.handle_value(json::Json{{"reply", {{"reply", inner}, {"client", "ops-7"}}}});

  const json::Json expected = {{"id", X},
                               {"status", "failed"},
                               {"error", "reply too large for the link: " + std::to_string(size) + " bytes, at most " +
                                             std::to_string(agent::reply_payload_limit("ops-7")) + " bytes fit"}};
  auto out = f.sent();
  const json::Json* value = reply_value(out, "ops-7");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, expected);
  auto again = begin_command(*f.journal, command(X, "mount.park", "ops-7"));
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->to_generic(), expected);
}

// The files program's upload summary may nest as deep as its line allows (127 levels); put
// into a state answer that carries an error, which the ledger keeps whole, it makes a result
// deeper than a stored record reads back. Sent and stored, the answer is a failed one that says
// why, and the journal opens again.
TEST_F(CaptureMessages, AReplyTooDeepToStoreIsAnsweredAndStoredFailed) {
  Station f;
  f.keep_journal();
  f.state.runs_files_program = true;
  json::Json uploads = json::Json::object();
  for (int k = 1; k < 127; ++k) uploads = json::Json{{"u", uploads}};
  ASSERT_TRUE(json::parse_generic(json::to_compact(json::Json{{"uploads", uploads}})));
  f.state.uploads.replace(uploads);
  f.forward(X, "station.state", "ops-7");
  f.handle(reply_line(X, R"(,"status":"failed","result":{},"error":"camera offline")", "ops-7"));

  const json::Json expected = {
      {"id", X}, {"status", "failed"}, {"error", "reply too deep to store: the result nests 128 levels, at most 126 fit"}};
  auto out = f.sent();
  const json::Json* value = reply_value(out, "ops-7");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, expected);
  f.journal.reset();
  auto reopened = open_journal(f.station, {});
  ASSERT_TRUE(reopened) << error_chain_text(reopened.error());
  auto again = begin_command(*reopened, command(X, "station.state", "ops-7"));
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->to_generic(), expected);
}

TEST_F(CaptureMessages, TheSecondReplyOfAnIdTouchesNothing) {
  keep_journal();
  forward(X, "station.state", "ops-7");
  handle(reply_line(X, R"(,"status":"done","result":{"a":1})", "ops-7"));
  // The ledger's bytes are kept to compare later, and the sent call after it empties the queue, so
  // the next look at it shows the second reply alone.
  const std::string ledger_before = read_file(station / "commands.jsonl");
  sent();

  // X left the notes with its first reply. The second is therefore passed on as it is, without the
  // agent's status although the command was station.state, and the ledger keeps the first result.
  handle(reply_line(X, R"(,"status":"failed","result":{"b":2})", "ops-7"));
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], Outbound::reply("ops-7", J(R"({"id":")" + X + R"(","status":"failed","result":{"b":2}})")));
  EXPECT_EQ(read_file(station / "commands.jsonl"), ledger_before);
  EXPECT_TRUE(events_on_disk().empty());
}

// keep_journal is not called here, so no ledger file appears. The agent's status is still added,
// which shows that this step does not hang on the journal.
TEST_F(CaptureMessages, WithoutTheJournalRepliesAreOnlyForwarded) {
  forward(X, "station.state", "ops-7");
  handle(reply_line(X, R"(,"status":"done","result":{})", "ops-7"));
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  expect_agent_status((*reply_value(out, "ops-7"))["result"]["agent"]);
  EXPECT_FALSE(std::filesystem::exists(station / "commands.jsonl"));
}

TEST_F(CaptureMessages, AReplyEndsEveryAwaitedStopOfItsIdWhateverItsStatus) {
  // X is listed twice with different times, to show that one reply clears both. Y and the empty id
  // must survive it, in their order.
  state.stop_deadlines = {{X, Instant{} + std::chrono::seconds(1)},
                          {Y, Instant{} + std::chrono::seconds(2)},
                          {X, Instant{} + std::chrono::seconds(3)},
                          {"", Instant{} + std::chrono::seconds(4)}};
  // The status is failed and there is no client. Any answer ends the wait for the stop, because
  // the deadline guards against silence, not against a fault.
  handle(reply_line(X, R"(,"status":"failed","error":"motor fault")", nullptr));
  EXPECT_EQ(state.stop_deadlines, (std::vector<StopDeadline>{{Y, Instant{} + std::chrono::seconds(2)},
                                                              {"", Instant{} + std::chrono::seconds(4)}}));
  // A reply without a text id stands for the empty id.
  handle(R"({"reply":{"reply":{"id":5,"status":"done"}}})");
  // The id 5 is a number, not a text, so it counts as empty and takes away the entry with the
  // empty id. Y remains.
  EXPECT_EQ(state.stop_deadlines, (std::vector<StopDeadline>{{Y, Instant{} + std::chrono::seconds(2)}}));
  remove_stop_deadline(state.stop_deadlines, "absent");
  EXPECT_EQ(state.stop_deadlines.size(), 1u);
}

TEST_F(CaptureMessages, ALedgerThatCannotStoreGivesAnEventAndTheReplyStillGoesOut) {
  // The file size limit holds for a whole process, so the work is done in a child and the test
  // program keeps its own. Checks inside the child would not reach the parent, so each failed step
  // returns its own number, and the files left on disk are read afterwards.
  int code = in_child(dir / "err", [&] {
    keep_journal();
    // Enough ledger before the command that the event line still fits under the limit.
    for (int i = 0; i < 12; ++i) {
      // The last two digits run from 10 to 21, so the twelve ids are distinct and all have the
      // length of a normal id.
      std::string id = "00000000-0000-4000-8000-0000000000" + std::to_string(10 + i);
      if (!begin_command(*journal, command(id, "mount.park"))) return 1;
      link::Reply r;
      r.id = id;
      r.result = J(R"({"padding":"..........................................."})");
      if (!finish_command(*journal, r)) return 2;
    }
    forward(X, "mount.park", "ops-7");
    // The limit is the present ledger size plus 5 bytes, too little for the reply record. The
    // event goes to a file of its own that is still empty, so its line fits below the same limit.
    if (!set_file_size_limit(std::filesystem::file_size(station / "commands.jsonl") + 5)) return 3;
    handle(reply_line(X, R"(,"status":"done","result":{"a":1})", "ops-7"));
    if (!lift_file_size_limit()) return 4;
    auto out = sent();
    if (out.size() != 2) return 5;
    // The event reaches the hub through the journal's listener, then the reply goes out.
    auto* ev = std::get_if<Outbound::Event>(&out[0].message);
    if (!ev || ev->value["kind"] != "ledger_write_failed" || ev->value["id"] != X) return 6;
    // The failed store changes neither the content nor the delivery of the reply.
    if (out[1] != Outbound::reply("ops-7", J(R"({"id":")" + X + R"(","status":"done","result":{"a":1}})"))) return 7;
    return 0;
  });
  ASSERT_EQ(code, 0) << read_file(dir / "err");

  auto events = events_on_disk();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "ledger_write_failed");
  EXPECT_EQ(events[0].id, X);
  EXPECT_EQ(events[0].detail, J(R"({"error":")" + EFBIG_TEXT + "\"}"));
  // The earlier twelve commands may have replies; for X the start record alone may be present, not
  // a reply that was cut short.
  for (const auto& r : ledger()) EXPECT_FALSE(r.id == X && r.reply) << "the failed reply landed";
}

// With the journal, an event is turned into a record: a missing kind becomes capture_note, a
// missing detail becomes null, and an unknown member such as extra is dropped. Without it, the
// event passes through with none of these changes.
TEST_F(CaptureMessages, EventsAreRecordedWhenTheAgentKeepsTheJournalElsePassedOnUnchanged) {
  const struct {
    const char* event;
    std::optional<std::string> id;
    const char* kind;
    const char* detail;
  } cases[] = {
      {R"({"id":"c-1","kind":"frame_saved","detail":{"n":3}})", "c-1", "frame_saved", R"({"n":3})"},
      {R"({"detail":{"n":3}})", std::nullopt, "capture_note", R"({"n":3})"},
      {R"({"kind":"note","extra":true})", std::nullopt, "note", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    {
      Station kept;
      kept.keep_journal();
      kept.handle(std::string(R"({"event":)") + c.event + "}");
      auto events = kept.events_on_disk();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].id, c.id);
      EXPECT_EQ(events[0].kind, c.kind);
      EXPECT_EQ(events[0].detail, J(c.detail));
      // What the hub gets is the stored record, with its number and time, and it is sent once.
      EXPECT_EQ(kept.sent(), std::vector<Outbound>{Outbound::event(events[0].to_generic())});
    }
    // The same event without keep_journal: it goes out as received, extra members included, and
    // nothing is written.
    Station own;
    own.handle(std::string(R"({"event":)") + c.event + "}");
    EXPECT_EQ(own.sent(), std::vector<Outbound>{Outbound::event(J(c.event))});
    EXPECT_TRUE(own.events_on_disk().empty());
  }
}

// Only a whole number from 0 to the largest 64-bit value counts as idle time. 18446744073709551615
// is that largest value and is kept; one more no longer fits and gives 0, as do 12.5, -4 and the
// text "600".
TEST_F(CaptureMessages, StateMessagesSetTheSharedValuesAndPublishTheSnapshot) {
  const struct {
    const char* state;
    std::uint64_t idle;
    std::optional<std::string> busy;
  } cases[] = {
      {R"({"idle_seconds":700,"work_busy":"flats"})", 700, "flats"},
      {R"({"idle_seconds":12.5,"work_busy":3})", 0, std::nullopt},
      {R"({"idle_seconds":-4})", 0, std::nullopt},
      {R"({"idle_seconds":"600"})", 0, std::nullopt},
      {R"({"idle_seconds":18446744073709551615})", 18446744073709551615u, std::nullopt},
      {R"({"idle_seconds":18446744073709551616})", 0, std::nullopt},
      {R"({})", 0, std::nullopt},
  };
  for (bool runs_files : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.state) + (runs_files ? " with files program" : ""));
      Station f;
      f.state.runs_files_program = runs_files;
      // The starting values differ from every expected one, so a case that expects 0 or no value
      // proves that an unusable member resets the shared value instead of leaving the earlier one.
      f.state.idle_seconds = 99;
      f.state.work_busy.replace("earlier");
      f.state.uploads.replace(J(R"({"left":1})"));
      f.handle(std::string(R"({"state":)") + c.state + "}");
      EXPECT_EQ(f.state.idle_seconds.load(), c.idle);
      EXPECT_EQ(f.state.work_busy.copy(), c.busy);
      EXPECT_EQ(f.state.last_state.copy(), J(c.state));  // as received, without the agent's members

      auto out = f.sent();
      ASSERT_EQ(out.size(), 1u);
      auto* st = std::get_if<Outbound::State>(&out[0].message);
      ASSERT_TRUE(st);
      json::Json expected = J(c.state);
      // The agent's part is taken from the message itself because it describes the running
      // process; its content is checked separately below. All other members must match what was
      // received.
      expected["agent"] = st->value["agent"];
      if (runs_files) expected["uploads"] = J(R"({"left":1})");
      EXPECT_EQ(st->value, expected);
      expect_agent_status(st->value["agent"]);
    }
  }
}

// Null is a state of its own here, unlike the arrays and texts that are ignored: it replaces the
// earlier state and is published.
TEST_F(CaptureMessages, ANullStatePublishesOnlyTheAgentsMembers) {
  state.runs_files_program = true;
  state.last_state.replace(J(R"({"old":true})"));
  handle(R"({"state":null})");
  EXPECT_TRUE(state.last_state.copy().is_null());
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  auto* st = std::get_if<Outbound::State>(&out[0].message);
  ASSERT_TRUE(st);
  // Two members remain, agent and uploads. The second is null because no upload state has been
  // set, but it is present, as the files program is running.
  EXPECT_EQ(st->value.size(), 2u);
  EXPECT_TRUE(st->value["uploads"].is_null());
  expect_agent_status(st->value["agent"]);
}

TEST_F(CaptureMessages, IgnoredValuesChangeNothing) {
  keep_journal();
  state.idle_seconds = 5;
  state.last_state.replace(J(R"({"kept":1})"));
  // Each line is valid JSON with a value that calls for no action: a state of the wrong type, a
  // restart that is false, a null program, or a message that is no object.
  for (const char* line : {R"({"state":[1,2]})", R"({"state":"idle"})", R"({"restart_service":false})",
                           R"({"hello":{"journal":"agent"}})", R"({"files_program":null})", R"([1])", R"(3)"}) {
    SCOPED_TRACE(line);
    handle(line);
  }
  EXPECT_EQ(state.idle_seconds.load(), 5u);
  EXPECT_EQ(state.last_state.copy(), J(R"({"kept":1})"));
  EXPECT_FALSE(state.restart_requested.load());
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(events_on_disk().empty());
  EXPECT_FALSE(std::filesystem::exists(station / "agent-files.json"));

  // The true value shows that the member is understood, so the false one above was ignored for its
  // value and not for its name.
  handle(R"({"restart_service":true})");
  EXPECT_TRUE(state.restart_requested.load());
}

// The choice takes three ways: into agent-files.json to outlast a restart, into
// pending_files_program for the running loop, and into the journal as an event. The first two do
// not need the journal.
TEST_F(CaptureMessages, AChosenFilesProgramIsWrittenReportedAndHandedToTheLoop) {
  for (bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "journal kept" : "journal not kept");
    Station f;
    if (kept) f.keep_journal();
    f.handle(R"({"files_program":"/opt/files-2"})");
    auto choice = read_json_file<json::Json>(f.station / "agent-files.json");
    ASSERT_TRUE(choice);
    EXPECT_EQ(*choice, J(R"({"program":"/opt/files-2"})"));
    EXPECT_EQ(f.state.pending_files_program.copy(), std::filesystem::path("/opt/files-2"));
    auto events = f.events_on_disk();
    if (kept) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].kind, "files_program_chosen");
      // The event has no id because no hub command stands behind it. A null error in its detail
      // means the file was written.
      EXPECT_FALSE(events[0].id);
      EXPECT_EQ(events[0].detail, J(R"({"error":null,"program":"/opt/files-2"})"));
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

TEST_F(CaptureMessages, AFilesProgramChoiceThatCannotBeWrittenChangesNothingElse) {
  keep_journal();
  // An earlier choice is already waiting. It must stay, since a program that could not be saved
  // must not be handed to the loop.
  state.pending_files_program.replace(std::filesystem::path("/opt/files-1"));
  // A folder with something in it cannot be renamed over.
  std::filesystem::create_directories(station / "agent-files.json" / "in-the-way");
  handle(R"({"files_program":"/opt/files-2"})");
  EXPECT_EQ(state.pending_files_program.copy(), std::filesystem::path("/opt/files-1"));
  auto events = events_on_disk();
  ASSERT_EQ(events.size(), 1u);
  // The event is recorded in this case too. The error text in place of null tells the failed
  // choice from a successful one.
  EXPECT_TRUE(events[0].detail["error"].is_string());
  EXPECT_FALSE(events[0].detail["error"].get<std::string>().empty());
  EXPECT_EQ(events[0].detail["program"], "/opt/files-2");
}

TEST_F(CaptureMessages, ASwitchWritesTheWorkerChoiceAndQueuesItsEvent) {
  handle(R"({"switch":{"program":"/opt/capture-2"}})");
  // "/default" is the answer for a missing choice, so getting capture-2 proves that the file was
  // written and read.
  EXPECT_EQ(read_worker_choice(station, "/default"), std::filesystem::path("/opt/capture-2"));
  // There is no journal here, so the event waits in pending_events. Its from member is the program
  // that the fixture names as the current one.
  EXPECT_EQ(state.pending_events,
            (std::vector<PendingEvent>{{"switch_started_by_agent",
                                        J(R"({"error":null,"from":"/opt/tarvek/tarvek-capture","to":"/opt/capture-2"})")}}));

  // The file of the first switch has to go before a folder can take its name. A folder that is not
  // empty then makes the next write fail.
  std::filesystem::remove(station / "agent-worker.json");
  std::filesystem::create_directories(station / "agent-worker.json" / "in-the-way");
  handle(R"({"switch":{"program":"/opt/capture-3"}})");
  // The failed switch is queued as well, behind the first, with the error as text.
  ASSERT_EQ(state.pending_events.size(), 2u);
  EXPECT_TRUE(state.pending_events[1].detail["error"].is_string());
  EXPECT_EQ(state.pending_events[1].detail["to"], "/opt/capture-3");
  EXPECT_TRUE(sent().empty());
}

TEST_F(CaptureMessages, PendingEventsAreRecordedInOrderOnlyWithAJournal) {
  state.pending_events = {{"worker_orphan_ended", J(R"({"pid":7})")}, {"axes_stopped", J(R"({"why":"agent_started"})")}};
  // A null journal must leave the queue as it is, so that the events can still be recorded once a
  // journal is available.
  flush_pending_events(nullptr, state.pending_events);
  EXPECT_EQ(state.pending_events.size(), 2u);

  keep_journal();
  // With a journal both events are written and the queue is emptied, so a further call would not
  // record them twice.
  flush_pending_events(journal_ptr(), state.pending_events);
  EXPECT_TRUE(state.pending_events.empty());
  auto events = events_on_disk();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, "worker_orphan_ended");
  EXPECT_EQ(events[0].detail, J(R"({"pid":7})"));
  EXPECT_FALSE(events[0].id);
  EXPECT_EQ(events[1].kind, "axes_stopped");
  // Following numbers show that the queue's order was kept and that nothing was written between
  // the two.
  EXPECT_EQ(events[1].seq, events[0].seq + 1);
  EXPECT_EQ(sent().size(), 2u);  // both reached the hub through the listener
}

TEST_F(CaptureMessages, TheAgentsOwnRepliesGoOnlyToANamedClient) {
  const struct {
    Status status;
    json::Json result;
    std::optional<std::string> error;
    const char* expected;
  } cases[] = {
      {Status::Rejected, nullptr, "invalid op", R"({"error":"invalid op","id":"i-1","status":"rejected"})"},
      {Status::Done, J(R"({"events":[]})"), std::nullopt, R"({"id":"i-1","result":{"events":[]},"status":"done"})"},
  };
  for (const auto& c : cases) {
    // A null result and a missing error are left out of the sent reply: the rejected case has no
    // result member, the done case no error member.
    send_reply(tx, command("i-1", "x.y", "ops-7"), c.status, c.result, c.error);
    EXPECT_EQ(sent(), std::vector<Outbound>{Outbound::reply("ops-7", J(c.expected))});
    // The same reply to a command without a client has no receiver, so nothing is queued.
    send_reply(tx, command("i-1", "x.y"), c.status, c.result, c.error);
    EXPECT_TRUE(sent().empty());
  }
  // Once the link thread is gone, replies and events are dropped without a fault.
  { agent::OutboundReceiver gone = std::move(rx); }
  send_reply(tx, command("i-1", "x.y", "ops-7"), Status::Done, nullptr, std::nullopt);
  forward_event(tx, link::Event{});
}

TEST_F(CaptureMessages, BothFormsOfForwardEventSendTheEventRecord) {
  link::Event e{7, 1700000000.5, "c-1", "frame_saved", J(R"({"n":1})")};
  // The named event is passed first and is used again on the next line, so this form must leave it
  // intact. The second call passes a temporary, which may be moved from; both must give the same
  // message.
  forward_event(tx, e);
  forward_event(tx, link::Event(e));
  const Outbound expected = Outbound::event(J(R"({"detail":{"n":1},"id":"c-1","kind":"frame_saved","seq":7,"t":1700000000.5})"));
  EXPECT_EQ(sent(), (std::vector<Outbound>{expected, expected}));
}

}  // namespace
}  // namespace tarvek::station::test
