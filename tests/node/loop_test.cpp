// The job loop with the fake stack worker.
#include <gtest/gtest.h>

#include <signal.h>

#include "platform/process.hpp"
#include "tests/node/loop_fixture.hpp"

namespace tarvek::node::test {
namespace {

using tarvek::test::read_file;
using tarvek::test::write_file;

// Script text for a worker that succeeds: one result line on its output, then exit code 0. The
// tests here write jobs.json and the scripts first, because run_until_ended starts the loop thread
// when start() has not been called. Afterwards they compare three records of the same run: the
// stored job, the journal's events and the log the fake worker keeps.
const std::string OK_RESULT = "out {\"result\":{\"fetch\":{\"n\":2},\"uploaded\":[\"u\"],\"stack\":{\"masters\":[1]}}}\nexit 0\n";

// The job already marked done checks that ended jobs are skipped: three jobs are listed, but the
// worker's log must hold just two starts.
TEST(JobLoop, RunsQueuedJobsInListOrderOneAfterTheOther) {
  LoopNode n;
  n.timing.idle_pass = std::chrono::seconds(60);  // the second job must not wait for an idle pass
  n.write_jobs({job("done-before", "done"), job("a", "queued", "p1"), job("b", "queued", "p2")});
  // The 100 ms sleep keeps "a" alive long enough for a second worker started too early to show up
  // as an overlap. It also gives the duration check below a known lower bound.
  n.script("a", "sleep 100\n" + OK_RESULT);
  n.script("b", OK_RESULT);
  ASSERT_TRUE(n.run_until_ended({"a", "b"}));

  auto starts = n.worker_log("start");
  auto ends = n.worker_log("end");
  ASSERT_EQ(starts.size(), 2u);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_TRUE(n.worker_log("overlap").empty());
  EXPECT_EQ(starts[0]["job"]["id"], "a");
  EXPECT_EQ(starts[1]["job"]["id"], "b");

  // The command line, priority, group and the job file as the worker saw it.
  const json::Json& s = starts[0];
  const std::string job_file = (n.data() / "node" / "jobs" / "a.json").string();
  EXPECT_EQ(s["argv"], json::Json::array({"job", "--config", n.context->config_path.string(), "--job", job_file}));
  EXPECT_EQ(s["nice"], 10);
  // A process group id equal to the pid means the worker leads its own group, apart from that of
  // the test process.
  EXPECT_EQ(s["pgid"], s["pid"]);
  // The worker's copy of the job still reads "queued", although the loop saves the running mark in
  // jobs.json before it starts the worker.
  EXPECT_EQ(s["job"]["state"], "queued");
  // Counts the fields of the job as the worker gets it, so adding or dropping one must be matched
  // here.
  EXPECT_EQ(s["job"].size(), 12u);
  // Both files exist for one run only: neither the job file nor the pid file may outlive the
  // worker.
  EXPECT_FALSE(std::filesystem::exists(job_file));
  EXPECT_FALSE(std::filesystem::exists(n.data() / "node" / "worker.pid"));

  for (const std::string id : {"a", "b"}) {
    EXPECT_EQ(n.kinds_of(id), (std::vector<std::string>{"stack_started", "stack_done"})) << id;
    const Job j = n.job_of(id);
    EXPECT_EQ(j.state, JobState::Done);
    EXPECT_TRUE(j.ended);
    EXPECT_FALSE(j.error);
    EXPECT_EQ(j.result, J(R"({"fetch":{"n":2},"uploaded":["u"],"stack":{"masters":[1]}})"));
  }
  EXPECT_EQ(n.events_of("a")[0].detail, J(R"({"job":"a","kind":"lights","site":"site-a","project":"p1"})"));
  json::Json end = n.end_detail("a");
  // The duration differs from run to run, so it is checked against a bound just under the scripted
  // sleep and then erased, which leaves an object that can be compared exactly.
  EXPECT_GT(end["seconds"].get<double>(), 0.09);
  end.erase("seconds");
  // The event carries a reduced form of the result, not the stored one: "masters" is the number 1
  // here where the job keeps the list [1], and the absent "colours" and "stacks" appear as null
  // and an empty list.
  EXPECT_EQ(end, J(R"({"job":"a","state":"done","error":null,"result":
                     {"colours":null,"fetch":{"n":2},"masters":1,"stacks":[],"uploaded":["u"]}})"));
  EXPECT_EQ(n.runner->stage(), nullptr);
}

// Uses a real process as the stale worker, so that its wait status proves how it ended. The job
// left as "running" has to go through a full run of its own afterwards.
TEST(JobLoop, StartUpKillsAStaleWorkerAndRunsALeftOverJobOnceMore) {
  LoopNode n;
  // A worker left by a previous agent, recorded in the pid file.
  n.script("stale", "sleep 60000\n");
  write_file(n.dir / "stale.json", R"({"id":"stale"})");
  // The test spawns this worker itself and is therefore its parent, which is what lets it collect
  // the exit status further down.
  auto stale = platform::spawn_process(FAKE_NODE_WORKERS "/tarvek-node", {"job", "--job", (n.dir / "stale.json").string()});
  ASSERT_TRUE(stale);
  // Without this wait the loop could kill the process before it logged its start, and the count of
  // two starts at the end would not hold.
  ASSERT_TRUE(wait_until([&] { return n.worker_log("start").size() == 1; }));
  write_file(n.data() / "node" / "worker.pid",
             "{\"pid\":" + std::to_string(stale->process.pid()) + ",\"program\":\"" FAKE_NODE_WORKERS "/tarvek-node\"}");
  n.write_jobs({job("left", "running")});
  n.script("left", OK_RESULT);
  ASSERT_TRUE(n.run_until_ended({"left"}));

  auto gone = stale->process.wait();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->text(), "terminated by signal 9 (SIGKILL)");
  auto ended = n.heard->of_kind("worker_ended");
  ASSERT_EQ(ended.size(), 1u);
  // The event carries no job id, since the process is known by its pid alone.
  EXPECT_FALSE(ended[0].id);
  EXPECT_EQ(ended[0].detail, (json::Json{{"pid", stale->process.pid()}, {"why", "left by the previous agent"}}));
  // The lower sequence number shows that the old worker was dealt with before the left-over job
  // started, so the two never ran side by side.
  EXPECT_LT(ended[0].seq, n.events_of("left")[0].seq);
  EXPECT_EQ(n.kinds_of("left"), (std::vector<std::string>{"stack_started", "stack_done"}));
  // One start belongs to the stale worker and one to "left", so the left-over job was run a single
  // time.
  EXPECT_EQ(n.worker_log("start").size(), 2u);
}

// A result counts only together with exit code 0. In every other ending the job fails, its stored
// result stays null, and the error is built from the exit status and the worker's error output.
TEST(JobLoop, EveryWayAWorkerFailsHasItsText) {
  struct Case {
    std::string name;
    std::string script;
    std::string error;
  };
  // The text after the colon is the last error line that is not blank: "first", "boom" and a line
  // of spaces give "boom". With no such line it reads "no output", even if a result was printed.
  const std::vector<Case> cases = {
      {"exit 0 without a result", "exit 0\n", "work program ended (exit code: 0): no output"},
      {"a result, then a failing exit", "out {\"result\":1}\nerr first\nerr boom\nerr   \nexit 3\n",
       "work program ended (exit code: 3): boom"},
      {"killed", "out {\"result\":1}\nraise 9\n", "work program ended (terminated by signal 9 (SIGKILL)): no output"},
      {"stdin end obeyed without a result", "close out\nexit 4\n", "work program ended (exit code: 4): no output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopNode n;
    n.write_jobs({job("j")});
    n.script("j", c.script);
    ASSERT_TRUE(n.run_until_ended({"j"}));
    const Job j = n.job_of("j");
    EXPECT_EQ(j.state, JobState::Failed);
    EXPECT_EQ(j.error, c.error);
    EXPECT_TRUE(j.result.is_null());
    EXPECT_EQ(n.kinds_of("j").back(), "stack_failed");
    EXPECT_EQ(n.end_detail("j")["error"], c.error);
    // A failed job's end event keeps the same five keys as a successful one, so a reader of events
    // need not handle a second shape.
    EXPECT_EQ(n.end_detail("j")["result"],
              J(R"({"colours":null,"fetch":null,"masters":null,"stacks":[],"uploaded":null})"));
  }
}

// Both failures happen before a worker exists, yet the job must still end as failed with a stored
// error instead of staying queued or running.
TEST(JobLoop, FailuresBeforeTheWorkerRuns) {
  {
    LoopNode n;
    // The folder does not exist, so starting the program fails and the error names the full path
    // that was tried.
    n.context->config.workers = (n.dir / "no-workers").string();
    n.write_jobs({job("j")});
    ASSERT_TRUE(n.run_until_ended({"j"}));
    EXPECT_EQ(n.job_of("j").error, "start " + (n.dir / "no-workers" / "tarvek-node").string() +
                                       ": No such file or directory (os error 2)");
    EXPECT_FALSE(std::filesystem::exists(n.data() / "node" / "worker.pid"));
    EXPECT_FALSE(std::filesystem::exists(n.data() / "node" / "jobs" / "j.json"));
  }
  {
    LoopNode n;
    // A plain file takes the place of the folder for job files. Writing the job file then fails,
    // and the empty worker log shows that no worker is started without one.
    write_file(n.data() / "node" / "jobs", "a file where the job files go");
    n.write_jobs({job("j")});
    ASSERT_TRUE(n.run_until_ended({"j"}));
    EXPECT_EQ(n.job_of("j").error, "Not a directory (os error 20)");
    EXPECT_TRUE(n.worker_log().empty());
  }
}

// Feeds the loop one line of each sort and checks what it becomes. Text that is not JSON, or not
// valid UTF-8, leaves no event and does not end the job.
TEST(JobLoop, LinesBecomeTheStageEventsAndTheResult) {
  LoopNode n;
  n.write_jobs({job(" odd/id ")});
  // The script goes under "default" because script() builds a file name from the id, and the slash
  // in this id would point into a subfolder.
  n.script("default",
           "raw out not json\\n\n"
           "raw out {\"progress\":\"\\xff\"}\\n\n"
           "out {\"progress\":{\"step\":\"fetch\"}}\n"
           "out {\"progress\":1,\"result\":\"first\"}\n"
           "out 42\n"
           "out {\"event\":{\"kind\":\"frames_fetched\",\"detail\":{\"n\":3}}}\n"
           "out {\"commit\":false}\n"
           "out {\"commit\":true}\n"
           "out {\"commit\":true}\n"
           "out {\"result\":null}\n"
           "exit 0\n");
  ASSERT_TRUE(n.run_until_ended({" odd/id "}));
  // The job file was named from the trimmed, sanitised id.
  EXPECT_EQ(n.worker_log("start")[0]["job_file"], (n.data() / "node" / "jobs" / "odd_id.json").string());
  // The line with both "progress" and "result" adds no stack_progress event. A false "commit" is
  // recorded as a mere stack_note, while each true one gives a stack_committing, repeats included.
  // Events keep the raw id, although the file name was sanitised.
  EXPECT_EQ(n.kinds_of(" odd/id "),
            (std::vector<std::string>{"stack_started", "stack_progress", "stack_note", "frames_fetched", "stack_note",
                                      "stack_committing", "stack_committing", "stack_done"}));
  auto ev = n.events_of(" odd/id ");
  EXPECT_EQ(ev[1].detail, J(R"({"step":"fetch"})"));
  EXPECT_EQ(ev[2].detail, nullptr);
  EXPECT_EQ(ev[3].detail, J(R"({"n":3})"));
  EXPECT_EQ(ev[5].detail, J(R"({"job":" odd/id "})"));
  // The last result line wins, null included.
  const Job j = n.job_of(" odd/id ");
  // A null result is still a result: the job is done, unlike one whose worker never printed a
  // result line.
  EXPECT_EQ(j.state, JobState::Done);
  EXPECT_TRUE(j.result.is_null());
}

TEST(JobLoop, TheStageFollowsProgressAndIsClearedAtTheEnd) {
  LoopNode n;
  n.write_jobs({job("j")});
  // The long sleep holds the worker open after the second progress line, so the stage can be
  // observed before the end of the job clears it.
  n.script("j", "out {\"progress\":{\"step\":1}}\nout {\"progress\":{\"step\":2}}\nsleep 60000\n");
  n.start();
  // Only the latest stage is kept, so the first step may be replaced between two polls. Waiting
  // for the second one is the reliable check.
  ASSERT_TRUE(wait_until([&] { return n.runner->stage() == J(R"({"step":2})"); }));
  EXPECT_EQ(n.runner->running_id(), "j");
  EXPECT_EQ(n.state_of("j"), "running");
  ASSERT_TRUE(cancel_queued_job(*n.runner, "j"));
  ASSERT_TRUE(n.run_until_ended({"j"}));
  EXPECT_EQ(n.runner->stage(), nullptr);
}

TEST(JobLoop, AFloodOfProgressLinesIsRecordedWholeAndInOrder) {
  LoopNode n;
  n.write_jobs({job("j")});
  n.script("j", "progress 20000\nout {\"result\":{}}\nexit 0\n");
  ASSERT_TRUE(n.run_until_ended({"j"}));
  auto ev = n.events_of("j");
  // 20000 progress events plus stack_started at the front and stack_done at the back.
  ASSERT_EQ(ev.size(), 20002u);
  for (std::size_t k = 1; k <= 20000; ++k) {
    ASSERT_EQ(ev[k].kind, "stack_progress");
    // Index 0 is stack_started, so the event at index k must carry the k-th number. A lost,
    // doubled or swapped line breaks the match at once.
    ASSERT_EQ(ev[k].detail["n"], k);
  }
  EXPECT_EQ(n.job_of("j").state, JobState::Done);
}

// A worker that ends at once after a burst of output is seen to have ended while much of what it
// wrote is still on its way through the reader: its last line still counts. The burst is lines
// that are not JSON (each found broken only at its end, dropped by the reader), so the reader
// is busy while the loop has nothing to take; a large pipe holds them all.
TEST(JobLoop, TheLastLinesOfAnEndedWorkerAreTaken) {
  LoopNode n;
  // With no wait for a line, the loop finds nothing to take while the reader is still working
  // through the burst, which is the moment this test is after.
  n.timing.line_wait = std::chrono::milliseconds(0);
  n.write_jobs({job("j")});
  std::string broken = "{\"result\":{\"n\":[";
  for (int i = 0; i < 300; ++i) broken += "1,";
  broken += "1]}\\n";  // one brace short
  // A broken line is 16 + 600 + 3 characters and a line end, 620 bytes, so 1600 of them take
  // 992000 bytes. That fits the 1048576-byte pipe together with the result line, and the worker
  // can exit without waiting for the reader.
  n.script("j", "pipe-size out 1048576\nfill out 1600 " + broken + "\nout {\"result\":{\"n\":1}}\nexit 0\n");
  ASSERT_TRUE(n.run_until_ended({"j"}));
  const Job j = n.job_of("j");
  EXPECT_EQ(j.state, JobState::Done);
  EXPECT_EQ(j.result, J(R"({"n":1})"));
}

// Before the commit a cancellation closes the worker's input and leaves it to end; after the
// commit the worker runs on undisturbed. In both cases a successful result wins over the
// cancellation, and a run without one ends as cancelled. The note "cancel_during_upload" goes into
// an object or replaces null, but a list has no place for it.
TEST(JobLoop, CancellingStopsTheWorkerOnlyBeforeItCommits) {
  struct Case {
    std::string name;
    std::string script;          // the worker waits in "sleep" for the cancellation
    bool commit_first;           // cancel once "stack_committing" is recorded
    std::string state;
    std::string error;           // "" for none
    std::string result;          // JSON
    bool stopped;                // the worker's input was closed (it ended by the script's stdin rule)
  };
  const std::vector<Case> cases = {
      {"before commit, worker obeys", "on-stdin-end exit 5\nout {\"progress\":1}\nsleep 60000\n", false, "cancelled",
       "cancelled", "null", true},
      // It answers the end of its input with a result: that still counts as done.
      {"before commit, worker ends with a result", "on-stdin-end stay\nout {\"progress\":1}\nwait-line\nout {\"result\":{\"a\":1}}\nexit 0\n",
       false, "done", "", R"({"a":1,"cancel_during_upload":true})", true},
      {"after commit, done", "on-stdin-end exit 5\nout {\"commit\":true}\nsleep 400\nout {\"result\":null}\nexit 0\n", true,
       "done", "", R"({"cancel_during_upload":true})", false},
      {"after commit, a list result is kept as it is", "on-stdin-end exit 5\nout {\"commit\":true}\nsleep 400\nout {\"result\":[1,2]}\nexit 0\n",
       true, "done", "", "[1,2]", false},
      {"after commit, failed", "on-stdin-end exit 5\nout {\"commit\":true}\nsleep 400\nexit 2\n", true, "cancelled",
       "cancelled", "null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopNode n;
    n.write_jobs({job("j")});
    n.script("j", c.script);
    n.start();
    // Cancelling only after the event is recorded fixes which side of the commit the request falls
    // on. Progress lines also come after "on-stdin-end" in the script, so that rule is already in
    // force.
    ASSERT_TRUE(wait_until([&] {
      auto k = n.kinds_of("j");
      return std::find(k.begin(), k.end(), c.commit_first ? "stack_committing" : "stack_progress") != k.end();
    }));
    auto r = cancel_queued_job(*n.runner, "j");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["cancelled"], "running");
    ASSERT_TRUE(n.run_until_ended({"j"}));
    const Job j = n.job_of("j");
    EXPECT_EQ(j.state.text(), c.state);
    EXPECT_EQ(j.error, c.error.empty() ? std::nullopt : std::optional<std::string>(c.error));
    EXPECT_EQ(j.result, J(c.result));
    // There is no separate event kind for a cancelled job: it ends with stack_failed, as a failed
    // one does.
    EXPECT_EQ(n.kinds_of("j").back(), c.state == "done" ? "stack_done" : "stack_failed");
    auto ends = n.worker_log("end");
    ASSERT_EQ(ends.size(), 1u);
    // The exit code tells who ended the worker: 5 comes from the rule for closed input, 0 and 2
    // from the script running to its last line. A 5 after a commit would mean that its input had
    // been closed.
    EXPECT_EQ(ends[0]["code"], c.stopped && c.state != "done" ? 5 : (c.state == "done" ? 0 : 2));
    EXPECT_FALSE(n.runner->cancel.load()) << "the flag does not reach the next job";
  }
}

TEST(JobLoop, AHungWorkerIsTerminatedAfterTheGrace) {
  LoopNode n;
  // Shortened from the fixture's 2000 ms, as this test has to sit through the whole grace.
  n.timing.stop_grace = std::chrono::milliseconds(300);
  n.write_jobs({job("j"), job("next", "queued", "p2")});
  // The worker ignores both the end of its input and the termination signal, so it has to be ended
  // by force. Otherwise it would sleep for a minute and hold up "next".
  n.script("j", "on-stdin-end stay\nignore-term\nout {\"progress\":1}\nsleep 60000\n");
  n.script("next", OK_RESULT);
  n.start();
  // The second event is the progress line, which follows the two rules in the script. Cancelling
  // earlier could catch the worker before it ignores anything.
  ASSERT_TRUE(wait_until([&] { return !n.events_of("j").empty() && n.kinds_of("j").size() >= 2; }));
  ASSERT_TRUE(cancel_queued_job(*n.runner, "j"));
  ASSERT_TRUE(n.run_until_ended({"j", "next"}));
  EXPECT_EQ(n.job_of("j").state, JobState::Cancelled);
  EXPECT_EQ(n.job_of("next").state, JobState::Done);
  EXPECT_TRUE(n.worker_log("overlap").empty());
  EXPECT_EQ(n.worker_log("end").size(), 1u) << "the hung one never ended by itself";
}

// Runs without the loop thread: the test makes the calls itself, which puts the cancellation
// exactly between choosing a job and marking it as running.
TEST(JobLoop, AJobCancelledAfterItWasChosenIsNotRun) {
  NodeFixture n;
  n.write_jobs({job("a"), job("b", "queued", "p2")});
  ASSERT_TRUE(cancel_queued_job(*n.runner, "a"));
  // mark_job_running can fail, or succeed with false. The helper insists on success, so the checks
  // below see a plain "not to be run" and not an error taken for one.
  const auto marked = [&](const std::string& id) {
    auto m = mark_job_running(*n.runner, id);
    EXPECT_TRUE(m) << id;
    return m && *m;
  };
  EXPECT_FALSE(marked("a"));
  EXPECT_FALSE(marked("missing"));
  EXPECT_EQ(n.states(), (std::vector<std::string>{"a:cancelled", "b:queued"}));
  EXPECT_TRUE(marked("b"));
  EXPECT_EQ(n.states(), (std::vector<std::string>{"a:cancelled", "b:running"}));
}

TEST(JobLoop, AWorkerThatClosesItsOutputAndRunsOnIsWaitedForWithoutSpinning) {
  LoopNode n;
  n.write_jobs({job("j")});
  // Closing the output 1.5 s before exiting separates the two ends: the loop sees no more lines
  // but still has to wait for the process. The result printed earlier must survive that wait.
  n.script("j", "out {\"result\":7}\nclose out\nsleep 1500\nexit 0\n");
  n.start();
  ASSERT_TRUE(n.run_until_ended({"j"}));
  EXPECT_EQ(n.job_of("j").result, 7);
  // A loop that spun on the ended output would have used most of the 1.5 s.
  EXPECT_LT(n.loop_cpu_seconds(), 0.5);
}

TEST(JobLoop, ScratchFolderIsRemovedOnlyForSinglePathComponents) {
  struct Case {
    std::string name;
    bool plain;
  };
  // A single component is not empty, not "." or "..", and has no slash, backslash, colon or NUL.
  // The NUL case passes its length, because the literal would otherwise be cut to "a" and count as
  // plain.
  const std::vector<Case> cases = {
      {"site-a", true}, {"a.b_c", true},      {"", false},     {".", false},  {"..", false},
      {"a/b", false},   {"a\\b", false},      {"c:", false},   {std::string("a\0x", 3), false},
      {" a ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_single_path_component(c.name), c.plain) << c.name;

  LoopNode n;
  Job plain = job("j1");
  Job nested = job("j2", "queued", "p2");
  // Two components, so the scratch folder of "j2" must be left alone even though the path exists
  // below.
  nested.site = "site-a/inner";
  Job nul = job("j3", "queued", "p3");
  // The length of 8 keeps the NUL and the "x" after it. Without it the site would be the ordinary
  // "site-a".
  nul.site = std::string("site-a\0x", 8);
  n.write_jobs({plain, nested, nul});
  n.script("default", OK_RESULT);
  const auto sites = n.data() / "sites";
  write_file(sites / "site-a" / "stacks" / "tmp" / "j1" / "part.fits", "x");
  write_file(sites / "site-a" / "inner" / "stacks" / "tmp" / "j2" / "part.fits", "x");
  write_file(sites / "site-a" / "keep.fits", "x");
  ASSERT_TRUE(n.run_until_ended({"j1", "j2", "j3"}));
  EXPECT_FALSE(std::filesystem::exists(sites / "site-a" / "stacks" / "tmp" / "j1"));
  EXPECT_TRUE(std::filesystem::exists(sites / "site-a" / "inner" / "stacks" / "tmp" / "j2" / "part.fits"));
  EXPECT_TRUE(std::filesystem::exists(sites / "site-a" / "keep.fits"));
}

// Checks job_end by itself. A result always gives "done", whatever the flag says; the flag decides
// between "cancelled" and "failed" only when there is none.
TEST(JobLoop, EndStateFromOutcomeAndCancelFlag) {
  struct Case {
    std::optional<std::string> result;  // JSON; none for a failure
    bool cancelled;
    std::string state, result_after;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"{\"a\":1}", false, "done", "{\"a\":1}", std::nullopt},
      {"{\"a\":1}", true, "done", "{\"a\":1,\"cancel_during_upload\":true}", std::nullopt},
      {"null", true, "done", "{\"cancel_during_upload\":true}", std::nullopt},
      {"\"text\"", true, "done", "\"text\"", std::nullopt},
      {std::nullopt, true, "cancelled", "null", "cancelled"},
      {std::nullopt, false, "failed", "null", "outer: inner"},
  };
  for (const auto& c : cases) {
    JobOutcome o;
    // Context goes in front of the cause, which gives "outer: inner". That text is stored only for
    // a failure; a cancelled job stores "cancelled" in its place.
    if (c.result) o.result = J(*c.result);
    else o.error = Error("inner").context("outer");
    JobEnd e = job_end(o, c.cancelled);
    EXPECT_EQ(e.state.text(), c.state);
    EXPECT_EQ(e.result, J(c.result_after));
    EXPECT_EQ(e.error, c.error);
  }
}

}  // namespace
}  // namespace tarvek::node::test
