// The files program under the station's supervision: when it starts, what its output does, how
// its end is judged, the busy signal, and its stop at the end of the loop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sys/resource.h>

#include "tests/station/files_fixture.hpp"

namespace tarvek::station::test {
namespace {

struct FilesTest : ::testing::Test, FilesStation {};

TEST_F(FilesTest, FirstStartAfterTheDelayBelowNormalWithItsCommandLine) {
  files_script("");
  call(T0);
  call(T0 + 59s);
  EXPECT_FALSE(files.process);
  call(T0 + 60s);
  ASSERT_TRUE(files.process);
  ASSERT_TRUE(eventually([&] { return starts().size() == 1; }));
  const int nice = std::min(::getpriority(PRIO_PROCESS, 0) + 10, 19);
  EXPECT_EQ(starts()[0], "nice=" + std::to_string(nice) + "\tfiles\t--config\t" + CONFIG_TEXT);
  EXPECT_TRUE(std::filesystem::exists(station / "files.pid"));

  // A running program is not started twice, however late the calls come.
  call(T0 + 2000s);
  call(T0 + 4000s);
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(FilesTest, ProgramThatCannotStartFailsOncePerHoldOff) {
  files.program = dir / "no-such-files-program";
  call(T0 + 60s);
  call(T0 + 61s);
  call(T0 + 359s);
  auto failed = events_of("files_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].id, std::nullopt);
  EXPECT_EQ(failed[0].detail["program"], (dir / "no-such-files-program").string());
  EXPECT_EQ(failed[0].detail["error"].get<std::string>().rfind("start " + (dir / "no-such-files-program").string(), 0),
            0u)
      << failed[0].detail;
  call(T0 + 360s);
  EXPECT_EQ(events_of("files_failed").size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(station / "files.pid"));
}

TEST_F(FilesTest, BusyCaptureProgramBlocksStartsAndTheNewProgramHearsItEnded) {
  files_script("stdin-log " + stdin_log.string() + "\n");
  for (auto t = T0 + 60s; t < T0 + 2000s; t += 100s) call(t, "exposure");
  EXPECT_FALSE(files.process);
  EXPECT_TRUE(starts().empty());

  // Busy work over and the start due: it starts, and is told at once that nothing is busy.
  call(T0 + 2000s);
  ASSERT_TRUE(files.process);
  // Each change is told once, however many calls see it.
  call(T0 + 2001s, "focus");
  call(T0 + 2002s, "focus");
  call(T0 + 2003s, "guide");
  call(T0 + 2004s);
  call(T0 + 2005s);
  ASSERT_TRUE(eventually([&] { return stdin_lines().size() >= 4; }));
  EXPECT_EQ(stdin_lines(),
            (std::vector<std::string>{R"({"busy":null})", R"({"busy":"focus"})", R"({"busy":"guide"})", R"({"busy":null})"}));
}

TEST_F(FilesTest, OutputIsRecordedAndStrayLinesIgnored) {
  files_script(R"(out {"event":{"kind":"upload_done","id":"c-1","detail":{"files":3}}}
out {"event":{"detail":"plain"}}
out {"event":{"kind":7,"id":5}}
out this is not JSON
out [1,2]
out {"uploads":{"pending":2,"last":"ok"}}
out {"hello":{"journal":"agent"}}
exit 0
)");
  call(T0 + 60s);
  ASSERT_TRUE(program_ended());
  call(T0 + 61s);
  EXPECT_FALSE(files.process);  // collected

  auto own = events_on_disk();
  ASSERT_EQ(own.size(), 3u);
  EXPECT_EQ(own[0].kind, "upload_done");
  EXPECT_EQ(own[0].id, "c-1");
  EXPECT_EQ(own[0].detail, J(R"({"files":3})"));
  EXPECT_EQ(own[1].kind, "files_note");
  EXPECT_EQ(own[1].id, std::nullopt);
  EXPECT_EQ(own[1].detail, "plain");
  EXPECT_EQ(own[2].kind, "files_note");
  EXPECT_EQ(own[2].id, std::nullopt);
  EXPECT_TRUE(own[2].detail.is_null());
  EXPECT_EQ(state.uploads.copy(), J(R"({"pending":2,"last":"ok"})"));
  // Recorded events reach the hub through the journal's listener.
  EXPECT_EQ(sent().size(), 3u);
}

// The next start comes when the program asked, within 60 s to an hour of the moment its line
// was read; what is not a whole non-negative number leaves the 300 s hold-off in place.
TEST_F(FilesTest, AgainInMovesTheNextStartWithinItsBounds) {
  struct Case {
    std::string lines;
    std::chrono::seconds due;  // after the call that read the lines
  } cases[] = {
      {R"(out {"again_in":10})", 60s},
      {R"(out {"again_in":7200})", 3600s},
      {R"(out {"again_in":90})", 90s},
      {R"(out {"again_in":18446744073709551615})", 3600s},
      {"out {\"again_in\":-5}\nout {\"again_in\":90.5}\nout {\"again_in\":\"100\"}\nout {\"again_in\":null}", 299s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    FilesStation st;
    st.files_script(c.lines + "\nexit 0\n");
    st.call(T0 + 60s);
    ASSERT_TRUE(st.program_ended());
    const Instant read = T0 + 61s;
    st.call(read);
    ASSERT_FALSE(st.files.process);
    st.call(read + c.due - 1s);
    EXPECT_FALSE(st.files.process);
    st.call(read + c.due);
    EXPECT_TRUE(st.files.process);
    EXPECT_TRUE(st.events_of("files_failed").empty());
  }
}

TEST_F(FilesTest, FailedEndIsRecordedAndHoldsOffEvenAnEarlierAgainIn) {
  files_script("out {\"again_in\":60}\nerr first line\nerr disk full\nerr   \nexit 2\n");
  call(T0 + 60s);
  ASSERT_TRUE(program_ended());
  call(T0 + 70s);
  auto failed = events_of("files_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].detail, J(R"({"error":"disk full","status":"exit code: 2"})"));
  call(T0 + 369s);
  EXPECT_FALSE(files.process);
  call(T0 + 370s);
  EXPECT_TRUE(files.process);
}

TEST_F(FilesTest, EndedProgramIsStartedAgainOnlyFromTheNextCall) {
  files_script("exit 0\n");
  call(T0 + 60s);
  ASSERT_TRUE(program_ended());
  call(T0 + 1000s);  // collects it; the hold-off from its start has passed long ago
  EXPECT_FALSE(files.process);
  EXPECT_EQ(starts().size(), 1u);
  call(T0 + 1000s);
  EXPECT_TRUE(files.process);
}

TEST_F(FilesTest, OutputStillUnreadWhenTheEndIsSeenIsTaken) {
  files_script("linger-out 200 {\"uploads\":{\"last\":true}}\nexit 0\n");
  call(T0 + 60s);
  ASSERT_TRUE(program_ended());
  call(T0 + 61s);
  EXPECT_FALSE(files.process);
  EXPECT_EQ(state.uploads.copy(), J(R"({"last":true})"));
}

TEST_F(FilesTest, StoppedAtTheEndOfTheLoop) {
  struct Case {
    const char* name;
    std::string script;
    std::string status;
    bool keep_journal;
  } cases[] = {
      {"ends when its input closes", "out {\"uploads\":1}\non-stdin-end exit 0\n", "exit code: 0", true},
      {"ignores its closed input", "on-stdin-end stay\n", "terminated by signal 15 (SIGTERM)", true},
      {"no journal kept", "on-stdin-end stay\n", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FilesStation st;
    st.files_script("err leaving now\n" + c.script);
    st.call(T0 + 60s);
    ASSERT_TRUE(st.files.process);
    ASSERT_TRUE(eventually([&] { return st.files.process->stderr_tail->last_nonblank() == "leaving now"; }));
    const auto begun = std::chrono::steady_clock::now();
    stop_files_program(st.files, c.keep_journal ? &*st.journal : nullptr, st.state.uploads);
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_FALSE(st.files.process);
    EXPECT_FALSE(std::filesystem::exists(st.station / "files.pid"));
    auto ended = st.events_of("files_ended");
    if (!c.keep_journal) {
      EXPECT_TRUE(ended.empty());
      continue;
    }
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].detail, (json::Json{{"error", "leaving now"}, {"status", c.status}, {"why", "service_stop"}}));
    if (c.status.starts_with("terminated")) {
      EXPECT_GE(took, st.files.timing.stop_grace);
    }
  }
  // Its last output was still taken.
  FilesStation st;
  const auto written = st.station / "written";
  st.files_script("on-stdin-end exit 0\nout {\"uploads\":{\"final\":1}}\nstamp " + written.string() + "\n");
  st.call(T0 + 60s);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(written); }));
  stop_files_program(st.files, &*st.journal, st.state.uploads);
  EXPECT_EQ(st.state.uploads.copy(), J(R"({"final":1})"));
}

}  // namespace
}  // namespace tarvek::station::test
