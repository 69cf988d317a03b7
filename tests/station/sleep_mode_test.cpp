// The sleeping station: its state documents, the commands it answers itself, the ones that wake
// the capture program, and the stop request.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <mutex>

#include "src/station/program_choice.hpp"
#include "src/station/sleep_mode.hpp"
#include "tests/station/files_fixture.hpp"

namespace tarvek::station::test {
namespace {

// Runs sleep mode alone, without the supervisor loop. start() puts it on a second thread and the
// test plays the hub: it feeds `commands` and reads what was queued through sent(). A few tests
// call the functions directly on their own thread instead.
struct SleepTest : ::testing::Test, FilesStation {
  StopFlag stop;
  async::BlockingQueue<link::Command>::Sender commands;
  async::BlockingQueue<link::Command>::Receiver commands_rx;
  std::deque<link::Command> wake_queue;
  // Guards axes_whys and axes_outcome, which the sleeping thread uses while the test reads or
  // changes them.
  std::mutex axes_mutex;
  std::vector<std::string> axes_whys;
  PendingEvent axes_outcome{"axes_stopped", {{"by", "agent"}, {"state", "no mount"}, {"why", "stop_while_asleep"}}};
  // A quarter is exact in binary, so the value can be compared with EXPECT_EQ after its way
  // through a state document.
  static constexpr double ASLEEP_SINCE = 1700000000.25;
  SleepTiming timing{20ms, 200ms};
  std::filesystem::path default_capture = dir / "tarvek-capture";
  std::future<SleepEnd> running;
  std::vector<agent::Outbound> states;  // state documents seen so far

  SleepTest() {
    auto [tx, rx] = async::BlockingQueue<link::Command>::make();
    commands = std::move(tx);
    commands_rx = std::move(rx);
    files.next_start = Instant::max();  // the files program stays out unless a test wants it
    state.uploads.replace(J(R"({"pending":4})"));
  }
  // The background task works on the fixture's members, so it has to be stopped and finished
  // before they are destroyed. `running` is not valid when start() was not called or get() has
  // already taken the result; there is nothing to wait for then.
  ~SleepTest() override {
    stop.request();
    if (running.valid()) running.wait();
  }

  SleepInputs inputs() { return inputs(wake_queue, ASLEEP_SINCE); }
  // The values are given by position, so their order must follow the fields of SleepInputs. The 7
  // is the restart count the state documents are expected to show. The last callable stands in for
  // the mount: it notes the reason and returns the outcome the test has set.
  SleepInputs inputs(std::deque<link::Command>& held, double asleep_since) {
    return SleepInputs{stop,
                       commands_rx,
                       tx,
                       *journal,
                       state,
                       files,
                       held,
                       station,
                       default_capture,
                       "/opt/tarvek/tarvek-agent",
                       CONFIG_TEXT,
                       7,
                       asleep_since,
                       night_log,
                       [this](std::string_view why) {
                         std::lock_guard lock(axes_mutex);
                         axes_whys.emplace_back(why);
                         return axes_outcome;
                       },
                       timing};
  }

  // inputs() is evaluated on the new thread, so timing, default_capture and night_log must be set
  // before this call; changing them afterwards would race with it. `in` lives on that thread's
  // stack for as long as sleep mode runs.
  void start() {
    running = std::async(std::launch::async, [this] {
      SleepInputs in = inputs();
      return run_sleep_mode(in);
    });
  }
  // Only looks at the future and leaves the result in place, so running.get() can still be called
  // once afterwards.
  bool ended_within(std::chrono::milliseconds limit) {
    return running.wait_for(limit) == std::future_status::ready;
  }

  void send(const std::string& id, const std::string& op, std::optional<std::string> client = "ops-1") {
    commands.send(command(id, op, std::move(client)));
  }

  // The next reply queued for the hub; state documents seen on the way are kept in `states`.
  std::optional<json::Json> next_reply() {
    // Each sent() hands over what has been queued since the last call. If one batch held two
    // replies, the second would be dropped, so tests send one command and read its answer before
    // sending the next. When no reply comes in time the result is nullopt.
    std::optional<json::Json> reply;
    eventually([&] {
      for (auto& m : sent()) {
        if (auto* r = std::get_if<agent::Outbound::Reply>(&m.message)) {
          EXPECT_EQ(r->client, "ops-1");
          if (!reply) reply = r->value;
        } else if (std::holds_alternative<agent::Outbound::State>(m.message)) {
          states.push_back(std::move(m));
        }
      }
      return reply.has_value();
    });
    return reply;
  }

  std::size_t axes_calls() {
    std::lock_guard lock(axes_mutex);
    return axes_whys.size();
  }
};

// Throws when the message is not a state document, so callers check the kind first.
json::Json state_value(const agent::Outbound& m) { return std::get<agent::Outbound::State>(m.message).value; }

TEST_F(SleepTest, StateDocumentAtOnceThenPeriodically) {
  start();
  // Sent at once: the first document comes before the answer to a command sent right away.
  send(uuid(1), "station.events");
  ASSERT_TRUE(next_reply());
  // Exactly one: the document sent on entering sleep. The next is not due for 200 ms, far longer
  // than answering one command takes.
  ASSERT_EQ(states.size(), 1u);

  ASSERT_TRUE(eventually([&] {
    for (auto& m : sent()) {
      if (std::holds_alternative<agent::Outbound::State>(m.message)) states.push_back(std::move(m));
    }
    return states.size() >= 4;
  }));
  for (std::size_t i = 0; i < states.size(); ++i) {
    const json::Json doc = state_value(states[i]);
    EXPECT_EQ(doc["agent"]["asleep_since"], ASLEEP_SINCE);
    EXPECT_EQ(doc["agent"]["restarts"], 7);
    EXPECT_TRUE(doc["agent"]["worker_pid"].is_null());
    EXPECT_EQ(doc["uploads"], J(R"({"pending":4})"));
    // The first document has no predecessor. The period is 200 ms; 0.19 allows 10 ms of jitter.
    if (i > 0) {
      EXPECT_GE(doc["t"].get<double>() - state_value(states[i - 1])["t"].get<double>(), 0.19);
    }
  }
  EXPECT_TRUE(wake_queue.empty());
}

TEST_F(SleepTest, StationStateIsAnsweredByTheAgentAndStored) {
  start();
  send(uuid(2), "station.state");
  auto reply = next_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], uuid(2));
  EXPECT_EQ((*reply)["status"], "done");
  EXPECT_EQ((*reply)["result"]["agent"]["asleep_since"], ASLEEP_SINCE);
  EXPECT_EQ((*reply)["result"]["uploads"], J(R"({"pending":4})"));

  auto ledger = this->ledger();
  ASSERT_EQ(ledger.size(), 2u);  // its start and its reply
  ASSERT_TRUE(ledger[1].reply);
  EXPECT_EQ(ledger[1].reply->status, link::Status::Done);

  // The same id again gets the stored reply.
  send(uuid(2), "station.state");
  auto again = next_reply();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["status"], "done");
  // Still two entries: a repeated id is answered from the ledger and adds neither a start nor a
  // reply.
  EXPECT_EQ(this->ledger().size(), 2u);
  EXPECT_FALSE(ended_within(50ms));
  EXPECT_TRUE(wake_queue.empty());
}

TEST_F(SleepTest, StopStopsTheAxesOnceAndIsAnsweredFromTheOutcome) {
  struct Case {
    const char* name;
    PendingEvent outcome;
    std::string reply;
  } cases[] = {
      {"stopped",
       {"axes_stopped", {{"at", 1.5}, {"by", "agent"}, {"state", "no mount"}, {"why", "stop_while_asleep"}}},
       R"({"id":"ID","result":{"asleep":true,"axes_stopped_by_agent":true,"cancelled":[]},"status":"done"})"},
      {"failed",
       {"axes_stop_failed", {{"at", 1.5}, {"by", "agent"}, {"error", "open the mount to stop it: no adapter"}}},
       R"({"error":"open the mount to stop it: no adapter","id":"ID","status":"failed"})"},
      {"failed without a text", {"axes_stop_failed", {{"by", "agent"}}}, R"({"id":"ID","status":"failed"})"},
  };
  int n = 10;
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs a fresh id, here 11 to 13; with a used one the stored reply would come back
    // and the new outcome would not be asked for.
    const std::string id = uuid(++n);
    {
      std::lock_guard lock(axes_mutex);
      axes_outcome = c.outcome;
    }
    const std::size_t calls = axes_calls();
    std::string expected = c.reply;
    // The search is case-sensitive, so it finds the placeholder and not the lowercase "id" key in
    // front of it.
    expected.replace(expected.find("ID"), 2, id);

    send(id, "stop");
    auto reply = next_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::to_compact(*reply), expected);
    EXPECT_EQ(axes_calls(), calls + 1);

    // Its event is in the journal under the command's id.
    auto evs = events_of(c.outcome.kind);
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.back().id, id);
    EXPECT_EQ(evs.back().detail, c.outcome.detail);

    // The same id again: the stored reply, and the axes are left alone.
    send(id, "stop");
    auto again = next_reply();
    ASSERT_TRUE(again);
    EXPECT_EQ(json::to_compact(*again), expected);
    EXPECT_EQ(axes_calls(), calls + 1);
  }
  std::lock_guard lock(axes_mutex);
  for (const auto& why : axes_whys) EXPECT_EQ(why, "stop_while_asleep");
}

// Covers the limits of both checks. An id is refused for one capital letter; an op for a capital,
// a hyphen, a digit, being empty, or 65 characters. "not-a-uuid" comes with a stop on purpose: the
// id is checked first, so the axes stay untouched, as the zero count at the end confirms.
TEST_F(SleepTest, BadCommandsAreRefusedWithoutWakingThenAnotherOpWakes) {
  struct Case {
    std::string id;
    std::string op;
    std::string error;
  } refused[] = {
      {"00000000-0000-4000-8000-00000000000A", "mount.park", "command id must be a lowercase UUID"},
      {"not-a-uuid", "stop", "command id must be a lowercase UUID"},
      {uuid(21), "Mount.park", "invalid op"},
      {uuid(22), "mount-park", "invalid op"},
      {uuid(23), "mount2", "invalid op"},
      {uuid(24), "", "invalid op"},
      {uuid(25), std::string(65, 'a'), "invalid op"},
  };
  start();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.id + " " + c.op);
    send(c.id, c.op);
    auto reply = next_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (json::Json{{"id", c.id}, {"status", "rejected"}, {"error", c.error}}));
  }
  EXPECT_FALSE(ended_within(50ms));
  // A refusal leaves no trace in the ledger, unlike the commands the agent answers itself.
  EXPECT_TRUE(ledger().empty());

  // A good op of 64 characters wakes the capture program; it is held, not started in the ledger.
  const std::string op(64, 'z');
  // Sent without a client to show that waking does not depend on there being someone to answer.
  send(uuid(26), op, std::nullopt);
  ASSERT_TRUE(ended_within(5s));
  EXPECT_EQ(running.get(), SleepEnd::Woken);
  ASSERT_EQ(wake_queue.size(), 1u);
  EXPECT_EQ(wake_queue.front().id, uuid(26));
  EXPECT_EQ(wake_queue.front().op, op);
  EXPECT_TRUE(ledger().empty());
  EXPECT_EQ(axes_calls(), 0u);
}

TEST_F(SleepTest, WakingCommandIsHeldAndRecordedAsTheWaker) {
  bool asleep = false;
  double asleep_since = 0;
  // Left over from the run that just ended. enter_sleep has to clear both: an idle time of 900
  // would count as long enough again once a new run is up, and the busy work belongs to a program
  // that is gone.
  state.idle_seconds = 900;
  state.work_busy.replace("flats");
  enter_sleep(asleep, asleep_since, state, std::chrono::system_clock::time_point{} + 1700000000s);
  EXPECT_TRUE(asleep);
  EXPECT_EQ(asleep_since, 1700000000.0);
  EXPECT_EQ(state.idle_seconds.load(), 0u);
  EXPECT_EQ(state.work_busy.copy(), std::nullopt);
  send(uuid(31), "mount.park");
  send(uuid(32), "camera.expose");  // stays queued for the run
  // Both commands are queued before the call, since sleep_until_woken blocks this thread until a
  // command or a stop ends the sleep. Only the first is taken out; the second is still in
  // commands_rx at the end.
  SleepInputs in = inputs(wake_queue, asleep_since);
  EXPECT_EQ(sleep_until_woken(in, asleep), SleepEnd::Woken);
  EXPECT_FALSE(asleep);
  ASSERT_EQ(wake_queue.size(), 1u);
  EXPECT_EQ(wake_queue.front().op, "mount.park");
  auto woke = events_of("capture_woken");
  ASSERT_EQ(woke.size(), 1u);
  EXPECT_EQ(woke[0].detail, J(R"({"by":"mount.park"})"));
  // The waker is named in the detail by its op; the event itself carries no command id.
  EXPECT_EQ(woke[0].id, std::nullopt);
  EXPECT_TRUE(ledger().empty());
  EXPECT_EQ(commands_rx.size(), 1u);
}

// The limit is inclusive and counted in whole seconds: 600.9 s is cut to 600, so 600 idle seconds
// are enough. Without a limit no idle time suffices. The last three cases reach the limit and are
// each held awake by one other condition.
TEST(IdleRule, SleepsOnlyWhenIdleLongEnoughWithNothingInFlight) {
  struct Case {
    const char* name;
    std::uint64_t idle;
    std::optional<std::chrono::milliseconds> after;
    bool files = true;
    bool in_flight = false;
    bool stop_awaited = false;
    bool sleeps;
  } cases[] = {
      {"reached", 600, 600s, true, false, false, true},
      {"passed", 601, 600s, true, false, false, true},
      {"short by a second", 599, 600s, true, false, false, false},
      {"whole seconds of the limit", 600, 600'900ms, true, false, false, true},
      {"never", 100000, std::nullopt, true, false, false, false},
      {"files program not handed over", 600, 600s, false, false, false, false},
      {"command in flight", 600, 600s, true, true, false, false},
      {"stop awaited", 600, 600s, true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopState state;
    state.idle_seconds = c.idle;
    state.runs_files_program = c.files;
    if (c.in_flight) state.in_flight[uuid(1)] = InFlight{std::nullopt, "mount.park"};
    // The entry counts by being there; its default deadline plays no part in the rule.
    if (c.stop_awaited) state.stop_deadlines.push_back({uuid(2), Instant{}});
    EXPECT_EQ(idle_long_enough(state, c.after), c.sleeps);
  }
}

TEST_F(SleepTest, StopFlagEndsSleepWithinAPass) {
  timing.pass = 100ms;
  start();
  // The first message shows that sleep mode is inside its loop, so the time measured below is that
  // of noticing the flag and not of starting the thread.
  ASSERT_TRUE(eventually([&] { return !sent().empty(); }));  // asleep and published
  const auto asked = std::chrono::steady_clock::now();
  stop.request();
  ASSERT_TRUE(ended_within(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_EQ(running.get(), SleepEnd::StopAsked);
  EXPECT_EQ(axes_calls(), 0u);  // the mount is not touched
}

// Runs on the test's own thread. The flag has to be looked at before the first state document goes
// out, or a stopping agent would still announce itself as asleep.
TEST_F(SleepTest, StopAlreadyAskedPublishesNothing) {
  stop.request();
  SleepInputs in = inputs();
  EXPECT_EQ(run_sleep_mode(in), SleepEnd::StopAsked);
  EXPECT_TRUE(sent().empty());
}

TEST_F(SleepTest, OverdueSwitchIsRecordedAtOnce) {
  write_file(dir / "station.json", "{}");
  // Choice and switch record are both in place before sleep starts. With a deadline in 1970 the
  // rollback is due at once and must put capture-1 back as the choice.
  ASSERT_TRUE(write_worker_choice(station, dir / "capture-2"));
  write_file(station / "upgrade.json",
             R"({"id":"sw-1","previous":")" + (dir / "capture-1").string() + R"(","next":")" +
                 (dir / "capture-2").string() + R"(","sha256":"ab","config":")" + (dir / "station.json").string() +
                 R"(","deadline_unix":1,"phase":"pending"})");
  start();
  ASSERT_TRUE(eventually([&] { return !events_of("switch_rolled_back_by_agent").empty(); }));
  EXPECT_EQ(events_of("switch_rolled_back_by_agent")[0].id, std::nullopt);
  // The fallback is a third name, so only a choice that was really written back can match
  // capture-1.
  EXPECT_EQ(read_worker_choice(station, dir / "tarvek-capture"), dir / "capture-1");
  // The state documents name the capture program that will be started.
  ASSERT_TRUE(eventually([&] {
    for (auto& m : sent()) {
      if (std::holds_alternative<agent::Outbound::State>(m.message) &&
          state_value(m)["agent"]["worker"] == (dir / "capture-1").string()) {
        return true;
      }
    }
    return false;
  }));
}

TEST_F(SleepTest, FilesProgramAndNightLogKeepRunning) {
  // Without a choice the files program is the capture program that would be started.
  default_capture = FAKE_CAPTURE;
  files_script("");
  // Undoes the constructor's Instant::max(), which keeps the files program out of the other tests.
  files.next_start = std::chrono::steady_clock::now();
  int runs = 0;
  std::mutex m;
  night_log = std::make_shared<const NightLogCall>([&]() -> Result<void> {
    // The night log call runs beside the test thread, so the counter is shared under m.
    std::lock_guard lock(m);
    ++runs;
    return {};
  });
  files.next_night_log = std::chrono::steady_clock::now();
  start();
  ASSERT_TRUE(eventually([&] { return starts().size() == 1; }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return runs == 1;
  }));
  // The sleeping capture program reports no busy work.
  EXPECT_TRUE(stdin_lines().empty());
  stop.request();
  ASSERT_TRUE(ended_within(5s));
  // The call refers to `runs` and `m`, which are locals of this test, so it must have finished
  // before they go out of scope. Sleep mode ending does not by itself mean that it has.
  ASSERT_TRUE(eventually([&] { return !files.night_log_running->load(); }));
}

// Nobody sends commands any more: each pass still takes its time instead of spinning.
TEST_F(SleepTest, EndedCommandQueueDoesNotSpin) {
  std::atomic<int> runs{0};
  night_log = std::make_shared<const NightLogCall>([&]() -> Result<void> {
    runs.fetch_add(1);
    return {};
  });
  // With no pause between runs, the number of night log runs becomes a measure of how many passes
  // were made.
  files.night_log_period = 0ms;  // a run at every pass that finds the last one done
  files.next_night_log = std::chrono::steady_clock::now();
  timing.pass = 50ms;
  // Drops the only sender, so the queue has ended before sleep begins and a receive can no longer
  // be what makes a pass last.
  commands.reset();
  start();
  std::this_thread::sleep_for(500ms);
  stop.request();
  ASSERT_TRUE(ended_within(5s));
  ASSERT_TRUE(eventually([&] { return !files.night_log_running->load(); }));
  EXPECT_GE(runs.load(), 1);
  // 500 ms of 50 ms passes allow about 10 runs, and 12 leaves a little room. A spinning loop would
  // start far more, while the lower bound makes sure that passes happen at all.
  EXPECT_LE(runs.load(), 12);
}

}  // namespace
}  // namespace tarvek::station::test
