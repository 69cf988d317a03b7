// Sleep mode inside the supervisor loop, against fake-capture: when a run ends in sleep, what
// the sleeping station answers itself, how a command wakes the capture program, and how a stop
// request or an overdue program switch is met while nothing runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/station/program_choice.hpp"
#include "src/station/stop_axes.hpp"
#include "tests/station/loop_fixture.hpp"
#include "tests/support/mount/mount_simulator.hpp"

namespace tarvek::station::test {
namespace {

using ::testing::HasSubstr;

// "files":true is one of the conditions for sleep: the KeptAwake case that greets with
// HELLO_JOURNAL instead stays up.
const std::string HELLO_FILES = R"(out {"hello":{"journal":"agent","files":true}})";
// 600 is exactly the limit set in SleepLoop's constructor, so one such report is enough to end an
// idle run.
const std::string IDLE_STATE = R"({"state":{"idle_seconds":600,"devices":{"camera":{"state":"open"}}}})";

// Both signs are required: a numeric asleep_since and a null worker_pid. A missing or null
// asleep_since gives false, while worker_pid is read without a default, so it is expected in every
// document that has the first sign.
bool is_asleep_form(const json::Json& doc) {
  return doc.contains("agent") && doc["agent"].value("asleep_since", json::Json()).is_number() &&
         doc["agent"]["worker_pid"].is_null();
}

struct SleepLoop : LoopTest {
  // Handed to the fake in the script's `runs` line, for the `on-run 1` rule that tells the first
  // run from later ones.
  fs::path runs = dir / "runs";

  // Short passes and periods let a test see several state documents in about a second. Tests that
  // need other values change them before start().
  SleepLoop() {
    params.idle_sleep_after = 600s;
    timing.sleep.pass = 20ms;
    timing.sleep.periodic = 300ms;
  }

  // The capture program reports 600 s of idleness in its first run only; later runs answer
  // every command.
  void idle_first_run(const std::string& extra = "") {
    // The idle report is tied to run 1: if later runs sent it too, a woken program would be put
    // back to sleep while a test still looks at it. `extra` goes last, after the common rules.
    script("runs " + runs.string() + "\nstamp " + stamps.string() + "\nreply * now done\n" + HELLO_FILES +
           "\non-run 1 out " + IDLE_STATE + "\n" + extra);
  }

  std::vector<json::Json> asleep_states() {
    std::vector<json::Json> out;
    for (auto& s : states())
      if (is_asleep_form(s)) out.push_back(s);
    return out;
  }
  // The first document in the asleep form is the sign that sleep has begun. Tests read
  // worker_ended right afterwards without waiting, so they rely on that event being written before
  // this document is published.
  bool fall_asleep() {
    return wait_for([&] { return !asleep_states().empty(); });
  }
  // Keeps the order of the journal, so back() is the newest event of its kind and [0] the oldest.
  std::vector<link::Event> on_disk(const std::string& kind) {
    std::vector<link::Event> out;
    for (auto& e : events_on_disk())
      if (e.kind == kind) out.push_back(e);
    return out;
  }
};

// ------------------------------------------------------------------ into sleep

TEST_F(SleepLoop, IdleRunThatEndsWellSleeps) {
  idle_first_run();
  start();
  ASSERT_TRUE(fall_asleep());
  auto ended = on_disk("worker_ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].detail["why"], "idle");
  EXPECT_EQ(ended[0].detail["success"], true);
  // The graceful stop: the program's input was closed and it left by itself, no hint reported.
  {
    // The loop is still running at this point, so the shared list is read under its mutex.
    std::lock_guard lock(m);
    EXPECT_TRUE(hints.empty());
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(start_times().size(), 1u);  // nothing restarts it while asleep
}

TEST_F(SleepLoop, IdleRunThatFailsOnItsWayOutIsRestartedAndCounted) {
  // The fake exits with 1 when its input is closed, which turns the graceful idle stop into a
  // failure. There is no `on-run` rule, so each run reports idleness and fails the same way; the
  // journal may hold several endings, and only the first is checked.
  script("stamp " + stamps.string() + "\non-stdin-end exit 1\n" + HELLO_FILES + "\nout " + IDLE_STATE + "\n");
  start();
  ASSERT_TRUE(wait_for([&] { return start_times().size() >= 2; }));
  // The second run's state documents count one restart; none is in the asleep form.
  ASSERT_TRUE(wait_for([&] {
    for (auto& s : states())
      if (s["agent"]["restarts"] == 1) return true;
    return false;
  }));
  EXPECT_TRUE(asleep_states().empty());
  auto ended = on_disk("worker_ended");
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(ended[0].detail["why"], "idle");
  EXPECT_EQ(ended[0].detail["success"], false);
}

// Each case leaves one condition for sleep unmet while the idle time alone would be enough.
struct KeptAwakeCase {
  const char* name;
  std::string hello;
  std::string pending_op;  // sent before the idle report; its answer never comes
};

class KeptAwake : public SleepLoop, public ::testing::WithParamInterface<KeptAwakeCase> {};

TEST_P(KeptAwake, IdleReportDoesNotEndTheRun) {
  const auto& c = GetParam();
  // Keeps the unanswered stop awaited for the whole test; with a short timeout the missing answer
  // could end the run before the checks are made.
  params.stop_answer_timeout = 30s;
  // The idle report comes only after the link line and, when there is one, the command (which
  // no rule answers).
  std::string body = "stamp " + stamps.string() + "\n" + c.hello + "\nwait-line\n";
  // The second wait is added only when a command will be sent. Without one the fake would wait for
  // a line that does not come and the idle report would not go out.
  if (!c.pending_op.empty()) body += "wait-line\n";
  script(body + "out " + IDLE_STATE + "\n");
  start();
  if (!c.pending_op.empty()) send(command(uuid(1), c.pending_op, "c1"));
  // Seeing 600 in a state document proves that the loop has taken in the idle report. Without this
  // wait the checks below could pass simply because the report had not arrived yet.
  ASSERT_TRUE(wait_for([&] {
    for (auto& s : states())
      if (s.value("idle_seconds", 0) == 600) return true;
    return false;
  }));
  // Leaves time for a wrongly started stop to show up before its absence is checked.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(on_disk("worker_ended").empty());
  EXPECT_EQ(start_times().size(), 1u);
  EXPECT_TRUE(asleep_states().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, KeptAwake,
                         ::testing::Values(KeptAwakeCase{"command_in_flight", HELLO_FILES, "mount.park"},
                                           KeptAwakeCase{"stop_awaited", HELLO_FILES, "stop"},
                                           KeptAwakeCase{"files_not_handed_over", HELLO_JOURNAL, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ asleep

TEST_F(SleepLoop, PublishesItsStateAndAnswersStationStateItself) {
  idle_first_run();
  start();
  ASSERT_TRUE(fall_asleep());
  ASSERT_TRUE(wait_for([&] { return asleep_states().size() >= 3; }));
  // From the first document to the third are two periods of 300 ms, so 0.6 s; the bound of 0.55
  // leaves 50 ms for timer jitter.
  auto docs = asleep_states();
  // At once, then once per period.
  EXPECT_GE(docs[2]["t"].get<double>() - docs[0]["t"].get<double>(), 0.55);
  // The run's last report had the camera open. The sleeping station must not repeat that, because
  // the program that held the device is gone.
  EXPECT_EQ(docs[0]["devices"]["camera"], J(R"({"state":"closed","error":null,"asleep":true})"));
  EXPECT_TRUE(docs[0].contains("uploads"));

  send(command(uuid(5), "station.state", "c1"));
  auto reply = reply_to(uuid(5));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["status"], "done");
  EXPECT_TRUE(is_asleep_form((*reply)["result"])) << *reply;
  // The agent's own answer is stored like any other, as the newest ledger entry. The single entry
  // in input_by_run belongs to the run before sleep.
  auto stored = ledger();
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.back().id, uuid(5));
  EXPECT_EQ(start_times().size(), 1u);
  EXPECT_EQ(input_by_run().size(), 1u);  // never forwarded
}

// Used both in the simulator's adapter info and in the mount configuration, so that the configured
// adapter and the listed one match.
constexpr const char* SERIAL = "MNT0042";

// Lists just the simulator's port, so the search for the adapter does not depend on what is
// plugged into the test machine.
class OnePort final : public platform::SerialPortList {
 public:
  explicit OnePort(platform::SerialPortInfo info) : info_(std::move(info)) {}
  Result<std::vector<platform::SerialPortInfo>> list() const override {
    return std::vector<platform::SerialPortInfo>{info_};
  }

 private:
  platform::SerialPortInfo info_;
};

std::string mount_json(const std::string& port) {
  return R"({"driver": "skywatcher-gs", "port": ")" + port + R"(", "baud": 115200, "usb_serial": ")" + SERIAL +
         R"(", "latitude": 47.5, "minimum_altitude": 25.0, "park_minimum_altitude": 25.0,
    "primary_degrees": [-0.5, 184.0], "secondary_degrees": [-0.5, 181.0], "park_degrees": [90.0, 90.0],
    "home_envelope_degrees": 10.0, "home_search_degrees": 100.0, "arrival_tolerance_counts": 10})";
}

TEST_F(SleepLoop, StopStopsTheMountOnceAndAFailedStopIsAnsweredFailed) {
  tarvek::test::MountSimulator sim;
  // 3600 counts per revolution make ten counts a degree, so position 1800 puts axis 2 half a turn
  // away from count 0.
  sim.set_counts_per_revolution(1, 3600);
  sim.set_counts_per_revolution(2, 3600);
  sim.set_position(2, 1800);
  OnePort ports(sim.adapter_info(SERIAL));
  StopAxesOptions options;
  options.mount.ports = &ports;
  options.open_retry_wait = 20ms;
  options.mount.read_timeout = 200ms;
  options.mount.line.reply_deadline = 500ms;
  // Shortened so that the failing stop below ends quickly. quick_stop_after lies before
  // give_up_after, so the quick stop still gets 200 ms to work before the attempt is given up.
  options.mount.timing.poll_interval = 20ms;
  options.mount.timing.settle = 200ms;
  options.mount.timing.quick_stop_after = 400ms;
  options.mount.timing.give_up_after = 600ms;
  write_file(config, config_json(dir.path(), mount_json(sim.port_name())));
  params.stop_axes = make_stop_axes(config, options);

  idle_first_run();
  start();
  ASSERT_TRUE(fall_asleep());

  sim.start_motion(1, 200);
  // The baseline is taken after sleep began, so that K1 commands sent earlier cannot satisfy the
  // comparison below.
  const int stops_before = sim.count("K1");
  send(command(uuid(7), "stop", "c1"));
  auto reply = reply_to(uuid(7));
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::to_compact(*reply),
            R"({"id":")" + uuid(7) + R"(","result":{"asleep":true,"axes_stopped_by_agent":true,"cancelled":[]},"status":"done"})");
  EXPECT_FALSE(sim.moving(1));
  const int stops_after = sim.count("K1");
  EXPECT_GT(stops_after, stops_before);
  auto stopped = on_disk("axes_stopped");
  ASSERT_FALSE(stopped.empty());
  EXPECT_EQ(stopped.back().id, uuid(7));
  EXPECT_EQ(stopped.back().detail["why"], "stop_while_asleep");

  // The same id again: the stored answer, and the mount is not asked again.
  send(command(uuid(7), "stop", "c1"));
  ASSERT_TRUE(wait_for([&] { return replies_to(uuid(7)).size() == 2; }));
  EXPECT_EQ(replies_to(uuid(7))[1], *reply);
  EXPECT_EQ(sim.count("K1"), stops_after);

  // An axis that does not stop: the answer says so.
  sim.start_motion(2, -50);
  // A new id is needed for this second stop, since uuid(7) would only bring back its stored
  // success. The axis keeps moving, so the attempt runs into give_up_after; the check matches the
  // start of the message and leaves out the time.
  sim.never_stops(2);
  send(command(uuid(8), "stop", "c1"));
  auto failed = reply_to(uuid(8));
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["status"], "failed");
  EXPECT_THAT((*failed).value("error", ""), HasSubstr("mount did not stop within"));
  auto failures = on_disk("axes_stop_failed");
  ASSERT_FALSE(failures.empty());
  EXPECT_EQ(failures.back().id, uuid(8));
  EXPECT_EQ(start_times().size(), 1u);
}

TEST_F(SleepLoop, OtherCommandWakesTheCaptureProgramWhichTakesItFirst) {
  idle_first_run();
  start();
  ASSERT_TRUE(fall_asleep());

  // A bad id is refused and wakes nothing.
  send(command("00000000-0000-4000-8000-00000000000A", "mount.park", "c1"));
  auto refused = reply_to("00000000-0000-4000-8000-00000000000A");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["status"], "rejected");
  // Gives a wrong wake-up time to show: a second start or a capture_woken event would appear here.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(start_times().size(), 1u);
  EXPECT_TRUE(on_disk("capture_woken").empty());

  send(command(uuid(9), "mount.park", "c1"));
  // Only a second run can give this answer, through the script's `reply * now done` rule; the
  // agent itself just holds the command until that run is up.
  auto reply = reply_to(uuid(9));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["status"], "done");  // answered by the woken capture program
  auto woken = on_disk("capture_woken");
  ASSERT_EQ(woken.size(), 1u);
  EXPECT_EQ(woken[0].detail, J(R"({"by":"mount.park"})"));
  EXPECT_EQ(start_times().size(), 2u);
  auto by_run = input_by_run();
  ASSERT_EQ(by_run.size(), 2u);
  // The woken run's first line after the link state is the held command.
  ASSERT_GE(by_run[1].size(), 2u);
  EXPECT_TRUE(by_run[1][0].contains("link"));
  EXPECT_EQ(by_run[1][1]["command"]["id"], uuid(9));
  EXPECT_EQ(by_run[1][1]["command"]["op"], "mount.park");
}

TEST_F(SleepLoop, StopRequestEndsSleepWithinAPass) {
  // Longer than the fixture's pass so that the bound means something: the stop may be noticed up
  // to 100 ms late, and 400 ms leaves room for the loop to wind down.
  timing.sleep.pass = 100ms;
  idle_first_run();
  start();
  ASSERT_TRUE(fall_asleep());
  const auto asked = std::chrono::steady_clock::now();
  finish();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 400ms);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(start_times().size(), 1u);
}

TEST_F(SleepLoop, StopAskedBeforeAWakingCommandStartsNothing) {
  // A long pass, so that the stop and the command both come while one pass waits.
  timing.sleep.pass = 3s;
  idle_first_run();
  start();
  ASSERT_TRUE(fall_asleep());
  std::this_thread::sleep_for(100ms);
  stop.request();
  send(command(uuid(9), "mount.park", "c1"));
  ASSERT_TRUE(wait_returned(20s));
  finish();
  EXPECT_EQ(result, false);
  EXPECT_EQ(start_times().size(), 1u);
  EXPECT_TRUE(on_disk("capture_woken").empty());
  for (const auto& c : commands_read()) EXPECT_NE(c["op"], "mount.park");
  // Neither run nor begun, the command is refused once and may be sent again.
  EXPECT_EQ(replies_to(uuid(9)),
            std::vector<json::Json>{J(R"({"id":")" + uuid(9) + R"(","status":"failed","error":")" +
                                      std::string(RESTARTING_TEXT) + R"("})")});
  for (const auto& l : ledger()) EXPECT_NE(l.id, uuid(9));
}

TEST_F(SleepLoop, SwitchDeadlinePassedWhileAsleepIsRecordedAtOnce) {
  idle_first_run();
  start();
  ASSERT_TRUE(fall_asleep());
  // The choice is written before upgrade.json because the loop is already running. The other way
  // round, it could roll back first and this write would then put capture-2 back.
  ASSERT_TRUE(write_worker_choice(station, dir / "capture-2"));
  // deadline_unix 1 is one second into 1970, so the switch is overdue as soon as the record is
  // seen. It is written during sleep, which leaves the sleeping loop as the one that must notice
  // it.
  write_file(station / "upgrade.json",
             R"({"id":"sw-1","previous":")" + FAKE.string() + R"(","next":")" + (dir / "capture-2").string() +
                 R"(","sha256":"ab","config":")" + config.string() + R"(","deadline_unix":1,"phase":"pending"})");
  ASSERT_TRUE(wait_for([&] { return !on_disk("switch_rolled_back_by_agent").empty(); }, 3s));
  // The fallback "x" is neither of the two programs, so a missing choice cannot pass for a
  // rollback.
  EXPECT_EQ(read_worker_choice(station, dir / "x"), FAKE);
  EXPECT_EQ(start_times().size(), 1u);  // still asleep
}

}  // namespace
}  // namespace tarvek::station::test
