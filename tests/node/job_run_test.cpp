// The rules of one job's run over what the worker wrote, its state and the time, without a worker.
#include <gtest/gtest.h>

#include "src/node/job_loop_internal.hpp"
#include "tests/node/node_fixture.hpp"

namespace tarvek::node::test {
namespace {

using namespace std::chrono_literals;

// What one line did: "stage={...} event={kind} {detail}" with absent parts left out.
std::string actions_text(const LineActions& a) {
  std::string out;
  if (a.stage) out += "stage=" + json::to_compact(*a.stage);
  if (a.event) out += std::string(out.empty() ? "" : " ") + "event=" + a.event->kind + " " + json::to_compact(a.event->detail);
  return out;
}

TEST(JobRun, EachWorkerLineGivesItsStageAndEvent) {
  struct Case {
    std::string line;
    std::string actions;
    bool committing;
    std::string result;  // "" while none
  };
  const Case cases[] = {
      {R"({"result":{"stacks":[]}})", "", false, R"({"stacks":[]})"},
      {R"({"result":null})", "", false, "null"},
      {R"({"commit":true})", R"(event=stack_committing {"job":"j1"})", true, ""},
      {R"({"commit":"yes"})", R"(event=stack_note null)", false, ""},
      {R"({"progress":{"done":3}})", R"(stage={"done":3} event=stack_progress {"done":3})", false, ""},
      {R"({"event":{"kind":"stack_filter","detail":{"filter":"Ha"}}})", R"(event=stack_filter {"filter":"Ha"})", false, ""},
      {R"({"event":{"detail":[1]}})", R"(event=stack_note [1])", false, ""},
      {R"("a text")", R"(event=stack_note null)", false, ""},
  };
  for (const auto& c : cases) {
    JobRun run;
    run.id = "j1";
    const LineActions a = on_worker_line(run, classify_worker_line(J(c.line)));
    EXPECT_EQ(actions_text(a), c.actions) << c.line;
    EXPECT_EQ(run.committing, c.committing) << c.line;
    EXPECT_EQ(run.result ? json::to_compact(*run.result) : "", c.result) << c.line;
  }
}

TEST(JobRun, ALaterLineKeepsTheCommitAndTheLastResultWins) {
  JobRun run;
  run.id = "j1";
  for (const char* line : {R"({"result":1})", R"({"commit":true})", R"({"progress":2})", R"({"result":3})"}) {
    (void)on_worker_line(run, classify_worker_line(J(line)));
  }
  EXPECT_TRUE(run.committing);
  ASSERT_TRUE(run.result);
  EXPECT_EQ(*run.result, 3);
}

TEST(JobRun, ACancelStopsARunningWorkerUntilItCommits) {
  struct Case {
    bool cancel, committing, running, stop;
  };
  const Case cases[] = {
      {false, false, true, false}, {true, false, true, true},   {true, true, true, false},
      {true, false, false, false}, {false, true, false, false},
  };
  for (const auto& c : cases) {
    JobRun run;
    run.committing = c.committing;
    EXPECT_EQ(stop_worker_now(run, c.cancel, c.running), c.stop) << c.cancel << c.committing << c.running;
  }
}

TEST(JobRun, AWaitWithoutALineDrainsAnEndedWorkerAndWaitsOutAClosedOutput) {
  NodeTiming timing;
  timing.line_wait = 500ms;
  timing.exit_drain = 2000ms;
  const JobClock::time_point t0{std::chrono::seconds(100)};
  struct Case {
    bool running, output_ended;
    JobClock::duration now_after;  // since the wait began
    EmptyWait what;
    JobClock::duration until_after;
  };
  const Case cases[] = {
      // An ended worker is drained from now on, whatever its output did.
      {false, false, 500ms, EmptyWait::Drain, 2500ms},
      {false, true, 10ms, EmptyWait::Drain, 2010ms},
      // A worker that runs with its output open is simply waited for again.
      {true, false, 500ms, EmptyWait::WaitAgain, 0ms},
      // One that closed its output early: the rest of the line wait is slept, none once it is over.
      {true, true, 10ms, EmptyWait::WaitOutRest, 500ms},
      {true, true, 500ms, EmptyWait::WaitAgain, 0ms},
      {true, true, 900ms, EmptyWait::WaitAgain, 0ms},
  };
  for (const auto& c : cases) {
    const EmptyWaitStep step = on_empty_wait(c.running, c.output_ended, t0, t0 + c.now_after, timing);
    EXPECT_EQ(step.what, c.what) << c.running << c.output_ended << c.now_after.count();
    if (c.what != EmptyWait::WaitAgain) {
      EXPECT_EQ(step.until - t0, c.until_after) << c.running << c.output_ended;
    }
  }
}

TEST(JobRun, TheOutcomeTakesTheResultOnlyFromAWorkerThatExitedWell) {
  struct Case {
    std::optional<std::string> result;
    bool success;
    std::string stderr_line;
    bool cancel;
    std::string expected;  // "result {value}" or the error
  };
  const Case cases[] = {
      {R"({"n":1})", true, "", false, R"(result {"n":1})"},
      {R"({"n":1})", true, "", true, R"(result {"n":1})"},
      {std::nullopt, true, "", false, "work program ended (exit code: 0): no output"},
      {R"({"n":1})", false, "bad frame", false, "work program ended (exit code: 3): bad frame"},
      {std::nullopt, false, "", true, "cancelled"},
      {R"({"n":1})", false, "killed", true, "cancelled"},
  };
  for (const auto& c : cases) {
    JobRun run;
    if (c.result) run.result = J(*c.result);
    worker::WorkerExit exit;
    exit.success = c.success;
    exit.status = c.success ? "exit code: 0" : "exit code: 3";
    exit.error = c.stderr_line;
    const JobOutcome out = run_outcome(std::move(run), exit, c.cancel);
    const std::string got = out.result ? "result " + json::to_compact(*out.result) : error_chain_text(out.error);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(JobRun, TheIdleGapCheckIsDueOncePerInterval) {
  NodeTiming timing;
  timing.gap_check_interval = std::chrono::seconds(600);
  EXPECT_TRUE(gap_check_due(0, 600, timing));
  EXPECT_TRUE(gap_check_due(1000, 1600, timing));
  EXPECT_FALSE(gap_check_due(1000, 1599, timing));
  EXPECT_FALSE(gap_check_due(1000, 999, timing));  // a clock set back waits for the interval again
}

TEST(JobRun, OnlyADoneJobEndsWithStackDone) {
  JobEnd end;
  for (auto [state, kind] : {std::pair{JobState::Done, "stack_done"}, std::pair{JobState::Failed, "stack_failed"},
                             std::pair{JobState::Cancelled, "stack_failed"}}) {
    end.state = state;
    EXPECT_STREQ(job_end_event(end), kind) << end.state.text();
  }
}

}  // namespace
}  // namespace tarvek::node::test
