// Capture programs that misbehave, against the supervisor loop: whatever the program does (reads
// nothing, writes on after its input closed, stays silent while the hub keeps asking), the loop
// keeps answering, and a stop is acted on within its bound.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <thread>

#include "src/station/supervise.hpp"
#include "tests/station/loop_fixture.hpp"

namespace tarvek::station::test {
namespace {

const std::string STATE = R"(out {"state":{}})";

struct HostileCase {
  const char* name = "";
  std::string script{};
  // What the hub does once the run is up (before the stop flag, when the case asks for it).
  std::function<void(LoopRig&)> provoke = [](LoopRig&) {};
  bool feed = false;       // "station.state" every 30 ms from then on, until the outcome
  bool stop_flag = true;   // the service stop is asked for after `provoke`
  // The outcome: the first run ends for `why` with `status`, no earlier than `at_least` and
  // well within `bound` (generous: a loaded machine stretches everything).
  std::string why{};
  std::string status{};  // empty: either end will do
  std::chrono::milliseconds at_least{0};
  std::chrono::milliseconds bound{30'000};
  std::function<void(LoopRig&)> check = [](LoopRig&) {};
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

json::Json not_reachable(const std::string& id) {
  return json::Json{{"id", id}, {"status", "failed"}, {"error", std::string(NOT_REACHABLE_TEXT)}};
}

// The ledger holds the start of the command.
bool begun(LoopRig& r, const std::string& id) {
  auto l = r.ledger();
  return std::any_of(l.begin(), l.end(), [&](const Ledger& e) { return e.id == id; });
}

class Hostile : public ::testing::TestWithParam<HostileCase>, public LoopRig {};

TEST_P(Hostile, EndsWithinItsBound) {
  const HostileCase& c = GetParam();
  timing.worker.input_write = 300ms;
  params.stop_grace = 1s;
  script(c.script);
  start();
  ASSERT_TRUE(wait_for([&] { return !states().empty(); }));

  std::atomic<bool> feeding{c.feed};
  std::thread feeder([&] {
    for (int n = 50'000; feeding; ++n) {
      send(command(uuid(n), "station.state", "poller"));
      std::this_thread::sleep_for(30ms);
    }
  });
  c.provoke(*this);
  const auto asked = std::chrono::steady_clock::now();
  if (c.stop_flag) stop.request();
  const bool in_bound = wait_for(
      [&] { return c.stop_flag ? returned.load() : !events("worker_ended").empty(); }, c.bound);
  const auto took = std::chrono::steady_clock::now() - asked;
  feeding = false;
  feeder.join();
  if (!in_bound) kill_capture();  // let a stuck loop go, so that the test ends
  EXPECT_TRUE(in_bound) << "the run did not end within " << c.bound.count() << " ms";
  finish();

  EXPECT_GE(took, c.at_least);
  auto ended = events("worker_ended");
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(ended[0]["detail"]["why"], c.why);
  if (!c.status.empty()) {
    EXPECT_EQ(ended[0]["detail"]["status"], c.status);
  }
  // The end of the run, then the stop of the axes.
  auto on_disk = events_on_disk();
  auto first_end = std::find_if(on_disk.begin(), on_disk.end(), [](const link::Event& e) { return e.kind == "worker_ended"; });
  ASSERT_NE(first_end, on_disk.end());
  ASSERT_NE(first_end + 1, on_disk.end());
  EXPECT_EQ((first_end + 1)->kind, "axes_stopped");
  EXPECT_EQ((first_end + 1)->detail["why"], c.why);
  c.check(*this);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, Hostile,
    ::testing::Values(
        HostileCase{
            .name = "InputNeverReadUnderPolling",
            .script = "stdin-reader off\n" + HELLO_JOURNAL + "\n" + STATE + "\n",
            // About 240 bytes each, 96 KB in all: more than the pipe holds.
            .provoke =
                [](LoopRig& r) {
                  for (int i = 1; i <= 400; ++i) {
                    r.send(command(uuid(i), "station.state", "poller", json::Json(std::string(160, 'p'))));
                  }
                  r.send(command(uuid(1000), "stop", "c1"));
                  // The stop flag comes once the hub's stop has been taken: one that came
                  // earlier would leave it in the queue.
                  ASSERT_TRUE(r.wait_for([&] { return begun(r, uuid(1000)); }, 20s));
                },
            .why = "service_stop",
            .status = "terminated by signal 15 (SIGTERM)",
            .at_least = 1s,
            .check =
                [](LoopRig& r) {
                  auto stop_reply = r.reply_to(uuid(1000), 1s);
                  ASSERT_TRUE(stop_reply);
                  EXPECT_EQ(*stop_reply, not_reachable(uuid(1000)));
                  EXPECT_EQ(r.replies_to(uuid(400)).at(0), not_reachable(uuid(400)));
                }},
        HostileCase{
            .name = "InputNeverReadOneLargeCommand",
            .script = "stdin-reader off\n" + HELLO_JOURNAL + "\n" + STATE + "\n",
            .provoke = [](LoopRig& r) {
              r.send(command(uuid(1), "files.put", "c1", json::Json(std::string(200'000, 'x'))));
              ASSERT_TRUE(r.reply_to(uuid(1), 20s));
            },
            .why = "service_stop",
            .status = "terminated by signal 15 (SIGTERM)",
            .at_least = 1s,
            .check = [](LoopRig& r) { EXPECT_EQ(r.replies_to(uuid(1)).at(0), not_reachable(uuid(1))); }},
        HostileCase{
            .name = "WritesOnAfterItsInputClosed",
            .script = "on-stdin-end stay\n" + HELLO_JOURNAL + "\n" + STATE + "\nevery 10 out {\"state\":{\"busy\":1}}\n",
            .why = "service_stop",
            .status = "terminated by signal 15 (SIGTERM)",
            .at_least = 1s},
        HostileCase{
            .name = "SilentUnderACommandFeed",
            .script = "reply * never\n" + HELLO_JOURNAL + "\n" + STATE + "\n",
            .provoke = [](LoopRig&) { std::this_thread::sleep_for(300ms); },
            .feed = true,
            .why = "service_stop",
            .status = "exit code: 0",
            .bound = 10s},
        HostileCase{
            .name = "UnansweredHubStopUnderACommandFeed",
            .script = "reply * never\n" + HELLO_JOURNAL + "\n" + STATE + "\n",
            .provoke = [](LoopRig& r) { r.send(command(uuid(1), "stop", "c1")); },
            .feed = true,
            .stop_flag = false,
            .why = "stop_not_answered",
            .bound = 10s}),
    [](const auto& info) { return std::string(info.param.name); });

// A capture program that stops reading while commands wait for room in its input: the loop
// keeps answering, relaying and stopping meanwhile, and each waiting command is answered once.
TEST(LoopInput, InputThatFindsNoRoomLeavesTheLoopServing) {
  const struct {
    const char* name;
    std::chrono::milliseconds input_write;
    bool stop_flag;  // asked for while the commands wait; else they wait out their bound
  } cases[] = {{"stop asked for meanwhile", 30s, true}, {"write bound passes", 1s, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRig r;
    r.timing.worker.input_write = c.input_write;
    r.params.stop_grace = 1s;
    r.params.stop_answer_timeout = 60s;
    r.script("stdin-reader off\n" + HELLO_JOURNAL + "\n" + STATE + "\n");
    r.start();
    ASSERT_TRUE(r.wait_for([&] { return !r.states().empty(); }));
    const auto began = std::chrono::steady_clock::now();
    // More than the pipe holds, then one behind it.
    r.send(command(uuid(1), "files.put", "c1", json::Json(std::string(200'000, 'x'))));
    r.send(command(uuid(2), "station.state", "c2"));
    // What the agent answers itself is answered while those wait.
    r.send(command("NOT-A-UUID", "mount.park", "c3"));
    r.send(command(uuid(3), "station.events", "c3"));
    auto refused = r.reply_to("NOT-A-UUID", 10s);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["status"], "rejected");
    auto events = r.reply_to(uuid(3), 10s);
    ASSERT_TRUE(events);
    EXPECT_EQ((*events)["status"], "done");
    r.link.replace(json::Json{{"host", "hub.example"}, {"up", true}});  // relayed behind them
    if (c.stop_flag) {
      r.stop.request();
      ASSERT_TRUE(r.wait_returned(15s)) << "the stop waited for the write";
    } else {
      ASSERT_TRUE(r.wait_for([&] { return !r.replies_to(uuid(2)).empty(); }, 20s));
      EXPECT_GE(std::chrono::steady_clock::now() - began, c.input_write);
      // Its input closed for good, the next command fails at once; the run goes on.
      r.send(command(uuid(4), "mount.park", "c4"));
      auto later = r.reply_to(uuid(4), 5s);
      ASSERT_TRUE(later);
      EXPECT_EQ(*later, not_reachable(uuid(4)));
      EXPECT_TRUE(r.events("worker_ended").empty());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
    r.finish();
    for (int id : {1, 2}) {
      EXPECT_EQ(r.replies_to(uuid(id)), std::vector<json::Json>{not_reachable(uuid(id))}) << id;
      bool stored = false;
      for (const auto& l : r.ledger())
        if (l.id == uuid(id) && l.reply) stored = json::to_compact(l.reply->to_generic()) == json::to_compact(not_reachable(uuid(id)));
      EXPECT_TRUE(stored) << id;
    }
    EXPECT_TRUE(r.events("interrupted").empty());
  }
}

// Lines that waited for room reach a program that reads again whole and in order.
TEST_F(LoopTest, InputThatWaitedReachesTheProgramInOrder) {
  timing.worker.input_write = 30s;
  script("stdin-reader off\nreply * now done\n" + HELLO_JOURNAL + "\n" + STATE + "\nsleep 1500\nread-stdin\n");
  start();
  ASSERT_TRUE(wait_for([&] { return !states().empty(); }));
  for (int i = 1; i <= 6; ++i) {
    send(command(uuid(i), "files.put", "c1", json::Json(std::string(i % 2 ? 100'000 : 10, 'a' + i))));
  }
  ASSERT_TRUE(wait_for([&] { return !replies_to(uuid(6)).empty(); }, 20s));
  finish();
  auto read = commands_read();
  ASSERT_EQ(read.size(), 6u);
  for (int i = 1; i <= 6; ++i) {
    EXPECT_EQ(read[i - 1]["id"], uuid(i));
    EXPECT_EQ(read[i - 1]["args"], std::string(i % 2 ? 100'000 : 10, 'a' + i));
    EXPECT_EQ(replies_to(uuid(i)).at(0)["status"], "done");
  }
}

TEST_F(LoopTest, StopDuringTheHelloWaitIsActedOnAtOnce) {
  timing.hello_wait = 60s;
  script("sleep 0\n");  // says nothing, and ends when its input does
  start();
  ASSERT_TRUE(wait_for([&] { return fs::exists(station / "worker.pid"); }));
  const auto asked = std::chrono::steady_clock::now();
  stop.request();
  const bool in_bound = wait_returned(20s);
  EXPECT_TRUE(in_bound) << "still waiting for the hello";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
  finish();
  EXPECT_EQ(result, false);
  EXPECT_FALSE(fs::exists(station / "worker.pid"));  // the program was ended and collected
}

TEST_F(LoopTest, OutputKeptOpenByWhatAnEndedProgramLeftDoesNotHoldTheEnd) {
  // The program ends at once; what it started in the background writes on to its output.
  const fs::path program = dir / "leaves-a-writer";
  write_file(program,
             "#!/bin/sh\n"
             "echo '{\"hello\":{\"journal\":\"agent\"}}'\n"
             "( while :; do echo '{\"state\":{}}'; sleep 0.01; done ) &\n"
             "exit 0\n");
  fs::permissions(program, fs::perms::owner_all);
  params.default_capture_program = program;
  timing.drain_wait = 300ms;  // far longer than the writer's gaps
  start();
  ASSERT_TRUE(wait_for([&] { return fs::exists(station / "worker.pid"); }));
  const pid_t group = static_cast<pid_t>((*json::parse_generic(read_file(station / "worker.pid")))["pid"].get<int>());
  const bool ended = wait_event("worker_ended", 1, 20s);
  ::killpg(group, SIGKILL);
  ASSERT_TRUE(ended);
  finish();
  EXPECT_EQ(events("worker_ended")[0]["detail"]["why"], "ended");
  EXPECT_EQ(events("worker_ended")[0]["detail"]["status"], "exit code: 0");
}

}  // namespace
}  // namespace tarvek::station::test
