// The wait before a restart: what hub commands get meanwhile, and the back-off.
#include <gtest/gtest.h>

#include <time.h>

#include "src/station/restart_wait.hpp"
#include "tests/station/loop_fixture.hpp"

namespace tarvek::station::test {
namespace {

// Each result is fed back in as the next input. 0 gives the floor of 5, the value then doubles,
// and 40 goes to 60 because 80 is over the cap, where it stays.
TEST(RestartDelay, FiveThenDoublingToSixty) {
  std::vector<std::uint32_t> seen;
  std::uint32_t d = 0;
  for (int i = 0; i < 7; ++i) seen.push_back(d = next_restart_delay(d));
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{5, 10, 20, 40, 60, 60, 60}));
  // Floor and cap apply to the doubled value, not to the input: 2 doubles to 4 and is raised to 5,
  // 3 doubles to 6 and is kept, 1000 is cut to 60.
  EXPECT_EQ(next_restart_delay(2), 5u);
  EXPECT_EQ(next_restart_delay(3), 6u);
  EXPECT_EQ(next_restart_delay(1000), 60u);
}

TEST(RestartText, IsTheFixedSeventyOneBytes) {
  // size() counts UTF-8 bytes, not characters: 14 full-width characters at 3 bytes each make 42,
  // and the ASCII tail with its leading space makes 29.
  EXPECT_EQ(RESTARTING_TEXT.size(), 71u);
  EXPECT_EQ(RESTARTING_TEXT, "拍摄程序正在重启，请稍后重试 (capture program restarting)");
}

// The two outcomes an axis stop can have. The stop cases below get their reply from these: the
// kind decides between done and failed, and the error text is passed on word for word.
const PendingEvent AXES_STOPPED{"axes_stopped", J(R"({"at":1.5,"by":"agent","state":"no mount","why":"ended"})")};
const PendingEvent AXES_FAILED{"axes_stop_failed",
                               J(R"({"at":1.5,"by":"agent","error":"open the mount to stop it: gone","why":"ended"})")};

struct WaitCase {
  const char* name;
  link::Command command;
  bool with_journal;
  const PendingEvent* last_axes;
  std::string reply;  // compact; empty: no reply at all
};

class RestartWait : public StationTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(RestartWait, AnswersWithoutTheCaptureProgram) {
  const auto& c = GetParam();
  if (c.with_journal) keep_journal();
  // The local tx hides the fixture's outbound tx, hence this->tx in the call below. The deadline
  // passed there is already reached, so a queued command has to be answered even when no waiting
  // time is left.
  auto [tx, rx] = async::BlockingQueue<link::Command>::make();
  tx.send(c.command);
  wait_serving_commands(rx, this->tx, journal_ptr(), *c.last_axes, std::chrono::steady_clock::now());
  auto out = sent();
  EXPECT_TRUE(rx.ended() || rx.size() == 0);  // taken from the queue either way
  if (c.reply.empty()) {
    EXPECT_TRUE(out.empty());
    return;
  }
  ASSERT_EQ(out.size(), 1u);
  auto* r = std::get_if<agent::Outbound::Reply>(&out[0].message);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->client, "c1");
  EXPECT_EQ(json::to_compact(r->value), c.reply);
  // Nothing was recorded: the same id may run once the capture program is back.
  EXPECT_FALSE(std::filesystem::exists(station / "commands.jsonl") &&
               !read_file(station / "commands.jsonl").empty());
}

// Compared as compact text, so the keys must stand in the order the writer puts them: error, id,
// status.
const std::string FAILED_RESTARTING = std::string(R"({"error":")") + std::string(RESTARTING_TEXT) +
                                      R"(","id":"i-1","status":"failed"})";

// A journal is passed with mount.park to show that it is still refused and not recorded.
// station.events depends on the journal: with an empty one it gets an empty list and last 0, with
// none it gets the restart text.
INSTANTIATE_TEST_SUITE_P(
    Commands, RestartWait,
    ::testing::Values(
        WaitCase{"park", command("i-1", "mount.park", "c1"), true, &AXES_STOPPED, FAILED_RESTARTING},
        WaitCase{"stop_after_stopped_axes", command("i-1", "stop", "c1"), false, &AXES_STOPPED,
                 R"({"id":"i-1","result":{"axes_stopped_by_agent":true,"cancelled":[]},"status":"done"})"},
        // The stop at the end of the run failed: that is said, no stop is claimed.
        WaitCase{"stop_after_failed_axes", command("i-1", "stop", "c1"), false, &AXES_FAILED,
                 R"({"error":"open the mount to stop it: gone","id":"i-1","status":"failed"})"},
        WaitCase{"events_without_journal", command("i-1", "station.events", "c1"), false, &AXES_STOPPED,
                 FAILED_RESTARTING},
        WaitCase{"events_from_journal", command("i-1", "station.events", "c1"), true, &AXES_STOPPED,
                 R"({"id":"i-1","result":{"events":[],"last":0},"status":"done"})"},
        WaitCase{"no_client", command("i-1", "mount.park"), true, &AXES_STOPPED, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The deadline equals the start time, so only the queued commands keep the wait going. ctx stays
// alive here, so the queue runs empty without ending.
TEST_F(StationTest, RestartWaitAnswersEveryQueuedCommandThenEndsAfterOneQuietMillisecond) {
  auto [ctx, crx] = async::BlockingQueue<link::Command>::make();
  for (int i = 0; i < 50; ++i) ctx.send(command("i-" + std::to_string(i), "mount.park", "c1"));
  const auto t0 = std::chrono::steady_clock::now();
  wait_serving_commands(crx, tx, nullptr, AXES_STOPPED, t0);
  EXPECT_EQ(sent().size(), 50u);
  EXPECT_EQ(crx.size(), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1ms);
}

// CPU time of the calling thread only; time spent asleep does not count. It suits the test below
// because the wait runs on the test's own thread.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

TEST_F(StationTest, RestartWaitSleepsOutAClosedQueue) {
  auto [ctx, crx] = async::BlockingQueue<link::Command>::make();
  ctx.send(command("i-1", "mount.park", "c1"));
  // Dropping the only sender ends the queue. A receive on it then no longer blocks, so the wait
  // has to sleep by itself: spinning for 400 ms would burn about 0.4 s of CPU, far over the 0.05 s
  // allowed.
  ctx.reset();
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = cpu_seconds();
  wait_serving_commands(crx, tx, nullptr, AXES_STOPPED, t0 + 400ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
  EXPECT_LT(cpu_seconds() - cpu0, 0.05);
  EXPECT_EQ(sent().size(), 1u);  // what was queued before the end is still answered
}

}  // namespace
}  // namespace tarvek::station::test
