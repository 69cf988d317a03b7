// The files program and the night-log schedule inside the supervisor loop, against
// fake-capture in both roles: started only when the hello hands them over, kept out of the
// way of busy work, reported in the capture program's answers, stopped when the loop ends.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/station/loop_fixture.hpp"

namespace tarvek::station::test {
namespace {

const std::string HELLO_FILES = R"(out {"hello":{"journal":"agent","files":true}})";

struct FilesLoop : LoopTest {
  fs::path files_starts = dir / "files-starts.log";
  fs::path files_stamps = dir / "files-stamps.log";
  fs::path files_input = dir / "files-stdin.log";

  FilesLoop() {
    params.first_run_delay = 100ms;
    timing.files.stop_grace = 500ms;
    timing.files.worker.kill_after = 500ms;
    timing.files.worker.stderr_drain = 500ms;
  }
  ~FilesLoop() override { ::unsetenv("FAKE_FILES_SCRIPT"); }

  void files_script(const std::string& body) {
    fs::path p = dir / "files-script.txt";
    write_file(p, "start-log " + files_starts.string() + "\nstamp " + files_stamps.string() + "\nstdin-log " +
                      files_input.string() + "\n" + body);
    ::setenv("FAKE_FILES_SCRIPT", p.c_str(), 1);
  }
  std::vector<std::string> lines(const fs::path& p) { return fs::exists(p) ? lines_of(read_file(p)) : std::vector<std::string>{}; }
  std::vector<link::Event> on_disk(const std::string& kind) {
    std::vector<link::Event> out;
    for (auto& e : events_on_disk())
      if (e.kind == kind) out.push_back(e);
    return out;
  }
};

TEST_F(FilesLoop, StartsAfterBusyWorkIsReportedInAnswersAndStopsWithTheLoop) {
  files_script(R"(out {"uploads":{"pending":2}})" "\n");
  // Busy for the first 600 ms of its run, then free.
  script("stamp " + stamps.string() + "\nreply station.state now done {\"devices\":{}}\n" + HELLO_FILES +
         "\nout {\"state\":{\"work_busy\":\"exposure\"}}\nsleep 600\nout {\"state\":{}}\n");
  start();
  // The stamp is the script's second line: with it, the start is logged too.
  ASSERT_TRUE(wait_for([&] { return !lines(files_stamps).empty(); }));
  ASSERT_EQ(start_times().size(), 1u);
  ASSERT_EQ(lines(files_stamps).size(), 1u);
  const double files_started = std::stod(lines(files_stamps)[0]);
  EXPECT_GE(files_started - start_times()[0], 0.55);
  EXPECT_EQ(lines(files_starts)[0].substr(lines(files_starts)[0].find('\t')), "\tfiles\t--config\t" + config.string());

  // Its upload report comes back in the capture program's answers.
  int n = 100;
  ASSERT_TRUE(wait_for([&] {
    const std::string id = uuid(++n);
    send(command(id, "station.state", "c1"));
    auto reply = reply_to(id);
    return reply && (*reply)["result"].value("uploads", json::Json()) == J(R"({"pending":2})");
  }));
  // Told right after its start that nothing is busy, and nothing since (the fake logs what it
  // reads on a thread of its own, so the line may land after its report came back).
  ASSERT_TRUE(wait_for([&] { return !lines(files_input).empty(); }));
  auto told = lines(files_input);
  EXPECT_EQ(told, std::vector<std::string>{R"({"busy":null})"});

  finish();
  auto ended = on_disk("files_ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].detail["why"], "service_stop");
  EXPECT_EQ(ended[0].detail["status"], "exit code: 0");
  EXPECT_FALSE(fs::exists(station / "files.pid"));
  EXPECT_EQ(lines(files_starts).size(), 1u);
}

TEST_F(FilesLoop, NotHandedOverNeverStarts) {
  files_script("");
  script(HELLO_JOURNAL + "\n");
  auto calls = std::make_shared<std::atomic<int>>(0);
  params.night_log = std::make_shared<const NightLogCall>([calls]() -> Result<void> {
    ++*calls;
    return {};
  });
  start();
  ASSERT_TRUE(wait_for([&] { return !events("axes_stopped").empty(); }));
  std::this_thread::sleep_for(params.first_run_delay + 400ms);
  finish();
  EXPECT_TRUE(lines(files_starts).empty());
  EXPECT_TRUE(on_disk("files_ended").empty());
  EXPECT_EQ(calls->load(), 0);
}

TEST_F(FilesLoop, NightLogRunsOnItsScheduleOneAtATimeAndFailuresAreRecorded) {
  script(HELLO_FILES + "\n");
  files_script("");
  timing.files.hold_off = 1h;  // one files program is enough here
  params.first_run_delay = 150ms;
  params.night_log_period = 200ms;
  struct Runs {
    std::mutex m;
    std::vector<std::chrono::steady_clock::time_point> begun;
    int running = 0;
    int most = 0;
  };
  auto runs = std::make_shared<Runs>();
  // Each upload lasts longer than the period, so the period alone would overlap them.
  params.night_log = std::make_shared<const NightLogCall>([runs]() -> Result<void> {
    {
      std::lock_guard lock(runs->m);
      runs->begun.push_back(std::chrono::steady_clock::now());
      runs->most = std::max(runs->most, ++runs->running);
    }
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(runs->m);
    --runs->running;
    return fail("hub down");
  });
  const auto loop_start = std::chrono::steady_clock::now();
  start();
  ASSERT_TRUE(wait_for([&] { return on_disk("night_log_failed").size() >= 2; }));
  finish();
  std::lock_guard lock(runs->m);
  ASSERT_GE(runs->begun.size(), 2u);
  EXPECT_GE(runs->begun[0] - loop_start, params.first_run_delay);
  for (std::size_t i = 1; i < runs->begun.size(); ++i) EXPECT_GE(runs->begun[i] - runs->begun[i - 1], 300ms);
  EXPECT_EQ(runs->most, 1);
  for (const auto& e : on_disk("night_log_failed")) EXPECT_EQ(e.detail, J(R"({"error":"hub down"})"));
}

TEST_F(FilesLoop, FilesProgramThatReadsNothingCannotHoldUpTheLoop) {
  timing.files.worker.input_write = 300ms;
  files_script("stdin-reader off\non-stdin-end stay\n");
  // Busy work with a name longer than the pipe holds, once the files program runs.
  script("reply station.state now done {}\n" + HELLO_FILES + "\nout {\"state\":{}}\nsleep 500\n" +
         "out {\"state\":{\"work_busy\":\"" + std::string(100'000, 'w') + "\"}}\n");
  start();
  ASSERT_TRUE(wait_for([&] { return !lines(files_stamps).empty(); }));
  std::this_thread::sleep_for(1s);
  send(command(uuid(1), "station.state", "c1"));
  const bool answered = reply_to(uuid(1), 20s).has_value();
  if (!answered && fs::exists(station / "files.pid")) {
    // Let a loop stuck writing go, so that the test ends.
    auto pid = json::parse_generic(read_file(station / "files.pid"));
    ::kill((*pid)["pid"].get<int>(), SIGKILL);
  }
  EXPECT_TRUE(answered);
  finish();
  // Its input closed for good, the files program is terminated at its grace when the loop ends.
  auto ended = on_disk("files_ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].detail["status"], "terminated by signal 15 (SIGTERM)");
}

}  // namespace
}  // namespace tarvek::station::test
