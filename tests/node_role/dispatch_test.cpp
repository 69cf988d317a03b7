// Commands through the node's dispatch: the checks before the ledger, the journal's events,
// stored and repeated replies, the read ops and a thread that cannot start.
#include <gtest/gtest.h>

#include <system_error>

#include "tarvek-link/src/wire/mqtt.hpp"
#include "tarvek-station/src/station/journal/ledger.hpp"
#include "tests/node_role/role_fixture.hpp"

namespace tarvek::agent::test {
namespace {

TEST(NodeDispatch, RefusesBadIdsAndOpsBeforeTheLedger) {
  struct Case {
    std::string id, op, error;
  };
  const std::string ok_op_64(64, 'a');
  // One of each refusal; the command gate's own test holds the full table of ids and ops.
  const Case cases[] = {
      {"not-a-uuid", "stack.list", "command id must be a lowercase UUID"},
      {ID_A, "Stack.list", "invalid op"},
      {ID_A, ok_op_64 + "a", "invalid op"},
  };
  RoleFixture f;
  const auto before = station::last_seq(f.journal());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.op);
    auto r = f.only_reply(command(c.id, c.op));
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(r.status, link::Status::Rejected);
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(r.result.is_null());
  }
  // Nothing was journaled, no state was published, and the id is still new to the ledger.
  EXPECT_EQ(station::last_seq(f.journal()), before);
  auto begun = station::begin_command(f.journal(), command(ID_A, "stop"));
  ASSERT_TRUE(begun);
  EXPECT_FALSE(*begun);
  // The longest op passes the checks and reaches the ops.
  auto r = f.only_reply(command(ID_B, ok_op_64));
  EXPECT_EQ(r.error, "a post-processing node does not run " + ok_op_64);
}

TEST(NodeDispatch, AnOtherRolesOpIsRejectedJournaledStoredAndAnsweredAgainFromTheLedger) {
  RoleFixture f;
  // Clears what the fixture's start left on the queue, so the four entries counted below belong to
  // this command: two events, the reply and the state.
  f.take();
  f.dispatch(command(ID_A, "mount.park", J(R"({"speed":2})")));
  auto queued = f.take();
  auto replies = f.replies(queued);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, link::Status::Rejected);
  EXPECT_EQ(replies[0].error, "a post-processing node does not run mount.park");
  // Events, then the reply, then the state document, in that order on the queue.
  EXPECT_EQ(RoleFixture::event_kinds(queued), (std::vector<std::string>{"command", "reply"}));
  ASSERT_EQ(queued.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<Outbound::Reply>(queued[2].message));
  EXPECT_TRUE(std::holds_alternative<Outbound::State>(queued[3].message));

  auto events = f.events();
  ASSERT_GE(events.size(), 2u);
  // Earlier events may stand in the journal, so the pair is picked from the end: the command's
  // event, then the reply's.
  const auto& cmd = events[events.size() - 2];
  const auto& rep = events.back();
  EXPECT_EQ(cmd.id, ID_A);
  EXPECT_EQ(cmd.detail, J(R"({"op":"mount.park","args":{"speed":2}})"));
  EXPECT_EQ(rep.id, ID_A);
  EXPECT_EQ(rep.detail,
            J(R"({"op":"mount.park","status":"rejected","error":"a post-processing node does not run mount.park"})"));

  const auto seq = station::last_seq(f.journal());
  // Sent again without its args: the ledger goes by the id, so the stored reply comes back and the
  // journal does not grow.
  auto again = f.only_reply(command(ID_A, "mount.park"));
  EXPECT_EQ(again, replies[0]);
  EXPECT_EQ(station::last_seq(f.journal()), seq);
}

// The hub may send args nested as deep as its payload allows (127 levels); the "command" event
// holds them two levels further down, deeper than an event line reads back. The event is kept
// in the file, with a detail that says why, so it is neither skipped by reads nor given its seq
// again after a restart.
TEST(NodeDispatch, ArgsTooDeepForTheEventLogLeaveACommandEventThatReadsBack) {
  json::Json args = json::Json::object();
  for (int k = 1; k < 127; ++k) args = json::Json{{"a", args}};
  ASSERT_TRUE(json::parse_generic(json::to_compact(json::Json{{"id", ID_A}, {"op", "mount.park"}, {"args", args}})));
  RoleFixture f;
  testing::internal::CaptureStderr();
  f.dispatch(command(ID_A, "mount.park", args));
  const std::string err = testing::internal::GetCapturedStderr();
  std::vector<std::string> kinds;
  const link::Event* cmd = nullptr;
  auto events = f.events();
  for (const auto& e : events) {
    if (e.id != ID_A) continue;
    kinds.push_back(e.kind);
    if (e.kind == "command") cmd = &e;
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"command", "reply"}));
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->detail,
            J(R"({"depth":128,"omitted":"the detail nests deeper than the event log reads back"})"));
  EXPECT_EQ(err, "event log: the detail of event " + std::to_string(cmd->seq) +
                     " (command) nests 128 levels, at most 127 fit; it is not kept\n");
}

TEST(NodeDispatch, ACommandWithoutClientRunsAndIsStoredButNotAnswered) {
  RoleFixture f;
  f.take();
  f.dispatch(command(ID_A, "stop", nullptr, std::nullopt));
  auto queued = f.take();
  EXPECT_TRUE(f.replies(queued).empty());
  // The reply event is journaled although no reply message is queued, so the journal alone does
  // not show whether a client was answered.
  EXPECT_EQ(RoleFixture::event_kinds(queued), (std::vector<std::string>{"command", "reply"}));
  EXPECT_EQ(RoleFixture::states(queued).size(), 1u);
  // Stored: the same id with a client now gets the stored reply.
  auto r = f.only_reply(command(ID_A, "stop"));
  EXPECT_EQ(r.status, link::Status::Done);
  EXPECT_EQ(r.result, J(R"({"cancelled":null})"));
}

TEST(NodeDispatch, AFailureIsFailedWithItsChain) {
  RoleFixture f;
  // jobs.tmp as a folder: the save of the queue cannot write it.
  std::filesystem::create_directories(f.data() / "node" / "jobs.tmp" / "x");
  auto r = f.only_reply(command(ID_A, "stack.compose", J(R"({"site":"s1","accumulation":"m31"})")));
  EXPECT_EQ(r.status, link::Status::Failed);
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(r.error->empty());
  EXPECT_TRUE(r.result.is_null());
}

TEST(NodeDispatch, TheSameIdTwiceAtOnceIsRunningUntilTheFirstEnds) {
  RoleFixture f;
  std::vector<std::function<void()>> started;
  // Takes the place of the thread starter and keeps the body instead of running it, so the first
  // command is begun but not finished when the second arrives.
  auto hold = [&](std::function<void()> body) { started.push_back(std::move(body)); };
  f.take();
  f.dispatch(command(ID_A, "stop"), hold);
  f.dispatch(command(ID_A, "stop"), hold);
  // One body for two dispatches: the repeat was answered from the ledger and started nothing.
  ASSERT_EQ(started.size(), 1u);
  auto r = f.replies(f.take());
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, link::Status::Running);
  // Runs the kept body on this thread. The single Done reply that follows belongs to the first
  // command; the repeat has had its Running answer and gets no second one.
  started[0]();
  r = f.replies(f.take());
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, link::Status::Done);
}

TEST(NodeDispatch, AThreadThatCannotStartIsFailedAndStored) {
  RoleFixture f;
  // Throws what std::thread throws when the system cannot give it a thread. By then the id is in
  // the ledger, so the failure has to be stored too, or a resend would find the command still
  // running.
  auto no_thread = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
  };
  f.take();
  f.dispatch(command(ID_A, "stop"), no_thread);
  auto r = f.replies(f.take());
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, link::Status::Failed);
  ASSERT_TRUE(r[0].error);
  // With position 0, rfind tests for a prefix. The rest of the text is the system's own message
  // and depends on the platform, so it is not compared.
  EXPECT_EQ(r[0].error->rfind("not started: thread: ", 0), 0u) << *r[0].error;
  // A resend is answered from the ledger, not "running", and the op never runs.
  auto again = f.only_reply(command(ID_A, "stop"));
  EXPECT_EQ(again, r[0]);
}

TEST(NodeDispatch, StationEventsPagesWithinItsLimits) {
  RoleFixture f;
  for (int i = 0; i < 2100; ++i) (void)station::record_event(f.journal(), std::nullopt, "filler", i);
  const std::uint64_t last = station::last_seq(f.journal());
  struct Case {
    const char* args;
    std::size_t count;
    std::uint64_t first;
  };
  // The node's answer to the pages; the command gate's own test holds the full table of limits.
  const Case cases[] = {
      {"null", 500, 1},
      {R"({"after":10,"limit":0})", 1, 11},
      {R"({"limit":5000})", 2000, 1},
      {R"({"after":1000000})", 0, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n++);
    auto r = f.only_reply(command(id, "station.events", J(c.args)));
    ASSERT_EQ(r.status, link::Status::Done) << r.error.value_or("");
    const auto& events = r.result.at("events");
    ASSERT_EQ(events.size(), c.count);
    if (c.count > 0) {
      EXPECT_EQ(events[0].at("seq"), c.first);
    }
    EXPECT_GE(r.result.at("last_seq").get<std::uint64_t>(), last);
    EXPECT_EQ(r.result.size(), 2u);
  }
}

// The node's journal holds what its jobs report: a page holds what one reply can carry, and an
// event too large for any reply is answered failed, and stored so.
TEST(NodeDispatch, StationEventsPagesFitTheLink) {
  RoleFixture f;
  const std::uint64_t before = station::last_seq(f.journal());
  for (int i = 0; i < 3; ++i) (void)station::record_event(f.journal(), std::nullopt, "big", std::string(1'500'000, 'x'));
  const std::string after = R"({"after":)" + std::to_string(before) + R"(,"limit":10})";
  auto page = f.only_reply(command(ID_A, "station.events", J(after)));
  ASSERT_EQ(page.status, link::Status::Done) << page.error.value_or("");
  ASSERT_EQ(page.result.at("events").size(), 2u);
  EXPECT_EQ(page.result.at("events")[0].at("seq"), before + 1);

  (void)station::record_event(f.journal(), std::nullopt, "huge", std::string(link::mqtt::MQTT_PACKET_LIMIT, 'x'));
  const std::uint64_t huge = station::last_seq(f.journal());
  const std::string from_huge = R"({"after":)" + std::to_string(huge - 1) + R"(,"limit":1})";
  auto failed = f.only_reply(command(ID_B, "station.events", J(from_huge)));
  EXPECT_EQ(failed.status, link::Status::Failed);
  EXPECT_EQ(failed.error.value_or("").rfind("event " + std::to_string(huge) + " is too large for a reply: ", 0), 0u)
      << failed.error.value_or("");
  EXPECT_EQ(f.only_reply(command(ID_B, "station.events", J(from_huge))), failed);
}

TEST(NodeDispatch, ARepeatedReadGetsTheOmittedForm) {
  RoleFixture f;
  auto first = f.only_reply(command(ID_A, "station.state"));
  ASSERT_EQ(first.status, link::Status::Done);
  auto again = f.only_reply(command(ID_A, "station.state"));
  EXPECT_EQ(again.status, link::Status::Done);
  ASSERT_TRUE(again.result.is_object());
  EXPECT_EQ(again.result.at("omitted"), station::OMITTED_TEXT);
  // In place of a read's result the repeat gets its size: bytes is the length of the first result
  // as compact JSON.
  EXPECT_EQ(again.result.at("bytes"), json::to_compact(first.result).size());
}

TEST(NodeDispatch, StationStateIsTheSnapshot) {
  RoleFixture f;
  auto r = f.only_reply(command(ID_A, "station.state"));
  ASSERT_EQ(r.status, link::Status::Done);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.result.items()) keys.push_back(k);
  // The whole list of keys is compared, so a key added to the snapshot fails here until it is
  // listed.
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "data", "link", "node", "queue", "running", "stage", "station"}));
  EXPECT_EQ(r.result.at("agent"), J(R"({"role":"node","version":"0.2.16"})"));
  EXPECT_EQ(r.result.at("station"), J(R"({"site":"node-1","version":"0.2.16"})"));
  EXPECT_EQ(r.result.at("link"), false);
}

}  // namespace
}  // namespace tarvek::agent::test
