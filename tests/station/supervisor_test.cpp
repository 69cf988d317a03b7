// The supervisor loop against fake-capture: starts and restarts, the hello, the routing of hub
// commands, the end of a run and the stop of the loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include "platform/process.hpp"
#include "src/station/end_run.hpp"
#include "src/station/supervise.hpp"
#include "tests/station/loop_fixture.hpp"

namespace tarvek::station::test {
namespace {

using ::testing::HasSubstr;

std::vector<std::string> kinds(const std::vector<link::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.kind);
  return out;
}

// ------------------------------------------------------------------ restarts and back-off

struct BackOffCase {
  const char* name;
  std::string script;  // after "runs" and "stamp"
  std::chrono::milliseconds long_run;
  std::vector<int> gaps;  // expected waits between starts, in back-off seconds of 30 ms
};

class BackOff : public ::testing::TestWithParam<BackOffCase> {};

// The gaps are measured on the wall clock and include starting the program and the journal's
// flushes, which a loaded machine can stretch by hundreds of milliseconds. A gap shorter than its
// wait is a fault at once; one too long only when it is too long in every one of three runs.
TEST_P(BackOff, WaitsBetweenStarts) {
  const auto& c = GetParam();
  std::string too_long;
  for (int attempt = 0; attempt < 3; ++attempt) {
    LoopRig rig;
    rig.timing.backoff_second = 30ms;
    rig.timing.long_run = c.long_run;
    rig.script("runs " + (rig.dir / "runs").string() + "\nstamp " + rig.stamps.string() + "\n" + HELLO_JOURNAL +
               "\n" + c.script);
    rig.start();
    ASSERT_TRUE(rig.wait_for([&] { return rig.start_times().size() >= c.gaps.size() + 1; }, 30s));
    rig.finish();
    auto t = rig.start_times();
    too_long.clear();
    for (std::size_t i = 0; i < c.gaps.size(); ++i) {
      const double gap_ms = (t[i + 1] - t[i]) * 1000;
      const double want = c.gaps[i] * 30.0;
      ASSERT_GE(gap_ms, want) << "before start " << i + 2;
      if (gap_ms >= want + 140) {
        too_long += "before start " + std::to_string(i + 2) + ": " + std::to_string(gap_ms) + " ms for " +
                    std::to_string(want) + " ms; ";
      }
    }
    // Every run ends with one "worker_ended" and then one axes event.
    const auto all = kinds(rig.events_on_disk());
    ASSERT_FALSE(all.empty());
    ASSERT_EQ(all.front(), "axes_stopped");
    std::vector<std::string> after_start(all.begin() + 1, all.end());
    ASSERT_GE(after_start.size(), 2 * c.gaps.size());
    for (std::size_t i = 0; i + 1 < after_start.size(); i += 2) {
      ASSERT_EQ(after_start[i], "worker_ended");
      ASSERT_EQ(after_start[i + 1], "axes_stopped");
    }
    ASSERT_EQ(rig.axes_calls.load(), static_cast<int>(1 + after_start.size() / 2));
    if (too_long.empty()) break;
  }
  EXPECT_EQ(too_long, "") << "in all three runs";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, BackOff,
    ::testing::Values(
        // 5, 10, 20, 40, 60, 60 seconds.
        BackOffCase{"crashing", "exit 0", 10s, {5, 10, 20, 40, 60, 60}},
        // The second run lasts past the long-run mark: restarted at once (its own 400 ms), and
        // the next short run waits 5 again, not 10.
        BackOffCase{"long_run_resets", "on-run 2 sleep 400\nexit 0", 300ms, {5, 400 / 30, 5}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoopTest, StartFailureIsReportedAndCommandsAreServedMeanwhile) {
  params.default_capture_program = dir / "no-such-program";
  ::testing::internal::CaptureStderr();
  start();
  send(command(uuid(1), "mount.park", "c1"));
  send(command(uuid(2), "stop", "c1"));
  auto park = reply_to(uuid(1));
  auto stop_reply = reply_to(uuid(2));
  finish();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(park && stop_reply);
  EXPECT_EQ((*park)["status"], "failed");
  EXPECT_EQ((*park)["error"], std::string(RESTARTING_TEXT));
  EXPECT_EQ(json::to_compact(*stop_reply),
            R"({"id":")" + uuid(2) + R"(","result":{"axes_stopped_by_agent":true,"cancelled":[]},"status":"done"})");
  const std::string program = (dir / "no-such-program").string();
  EXPECT_THAT(err, HasSubstr("agent: start " + program + ": "));
  // Never started, so never handed a journal: the events are printed when the loop ends.
  EXPECT_THAT(err, HasSubstr(R"(agent: worker_start_failed {"error":"start )" + program));
  EXPECT_THAT(err, HasSubstr(R"("program":")" + program + "\"}"));
  EXPECT_THAT(err, HasSubstr(R"("why":"agent_started"})"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("worker_ended")));
}

TEST_F(LoopTest, OrphansOfBothPidFilesAreEndedAndReported) {
  write_file(dir / "orphan.txt", "on-stdin-end stay\n");
  ::setenv("FAKE_CAPTURE_SCRIPT", (dir / "orphan.txt").c_str(), 1);
  std::vector<platform::SpawnedProcess> orphans;
  for (const char* file : {"worker.pid", "files.pid"}) {
    auto p = platform::spawn_process(FAKE, {});
    ASSERT_TRUE(p) << error_chain_text(p.error());
    write_file(station / file, worker::PidFile{p->process.pid(), FAKE.string()}.to_text());
    orphans.push_back(std::move(*p));
  }
  script(HELLO_JOURNAL + "\n");
  start();
  ASSERT_TRUE(wait_event("files_orphan_ended"));
  finish();
  for (auto& o : orphans) {
    auto status = o.process.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "terminated by signal 9 (SIGKILL)");
  }
  auto events = events_on_disk();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(kinds(events)[0], "worker_orphan_ended");
  EXPECT_EQ(events[0].detail, json::Json({{"pid", orphans[0].process.pid()}}));
  EXPECT_EQ(kinds(events)[1], "files_orphan_ended");
  EXPECT_EQ(events[1].detail, json::Json({{"pid", orphans[1].process.pid()}}));
  EXPECT_EQ(kinds(events)[2], "axes_stopped");
}

TEST_F(LoopTest, StopAskedBeforeTheLoopStartsNothing) {
  script("stamp " + stamps.string() + "\n");
  stop.request();
  ::testing::internal::CaptureStderr();
  start();
  thread.join();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, false);
  EXPECT_FALSE(fs::exists(stamps));
  EXPECT_THAT(err, HasSubstr(R"(agent: axes_stopped {"at":)"));
  EXPECT_THAT(err, HasSubstr(R"("by":"agent","state":"no mount","why":"agent_started"})"));
}

// ------------------------------------------------------------------ the hello

TEST_F(LoopTest, JournalKeptAcrossRunsAndClosedByAHelloWithoutIt) {
  script("runs " + (dir / "runs").string() + "\n" + "on-run 1 " + HELLO_JOURNAL + "\n" + "on-run 2 " +
         HELLO_JOURNAL + "\n" + R"(on-run 3+ out {"hello":{"files":true}})" + "\nsleep 150\nexit 0\n");
  start();
  ASSERT_TRUE(wait_for([&] { return input_by_run().size() >= 4; }, 20s));
  finish();
  // Runs 1 and 2 kept one journal; run 3's hello took it back, so the events of run 3 reached
  // run 4 as {"event"} lines rather than the journal.
  auto events = events_on_disk();
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"axes_stopped", "worker_ended", "axes_stopped", "worker_ended",
                                                     "axes_stopped"}));
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_EQ(events[i].seq, events[i - 1].seq + 1);
  auto runs = input_by_run();
  ASSERT_GE(runs[3].size(), 3u);
  EXPECT_EQ(runs[3][1]["event"]["kind"], "worker_ended");
  EXPECT_EQ(runs[3][1]["event"]["detail"]["why"], "ended");
  EXPECT_EQ(runs[3][2]["event"]["kind"], "axes_stopped");
  // Run 3 began with nothing pending: the journal had taken run 2's events.
  EXPECT_EQ(runs[2].size(), 1u);
}

TEST_F(LoopTest, NoHelloMeansNoJournalAndCommandsForwardedUnchecked) {
  timing.hello_wait = 300ms;
  script("reply * now done {\"ok\":1}\n");
  start();
  const std::string upper = "0000000A-0000-4000-8000-000000000001";
  send(command(upper, "Mount-Park", "c1"));
  auto r = reply_to(upper);
  finish();
  ASSERT_TRUE(r);
  EXPECT_EQ(json::to_compact(*r), R"({"id":")" + upper + R"(","result":{"ok":1},"status":"done"})");
  EXPECT_FALSE(fs::exists(station / "commands.jsonl"));
  EXPECT_FALSE(fs::exists(station / "events.jsonl"));
  // The run's first line is the link, sent once the hello wait ran out; then the events made
  // before it, for the capture program to record.
  auto runs = input_by_run();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0][0], J(R"({"link":{"up":false}})"));
  EXPECT_EQ(runs[0][1]["event"]["kind"], "axes_stopped");
  EXPECT_EQ(runs[0][1]["event"]["detail"]["why"], "agent_started");
}

TEST_F(LoopTest, FirstValueThatIsAStateIsHandledAfterTheLink) {
  timing.hello_wait = 5s;
  script(R"(out {"state":{"idle_seconds":7,"work_busy":"focus"}})" "\n");
  const auto t0 = std::chrono::steady_clock::now();
  start();
  ASSERT_TRUE(wait_for([&] { return !states().empty(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);  // not after the hello wait
  finish();
  auto s = states().front();
  EXPECT_EQ(s["idle_seconds"], 7);
  EXPECT_EQ(s["agent"]["worker"], FAKE.string());
  EXPECT_FALSE(fs::exists(station / "events.jsonl"));
}

TEST_F(LoopTest, JournalThatCannotOpenEndsTheRunWithoutWorkerEnded) {
  fs::create_directories(station / "events.jsonl");  // a folder where the event log belongs
  script("stamp " + stamps.string() + "\n" + HELLO_JOURNAL + "\n");
  ::testing::internal::CaptureStderr();
  start();
  ASSERT_TRUE(wait_for([&] { return start_times().size() >= 2; }));
  finish();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr(R"(agent: journal_unavailable {"error":)"));
  EXPECT_THAT(err, HasSubstr(R"("why":"journal_unavailable"})"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("worker_ended")));
  EXPECT_GE(axes_calls.load(), 3);  // at the start and after each failed run
  EXPECT_FALSE(fs::exists(station / "worker.pid"));
}

// ------------------------------------------------------------------ routing

struct RouteCase {
  std::string id;
  std::string op;
  std::string reply;  // the whole reply, "ID" for the id
};

TEST_F(LoopTest, RoutingWithTheJournal) {
  script("reply * now done {\"ran\":true}\n" + HELLO_JOURNAL + "\n");
  start();
  ASSERT_TRUE(wait_event("axes_stopped"));  // the journal is open
  const std::string invalid_op = R"({"error":"invalid op","id":"ID","status":"rejected"})";
  const std::vector<RouteCase> cases = {
      {"0000000A-0000-4000-8000-000000000001", "mount.park",
       R"({"error":"command id must be a lowercase UUID","id":"ID","status":"rejected"})"},
      {"not-a-uuid", "mount.park", R"({"error":"command id must be a lowercase UUID","id":"ID","status":"rejected"})"},
      {uuid(2), "Mount.park", invalid_op},
      {uuid(3), "mount2", invalid_op},
      {uuid(4), "mount-park", invalid_op},
      {uuid(5), "", invalid_op},
      {uuid(6), std::string(65, 'a'), invalid_op},
      {uuid(7), std::string(64, 'a'), R"({"id":"ID","result":{"ran":true},"status":"done"})"},
      {uuid(8), "mount.park", R"({"id":"ID","result":{"ran":true},"status":"done"})"},
  };
  for (const auto& c : cases) send(command(c.id, c.op, "c1"));
  for (const auto& c : cases) {
    auto r = reply_to(c.id);
    ASSERT_TRUE(r) << c.id;
    std::string want = c.reply;
    want.replace(want.find("\"ID\""), 4, "\"" + c.id + "\"");
    EXPECT_EQ(json::to_compact(*r), want) << c.op;
  }
  // A known id is answered from the ledger and not forwarded again; "station.events" is the
  // agent's own.
  send(command(uuid(8), "mount.park", "c2"));
  send(command(uuid(9), "station.events", "c1", J(R"({"after":0})")));
  ASSERT_TRUE(wait_for([&] { return replies_to(uuid(8)).size() == 2 && !replies_to(uuid(9)).empty(); }));
  finish();
  EXPECT_EQ(replies_to(uuid(8))[1], replies_to(uuid(8))[0]);
  auto events_reply = replies_to(uuid(9))[0];
  EXPECT_EQ(events_reply["status"], "done");
  EXPECT_EQ(events_reply["result"]["events"][0]["kind"], "axes_stopped");
  std::vector<std::string> forwarded;
  for (const auto& c : commands_read()) forwarded.push_back(c["id"].get<std::string>());
  EXPECT_EQ(forwarded, (std::vector<std::string>{uuid(7), uuid(8)}));
  int started = 0;
  for (const auto& l : ledger()) started += l.started ? 1 : 0;
  EXPECT_EQ(started, 2);
}

TEST_F(LoopTest, LinkChangesAreRelayedOnce) {
  script(HELLO_JOURNAL + "\n");
  start();
  ASSERT_TRUE(wait_for([&] { return input_by_run().size() == 1; }));
  link.replace(J(R"({"host":"hub","up":true})"));
  auto links = [&] {
    // (Each link line begins a "run" of input_by_run; here there is one capture program.)
    std::vector<json::Json> out;
    for (const auto& run : input_by_run())
      for (const auto& v : run)
        if (v.contains("link")) out.push_back(v["link"]);
    return out;
  };
  ASSERT_TRUE(wait_for([&] { return links().size() == 2; }, 2s));
  std::this_thread::sleep_for(300ms);  // three more passes with the same value
  finish();
  EXPECT_EQ(links(), (std::vector<json::Json>{J(R"({"up":false})"), J(R"({"host":"hub","up":true})")}));
}

struct UnansweredStopCase {
  const char* name;
  bool axes_ok;
  std::string reply;
};

class UnansweredStop : public LoopTest, public ::testing::WithParamInterface<UnansweredStopCase> {};

TEST_P(UnansweredStop, EndsTheRunAtOnceAndIsAnsweredByTheAxes) {
  if (!GetParam().axes_ok) axes = [] { return Result<json::Json>(fail("port gone")); };
  // It would end by itself once its input closes, and ignores SIGTERM: only the kill ends it.
  script("on-stdin-end stay\nignore-term\nreply stop never\n" + HELLO_JOURNAL + "\n");
  start();
  ASSERT_TRUE(wait_event("axes_" + std::string(GetParam().axes_ok ? "stopped" : "stop_failed")));
  send(command(uuid(1), "stop", "c1"));
  auto r = reply_to(uuid(1), 5s);
  ASSERT_TRUE(wait_event("worker_ended"));
  finish();
  ASSERT_TRUE(r);
  json::Json want = J(GetParam().reply);
  want["id"] = uuid(1);
  EXPECT_EQ(*r, want);
  auto ended = events("worker_ended").at(0)["detail"];
  EXPECT_EQ(ended["why"], "stop_not_answered");
  // Terminated at once: the fake ignores SIGTERM, so it took the kill.
  EXPECT_EQ(ended["status"], "terminated by signal 9 (SIGKILL)");
  auto interrupted = events("interrupted");
  ASSERT_EQ(interrupted.size(), 1u);
  EXPECT_EQ(interrupted[0]["id"], uuid(1));
  EXPECT_EQ(interrupted[0]["detail"], J(R"({"why":"stop_not_answered"})"));
  auto stored = ledger().back();
  ASSERT_TRUE(stored.reply);
  EXPECT_EQ(json::to_compact(stored.reply->to_generic()), json::to_compact(*r));
}

INSTANTIATE_TEST_SUITE_P(
    Axes, UnansweredStop,
    ::testing::Values(UnansweredStopCase{"axes_stopped", true,
                                         R"({"result":{"axes_stopped_by_agent":true,"cancelled":[]},"status":"done"})"},
                      UnansweredStopCase{"axes_failed", false,
                                         R"({"error":"the capture program ended while this command ran; it is not run again","status":"interrupted"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoopTest, BrokenInputAnswersNotReachableAndStillTimesOutTheStop) {
  params.stop_grace = 500ms;
  script("stdin-reader off\n" + HELLO_JOURNAL + "\nclose in\nout {\"state\":{}}\n");
  start();
  ASSERT_TRUE(wait_for([&] { return !states().empty(); }));
  send(command(uuid(1), "mount.park", "c1"));
  send(command(uuid(2), "stop", "c1"));
  auto park = reply_to(uuid(1));
  auto stop_reply = reply_to(uuid(2));
  ASSERT_TRUE(park && stop_reply);
  auto unreachable = [](const std::string& id) {
    return json::Json{{"id", id}, {"status", "failed"}, {"error", "capture program not reachable"}};
  };
  EXPECT_EQ(*park, unreachable(uuid(1)));
  EXPECT_EQ(*stop_reply, unreachable(uuid(2)));
  // The awaited stop stays: the run ends when its time is up.
  ASSERT_TRUE(wait_event("worker_ended", 1, 5s));
  finish();
  EXPECT_EQ(events("worker_ended")[0]["detail"]["why"], "stop_not_answered");
  std::map<std::string, std::string> stored;
  for (const auto& l : ledger())
    if (l.reply) stored[l.id] = json::to_compact(l.reply->to_generic());
  EXPECT_EQ(stored[uuid(1)], json::to_compact(*park));
  EXPECT_EQ(stored[uuid(2)], json::to_compact(*stop_reply));
  EXPECT_TRUE(events("interrupted").empty());  // nothing was left in flight
}

TEST_F(LoopTest, StopDuringABurstIsActedOnAfterIt) {
  // The fake reads nothing for a while, so the first, large command waits in its input while
  // the burst arrives; the stop comes once the loop has begun forwarding the burst.
  script("stdin-reader off\n" + HELLO_JOURNAL + "\nout {\"state\":{}}\nsleep 500\nread-stdin\n");
  start();
  ASSERT_TRUE(wait_for([&] { return !states().empty(); }));
  send(command(uuid(100), "files.put", std::nullopt, json::Json(std::string(200'000, 'x'))));
  std::this_thread::sleep_for(100ms);
  for (int i = 1; i <= 20; ++i) send(command(uuid(i), "mount.park"));
  ASSERT_TRUE(wait_for([&] {
    auto l = ledger();
    return std::any_of(l.begin(), l.end(), [](const Ledger& r) { return r.id == uuid(1); });
  }));
  stop.request();
  thread.join();
  EXPECT_EQ(result, false);
  EXPECT_EQ(commands_read().size(), 21u);
  auto ended = events_on_disk();
  ASSERT_EQ(kinds(ended).back(), "axes_stopped");
  EXPECT_EQ(ended[ended.size() - 2].detail["why"], "service_stop");
  EXPECT_EQ(events("interrupted").size(), 21u);  // none was answered
}

TEST_F(LoopTest, FloodOfStatesPublishedInOrderWhileACommandIsAnswered) {
  constexpr int N = 100'000;
  script("reply * now done\n" + HELLO_JOURNAL + "\nout {\"state\":{\"n\":0}}\nsleep 50\nseq out " +
         std::to_string(N) + " {\"state\":{\"n\":{n}}}\n");
  start();
  ASSERT_TRUE(wait_for([&] { return !states().empty(); }));
  send(command(uuid(1), "mount.park", "c1"));
  // A few seconds here; minutes on a loaded machine under the sanitizers.
  ASSERT_TRUE(wait_for([&] { return count_states() >= N + 1; }, 240s));
  ASSERT_TRUE(reply_to(uuid(1)));
  finish();
  auto all = states();
  ASSERT_EQ(all.size(), static_cast<std::size_t>(N + 1));
  for (int i = 0; i <= N; ++i) ASSERT_EQ(all[i]["n"], i);
  EXPECT_EQ(replies_to(uuid(1))[0]["status"], "done");
}

// ------------------------------------------------------------------ the end of a run

TEST_F(LoopTest, CrashSettlesEveryForwardedCommand) {
  // Unanswered, the link line and the three commands are what the fake waits for.
  script(HELLO_JOURNAL + "\nout {\"state\":{}}\nwait-line\nwait-line\nwait-line\nwait-line\nerr boom at the end\nexit 3\n");
  // The system's own wait for the last standard-error line: a loaded machine may need it.
  timing.worker.stderr_drain = worker::WorkerTiming{}.stderr_drain;
  const auto before_start = std::chrono::steady_clock::now();
  start();
  ASSERT_TRUE(wait_for([&] { return !states().empty(); }));
  send(command(uuid(1), "mount.park", "c1"));
  send(command(uuid(2), "station.state", "c2"));
  send(command(uuid(3), "camera.expose"));  // no client: answered nowhere, still stored
  ASSERT_TRUE(wait_event("worker_ended"));
  // The run lay within this; how long it took is the machine's affair.
  const auto most = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - before_start);
  ASSERT_TRUE(wait_for([&] { return replies_to(uuid(2)).size() == 1; }));
  finish();
  auto interrupted = [](const std::string& id) {
    return json::to_compact(json::Json{{"id", id}, {"status", "interrupted"}, {"error", std::string(RUN_ENDED_TEXT)}});
  };
  EXPECT_EQ(json::to_compact(replies_to(uuid(1)).at(0)), interrupted(uuid(1)));
  EXPECT_EQ(json::to_compact(replies_to(uuid(2)).at(0)), interrupted(uuid(2)));
  std::map<std::string, std::string> stored;
  for (const auto& l : ledger())
    if (l.reply) stored[l.id] = json::to_compact(l.reply->to_generic());
  EXPECT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[uuid(3)], interrupted(uuid(3)));
  std::set<std::string> ids;
  for (const auto& e : events("interrupted")) {
    EXPECT_EQ(e["detail"], J(R"({"why":"ended"})"));
    ids.insert(e["id"].get<std::string>());
  }
  EXPECT_EQ(ids, (std::set<std::string>{uuid(1), uuid(2), uuid(3)}));

  json::Json ended = events("worker_ended").at(0)["detail"];
  EXPECT_TRUE(ended["at"].is_number_float());
  ended.erase("at");
  ASSERT_TRUE(ended["seconds"].is_number_unsigned());
  EXPECT_LE(ended["seconds"].get<std::int64_t>(), most.count());
  ended.erase("seconds");
  EXPECT_EQ(ended, json::Json({{"why", "ended"},
                               {"program", FAKE.string()},
                               {"status", "exit code: 3"},
                               {"success", false},
                               {"error", "boom at the end"}}));
}

TEST_F(LoopTest, ServiceStopReportsShrinkingHints) {
  params.stop_grace = 5s;
  timing.stop_round = 250ms;
  script("on-stdin-end stay\n" + HELLO_JOURNAL + "\nwait-end\nsleep 1000\nexit 0\n");
  start();
  ASSERT_TRUE(wait_event("axes_stopped"));
  const auto asked = std::chrono::steady_clock::now();
  finish();
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_EQ(result, false);
  std::lock_guard lock(m);
  ASSERT_GE(hints.size(), 3u);
  EXPECT_LE(hints.front(), 20s);  // the grace plus 15 s
  EXPECT_GT(hints.front(), 19500ms);
  for (std::size_t i = 1; i < hints.size(); ++i) EXPECT_LE(hints[i], hints[i - 1] - 200ms);
  EXPECT_GT(hints.back(), 18s);
  auto ended = events_on_disk();
  EXPECT_EQ(ended[ended.size() - 2].detail["why"], "service_stop");
  EXPECT_EQ(ended[ended.size() - 2].detail["status"], "exit code: 0");
}

TEST_F(LoopTest, CaptureProgramIgnoringItsClosedInputIsTerminatedAtTheGrace) {
  params.stop_grace = 600ms;
  script("on-stdin-end stay\n" + HELLO_JOURNAL + "\n");
  start();
  ASSERT_TRUE(wait_event("axes_stopped"));
  const auto asked = std::chrono::steady_clock::now();
  finish();
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 3s);
  auto ended = events_on_disk();
  EXPECT_EQ(ended[ended.size() - 2].detail["status"], "terminated by signal 15 (SIGTERM)");
}

TEST_F(LoopTest, RestartRequestEndsTheLoopWithTrue) {
  script(HELLO_JOURNAL + "\nout {\"restart_service\":true}\n");
  start();
  thread.join();
  EXPECT_EQ(result, true);
  auto ended = events_on_disk();
  ASSERT_GE(ended.size(), 2u);
  EXPECT_EQ(ended[ended.size() - 2].detail["why"], "service_restart");
}

// ------------------------------------------------------------------ no busy waiting

double thread_cpu_seconds(std::thread& t) {
  clockid_t clock;
  if (pthread_getcpuclockid(t.native_handle(), &clock) != 0) return -1;
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

TEST_F(LoopTest, ClosedOutputAndClosedCommandQueueAreWaitedOutNotPolled) {
  script(HELLO_JOURNAL + "\nout {\"state\":{}}\nclose out\n");
  start();
  ASSERT_TRUE(wait_for([&] { return !states().empty(); }));
  commands.reset();  // nobody can send commands any more
  std::this_thread::sleep_for(100ms);
  const double before = thread_cpu_seconds(thread);
  std::this_thread::sleep_for(1s);
  const double used = thread_cpu_seconds(thread) - before;
  finish();
  EXPECT_GE(before, 0);
  EXPECT_LT(used, 0.1);
  ASSERT_EQ(events("worker_ended").size(), 1u);
  EXPECT_EQ(events("worker_ended")[0]["detail"]["why"], "service_stop");
}

}  // namespace
}  // namespace tarvek::station::test
