// The night-log schedule with a scripted job: when runs start, that one runs at a time, and how
// a failure comes back.
#include <gtest/gtest.h>

#include <atomic>

#include "tests/station/files_fixture.hpp"

namespace tarvek::station::test {
namespace {

// A job that counts its runs and returns, for each, the outcome the test sends it (it waits
// for one; a closed outcome queue lets it succeed).
struct ScriptedJob {
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  async::BlockingQueue<Result<void>>::Sender outcomes;
  SharedNightLog call;

  ScriptedJob() {
    auto [tx, rx] = async::BlockingQueue<Result<void>>::make();
    outcomes = std::move(tx);
    auto shared_rx = std::make_shared<async::BlockingQueue<Result<void>>::Receiver>(std::move(rx));
    call = std::make_shared<const NightLogCall>([runs = runs, shared_rx]() -> Result<void> {
      runs->fetch_add(1);
      auto taken = shared_rx->take();
      if (auto* r = std::get_if<Result<void>>(&taken)) return std::move(*r);
      return {};
    });
  }
};

struct NightLogTest : ::testing::Test, FilesStation {
  ScriptedJob job;
  NightLogTest() {
    night_log = job.call;
    files.next_start = Instant::max();  // the files program stays out of these tests
  }
  ~NightLogTest() override {
    job.outcomes.reset();
    EXPECT_TRUE(finished());
  }
  bool finished() {
    return eventually([&] { return !files.night_log_running->load(); });
  }
  bool runs_reach(int n) {
    return eventually([&] { return job.runs->load() >= n; });
  }
};

TEST_F(NightLogTest, FirstRunAfterTheDelayThenAtMostOncePerPeriod) {
  call(T0);
  call(T0 + 59s);
  EXPECT_EQ(job.runs->load(), 0);
  call(T0 + 60s);
  ASSERT_TRUE(runs_reach(1));
  job.outcomes.send(Result<void>{});
  ASSERT_TRUE(finished());

  call(T0 + 179s);
  EXPECT_EQ(job.runs->load(), 1);
  call(T0 + 180s);
  ASSERT_TRUE(runs_reach(2));
  job.outcomes.send(Result<void>{});
  ASSERT_TRUE(finished());
  EXPECT_TRUE(events_on_disk().empty());  // a success records nothing
}

TEST_F(NightLogTest, RunThatOutlastsThePeriodDelaysTheNext) {
  call(T0 + 60s);
  ASSERT_TRUE(runs_reach(1));
  // Still running: due again, but no second thread.
  call(T0 + 180s);
  call(T0 + 400s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(job.runs->load(), 1);

  job.outcomes.send(Result<void>{});
  ASSERT_TRUE(finished());
  call(T0 + 401s);  // the first call after it finished
  ASSERT_TRUE(runs_reach(2));
  job.outcomes.send(Result<void>{});
  ASSERT_TRUE(finished());
  // The period counts from that start.
  call(T0 + 520s);
  EXPECT_EQ(job.runs->load(), 2);
  call(T0 + 521s);
  EXPECT_TRUE(runs_reach(3));
}

TEST_F(NightLogTest, FailureBecomesOneEventAtTheNextCall) {
  call(T0 + 60s);
  ASSERT_TRUE(runs_reach(1));
  job.outcomes.send(Result<void>(fail(Error("hub refused the 2024-03-10 log (503)").context("night log"))));
  ASSERT_TRUE(finished());
  EXPECT_TRUE(events_of("night_log_failed").empty());  // recorded by the loop, not the thread

  call(T0 + 61s);
  call(T0 + 62s);
  auto failed = events_of("night_log_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].id, std::nullopt);
  EXPECT_EQ(failed[0].detail, (json::Json{{"error", "night log: hub refused the 2024-03-10 log (503)"}}));

  // The schedule goes on unchanged.
  call(T0 + 180s);
  EXPECT_TRUE(runs_reach(2));
}

TEST_F(NightLogTest, NoJobNoRuns) {
  night_log = nullptr;
  call(T0 + 60s);
  call(T0 + 1000s);
  EXPECT_FALSE(files.night_log_running->load());
  EXPECT_EQ(job.runs->load(), 0);
}

TEST(NightLogThread, FailureAfterTheLoopHasGoneIsDropped) {
  auto [tx, rx] = NightLogErrors::make();
  auto running = std::make_shared<std::atomic<bool>>(true);
  rx.close();
  auto job = std::make_shared<const NightLogCall>([] { return Result<void>(fail("unreachable")); });
  run_background_task(job, tx, running);
  EXPECT_FALSE(running->load());
  EXPECT_EQ(job.use_count(), 1);  // the thread let go of its copy
}

TEST(NightLogThread, UploadThatThrowsStillFreesTheSchedule) {
  auto [tx, rx] = NightLogErrors::make();
  auto running = std::make_shared<std::atomic<bool>>(false);
  auto job = std::make_shared<const NightLogCall>([]() -> Result<void> { throw std::runtime_error("boom"); });
  ASSERT_TRUE(start_night_log_thread(job, tx, running));
  EXPECT_TRUE(eventually([&] { return !running->load(); }));
  EXPECT_TRUE(start_night_log_thread(job, tx, running));
  EXPECT_TRUE(eventually([&] { return !running->load(); }));
}

}  // namespace
}  // namespace tarvek::station::test
