/*
 * Drives a worker's whole life against fake-capture: spawn_worker starts it and records it in a
 * pid file, its JSON lines and error lines arrive through the handle, stop_worker ends it and
 * wait_worker collects it. Since wait_worker takes the handle by move, whatever a test needs
 * afterwards, such as the error tail or the pid, is taken out first. Many tests read one value
 * before going on, which shows that the child has finished its set-up. A second group writes pid
 * files by hand and checks which processes kill_stale_worker ends and which it leaves alone. The
 * last tests cover program paths and name clean-up.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/text.hpp"
#include "platform/process.hpp"
#include "src/worker/worker.hpp"
#include "tests/worker/fake_child.hpp"

namespace tarvek::worker {
namespace {

using namespace std::chrono_literals;
using json::Json;
using test::FAKE_CAPTURE;
using test::TempDir;

// Short enough that a test never sits through the real waits.
WorkerTiming fast() {
  // Only the poll and the wait before SIGKILL are shorter than the defaults. The time for draining
  // standard error stays at 2 s, so a slow machine does not lose error lines.
  WorkerTiming t;
  t.stop_poll = 10ms;
  t.kill_after = 200ms;
  t.stderr_drain = 2s;
  return t;
}

// The script is put in place before the start because the child inherits its location. A failed
// start throws, which fails the calling test with the error text.
WorkerProcess spawn_fake(const TempDir& dir, const std::string& script, bool below_normal = false) {
  test::use_script(dir, script);
  auto w = spawn_worker(FAKE_CAPTURE, {"worker", "--config", "x"}, below_normal, dir / "run" / "worker.pid");
  if (!w) throw std::runtime_error(error_chain_text(w.error()));
  return std::move(*w);
}

// Every value up to the end of standard output.
std::vector<Json> all_values(WorkerProcess& w) {
  // Collects until the queue reports its end. A time-out is not an end, so it throws instead of
  // passing off a partial list as complete.
  std::vector<Json> out;
  for (;;) {
    // The bound applies to each value and not to the whole output. It is generous because one test
    // sends a 64 MiB line between two values.
    auto t = w.stdout_values.take_for(60s);
    if (auto* v = std::get_if<Json>(&t)) out.push_back(std::move(*v));
    else if (std::holds_alternative<async::Ended>(t)) return out;
    else throw std::runtime_error("standard output did not end");
  }
}

// The end of output and a time-out both throw here: a caller that asks for a value has a script
// that prints one.
Json next_value(WorkerProcess& w) {
  auto t = w.stdout_values.take_for(30s);
  if (auto* v = std::get_if<Json>(&t)) return *v;
  throw std::runtime_error("no value from the worker");
}

TEST(Worker, DefaultWaitsAreTheSystemsOwn) {
  // The other tests pass their own short waits, so a changed default would go unnoticed without
  // this one.
  WorkerTiming t;
  EXPECT_EQ(t.stop_poll, 100ms);
  EXPECT_EQ(t.kill_after, 2s);
  EXPECT_EQ(t.stderr_drain, 2s);
}

TEST(Worker, OnlyLinesThatReadAsJsonReachTheQueueInOrder) {
  TempDir dir;
  // Garbage, an empty line, bytes that are not UTF-8 (alone and inside a JSON text), a 64 MiB
  // line and a line of broken JSON, between and around the values that count.
  auto w = spawn_fake(dir,
                      "out not json at all\n"
                      "out {\"a\":1}\n"
                      "out\n"
                      "raw out \\xff\\xfe garbage\\n\n"
                      "raw out {\"s\":\"\\xc3\\x28\"}\\n\n"
                      "fill out 67108864 {\n"
                      "raw out \\n\n"
                      "out {\"unfinished\":\n"
                      "raw out {\"b\":[2]}\\r\\n\n"
                      "out 7\n"
                      "raw out {\"c\":\"last line without LF\"}\n"
                      "exit 0\n");
  // Ten lines go in and four values come out. A bare 7 is a JSON value too, the CR before the LF
  // does no harm, and the last line counts although no LF ends it. The bytes C3 28 are not valid
  // UTF-8, so that line is dropped even though its braces and quotes are in order. All of this is
  // read before the handle is moved below.
  auto values = all_values(w);
  EXPECT_EQ(values, (std::vector<Json>{Json::parse(R"({"a":1})"), Json::parse(R"({"b":[2]})"), Json(7),
                                       Json::parse(R"({"c":"last line without LF"})")}));
  EXPECT_EQ(wait_worker(std::move(w), fast()).status, "exit code: 0");
}

// The values come from the lines in hand first, then from the next batch; a batch of lines that
// are none of them JSON gives nothing, and the end comes only after the last line was taken.
TEST(Worker, OutputValuesAcrossBatchesOfLines) {
  // The queue carries whole batches of lines, and OutputValues turns them into single values.
  // Driving it by hand fixes where the batches split, which a real child could not guarantee.
  auto [tx, rx] = async::BlockingQueue<OutputLines>::make();
  OutputValues values(std::move(rx));
  // The lines are joined without separators, and each entry in ends is the offset just past its
  // line. For the first batch below, with lines of 7, 8 and 1 bytes, the ends are 7, 15 and 16.
  auto batch = [](std::vector<std::string> lines) {
    OutputLines b;
    for (const auto& l : lines) {
      b.bytes += l;
      b.ends.push_back(b.bytes.size());
    }
    return b;
  };
  // Empty means nothing yet while the sender still exists. Ended comes only after the sender is
  // gone.
  EXPECT_TRUE(std::holds_alternative<async::Empty>(values.try_take()));
  tx.send(batch({"{\"a\":1}", "not json", "2"}));
  tx.send(batch({"", "{broken"}));
  // The first batch serves two calls: the first takes the object, the second passes over "not
  // json" and gives 2.
  EXPECT_EQ(values.try_value(), std::optional<Json>(Json::parse(R"({"a":1})")));
  EXPECT_EQ(values.try_value(), std::optional<Json>(Json(2)));
  // The second batch holds an empty line and a broken one. It is used up without a value, and the
  // answer is still Empty because more could follow.
  EXPECT_TRUE(std::holds_alternative<async::Empty>(values.take_for(10ms)));
  tx.send(batch({"[3]"}));
  // Dropping the sender closes the queue, but the batch sent just before must still be delivered
  // before the end is reported.
  tx.reset();
  auto last = values.take();
  ASSERT_TRUE(std::holds_alternative<Json>(last));
  EXPECT_EQ(std::get<Json>(last), Json::parse("[3]"));
  EXPECT_TRUE(std::holds_alternative<async::Ended>(values.take_for(10ms)));
}

TEST(Worker, ExitStatusAndLastErrorLine) {
  TempDir dir;
  std::string twenty_five;
  // With the blank line added below, this makes 25 error lines, five more than the tail keeps.
  for (int i = 1; i <= 24; ++i) twenty_five += "err line " + std::to_string(i) + "\n";
  twenty_five += "err    \n";  // blank once trimmed, so line 24 is the error
  struct Case {
    const char* name;
    std::string script;
    std::string status;
    std::string error;
    bool success;
  };
  const std::vector<Case> cases = {
      {"code 3", "err first\nerr the cause\nexit 3\n", "exit code: 3", "the cause", false},
      {"code 0", "exit 0\n", "exit code: 0", "", true},
      {"killed", "err going\nraise 9\n", "terminated by signal 9 (SIGKILL)", "going", false},
      {"only blank lines", "err  \nraw err \\t\\r\\n\nexit 1\n", "exit code: 1", "", false},
      {"25 lines", twenty_five + "exit 2\n", "exit code: 2", "line 24", false},
  };
  for (const auto& c : cases) {
    auto w = spawn_fake(dir, c.script);
    // The tail is reached through a pointer of its own, so it can still be read after the handle
    // has been moved into wait_worker.
    auto tail = w.stderr_tail;
    auto exit = wait_worker(std::move(w), fast());
    EXPECT_EQ(exit.status, c.status) << c.name;
    // The error is the last line that is not blank after trimming, and it is empty when there is
    // none. It is filled from the error output even when a signal ended the worker.
    EXPECT_EQ(exit.error, c.error) << c.name;
    EXPECT_EQ(exit.success, c.success) << c.name;
    if (std::string(c.name) == "25 lines") {
      auto lines = tail->lines();
      ASSERT_EQ(lines.size(), 20u);
      EXPECT_EQ(lines.front(), "line 6");
      EXPECT_EQ(lines.back(), "   ");
    }
  }
}

TEST(Worker, ErrorLinesAreCutAndRepairedAndReadingGoesOn) {
  TempDir dir;
  auto w = spawn_fake(dir,
                      "fill err 70000 y\n"
                      "raw err \\n\n"
                      "raw err bad \\xff byte\\r\\n\n"
                      "err after\n"
                      "exit 0\n");
  auto tail = w.stderr_tail;
  auto exit = wait_worker(std::move(w), fast());
  // The 70000 bytes are cut to the limit and the rest of that line is dropped, not turned into a
  // second line. The stray FF becomes U+FFFD, three bytes in UTF-8, and the CR goes with the line
  // end.
  EXPECT_EQ(tail->lines(),
            (std::vector<std::string>{std::string(STDERR_LINE_LIMIT, 'y'), "bad \xEF\xBF\xBD byte", "after"}));
  EXPECT_EQ(exit.error, "after");
}

TEST(Worker, PidFileWhileRunningRemovedWhenCollected) {
  TempDir dir;
  auto w = spawn_fake(dir, "out {}\n");
  (void)next_value(w);
  auto pid_path = dir / "run" / "worker.pid";
  // The record must be complete while the worker runs, as it is what a later start has to go by if
  // this process dies.
  EXPECT_EQ(test::read_file(pid_path),
            "{\"pid\":" + std::to_string(w.process.pid()) + ",\"program\":\"" + FAKE_CAPTURE.string() + "\"}");
  // This worker ends by itself when its input closes, hence the exit code 0 below and no signal.
  stop_worker(w, 5s, fast());
  auto exit = wait_worker(std::move(w), fast());
  EXPECT_EQ(exit.status, "exit code: 0");
  EXPECT_FALSE(std::filesystem::exists(pid_path));
}

TEST(Worker, StartsAtTheRequestedPriority) {
  TempDir dir;
  errno = 0;
  int own = ::getpriority(PRIO_PROCESS, 0);
  for (bool below : {false, true}) {
    auto w = spawn_fake(dir, "out {}\n", below);
    (void)next_value(w);
    // Checks that the flag given to spawn_worker reaches the process itself. The sum is capped at
    // 19, the weakest priority there is.
    EXPECT_EQ(test::proc_nice(static_cast<pid_t>(w.process.pid())), below ? std::min(own + 10, 19) : own) << below;
    // Both rounds use the same pid file, so the first worker is stopped and collected before the
    // second one starts.
    stop_worker(w, 5s, fast());
    (void)wait_worker(std::move(w), fast());
  }
}

TEST(Worker, StopEndsWorkerWithinGraceOrTerminatesIt) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds grace;
    std::string status;
  };
  // The steps are closing the input, SIGTERM after the grace, and SIGKILL after kill_after. With
  // the short waits, the worker that ignores both input and SIGTERM gets 50 ms, then SIGTERM, then
  // about 200 ms, then SIGKILL. A grace of zero still has to end in SIGKILL for a worker that
  // ignores SIGTERM.
  const std::vector<Case> cases = {
      {"ends on end of input", "out {}\n", 30s, "exit code: 0"},
      {"ends on end of input with its own code", "on-stdin-end exit 5\nout {}\n", 30s, "exit code: 5"},
      {"ignores its input", "on-stdin-end stay\nout {}\n", 50ms, "terminated by signal 15 (SIGTERM)"},
      {"ignores input and SIGTERM", "on-stdin-end stay\nignore-term\nout {}\n", 50ms,
       "terminated by signal 9 (SIGKILL)"},
      {"grace zero", "on-stdin-end stay\nignore-term\nout {}\n", 0ms, "terminated by signal 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    auto w = spawn_fake(dir, c.script);
    (void)next_value(w);  // past its set-up
    auto t0 = std::chrono::steady_clock::now();
    stop_worker(w, c.grace, fast());
    auto took = std::chrono::steady_clock::now() - t0;
    // Not a measurement: a worker that ends by itself must not be made to wait out a grace of
    // 30 s, and one that does not end must be gone before stop_worker returns.
    EXPECT_LT(took, 10s) << c.name;
    // The outer value says that the query worked, the inner one that a status exists. The status
    // must still be there for wait_worker to report afterwards.
    EXPECT_TRUE(w.process.try_wait().value().has_value()) << c.name << ": still running after stop_worker";
    EXPECT_EQ(wait_worker(std::move(w), fast()).status, c.status) << c.name;
  }
}

TEST(Worker, LinesWrittenToStdinReachTheWorkerWhoseOutputEndedFirst) {
  TempDir dir;
  auto log = dir / "stdin.log";
  // The script closes standard output but keeps reading its input, which separates the end of
  // output from the end of the process.
  auto w = spawn_fake(dir, "stdin-log " + log.string() + "\nout {\"hello\":1}\nclose out\n");
  EXPECT_EQ(all_values(w), (std::vector<Json>{Json::parse(R"({"hello":1})")}));
  // Its output has ended, yet it runs and reads on.
  EXPECT_FALSE(w.process.try_wait().value().has_value());
  // Both lines are written before stop_worker closes the input. Closing a pipe does not discard
  // what it holds, so the child reads them before it sees the end.
  ASSERT_TRUE(w.stdin.write_all("{\"command\":{\"id\":\"a\"}}\n"));
  ASSERT_TRUE(w.stdin.write_all("{\"command\":{\"id\":\"b\"}}\n"));
  stop_worker(w, 30s, fast());
  EXPECT_EQ(wait_worker(std::move(w), fast()).status, "exit code: 0");
  // Read only after the worker was collected, when nothing can still be adding to the log.
  EXPECT_EQ(test::read_file(log), "{\"command\":{\"id\":\"a\"}}\n{\"command\":{\"id\":\"b\"}}\n");
}

TEST(Worker, MissingProgramLeavesNoPidFile) {
  TempDir dir;
  // The folder is new and holds no such file, so the start itself fails.
  auto program = dir / "tarvek-capture";
  auto w = spawn_worker(program, {}, false, dir / "worker.pid");
  ASSERT_FALSE(w);
  EXPECT_EQ(error_chain_text(w.error()), "start " + program.string() + ": No such file or directory (os error 2)");
  // A pid file without a process behind it would send the next start after whatever program had
  // that pid by then.
  EXPECT_FALSE(std::filesystem::exists(dir / "worker.pid"));
}

TEST(Worker, PidFileFailureLeavesNoChild) {
  TempDir dir;
  const auto stamps = dir / "stamps";
  // The stamp would show that the program ran. Staying on and ignoring SIGTERM make sure that a
  // child which got that far would not end by itself and hide the failure.
  test::use_script(dir, "stamp " + stamps.string() + "\non-stdin-end stay\nignore-term\n");
  test::write_file(dir / "a-file", "");
  std::filesystem::create_directory(dir / "a-folder");
  struct Case {
    std::filesystem::path pid_path;
    std::string error;
  };
  // In the first case a plain file stands where a folder is needed, in the second a folder stands
  // where the file should go. Both let the child be created and fail only at the pid file.
  const std::vector<Case> cases = {
      {dir / "a-file" / "worker.pid", "Not a directory (os error 20)"},
      {dir / "a-folder", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto w = spawn_worker(FAKE_CAPTURE, {}, false, c.pid_path);
    ASSERT_FALSE(w) << c.pid_path;
    EXPECT_EQ(error_chain_text(w.error()), c.error);
    // Ended before its program ran, and collected: not even a zombie is left.
    EXPECT_TRUE(test::children_of_self().empty()) << c.pid_path;
    // The child is held back until its pid is recorded, so a failure at that point must end it
    // before the first line of the script takes effect.
    EXPECT_FALSE(std::filesystem::exists(stamps)) << c.pid_path;
  }
}

// The agent dies after the child exists and before the pid file is written: the child must not
// run its program, since no later start could find it.
TEST(Worker, AgentDyingBeforeThePidFileIsWrittenLeavesNoProgramRunning) {
  TempDir dir;
  const auto stamps = dir / "stamps";
  const auto child_pid = dir / "child.pid";
  test::use_script(dir, "stamp " + stamps.string() + "\non-stdin-end stay\nignore-term\n");
  // A forked copy plays the agent, so it can die at the chosen moment while the test lives on to
  // look at what is left.
  const pid_t agent = ::fork();
  ASSERT_GE(agent, 0);
  if (agent == 0) {
    platform::SpawnOptions options;
    // Called in the agent once the child exists and before its program runs. It notes the pid and
    // then leaves by _exit, so spawn_process never gets to let the child go on. The return type is
    // spelled out because the body has no return statement to deduce it from.
    options.before_run = [&](std::uint32_t pid) -> Result<void> {
      test::write_file(child_pid, std::to_string(pid));
      ::_exit(0);
    };
    (void)platform::spawn_process(FAKE_CAPTURE, {}, options);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(agent, &status, 0), agent);
  // Exit code 0 comes only from the callback. A 1 would mean that spawn_process returned and the
  // moment under test was never reached.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child was the agent's and not this process's, so waitpid cannot be used on it. Its state
  // is read from /proc instead.
  const pid_t orphan = std::stoi(test::read_file(child_pid));
  // Reparented, it may stay a zombie until the system's init collects it: that counts as gone.
  auto running = [&] {
    // When the process has gone the file does not open, the text stays empty, and the missing
    // parenthesis below counts as not running.
    std::ifstream f("/proc/" + std::to_string(orphan) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The line reads like "812 (name) Z 1". The name may itself contain parentheses, so the search
    // is for the last one, and the state letter stands two characters after it.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  };
  // The child notices the agent's death in its own time, so it is polled with a bound. One look
  // straight away could still find it alive.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(running()) << "the child of the dead agent lives on";
  EXPECT_FALSE(std::filesystem::exists(stamps)) << "the child of the dead agent ran its program";
}

TEST(Worker, WriteAfterWorkerDiedIsAnError) {
  TempDir dir;
  auto w = spawn_fake(dir, "exit 0\n");
  EXPECT_TRUE(all_values(w).empty());
  // Output may end a moment before the process does. Only once it is gone is the reading end of
  // its input surely closed, so that the write must fail.
  ASSERT_TRUE(w.process.wait_for(10s).value());
  auto written = w.stdin.write_all("{\"command\":{\"id\":\"x\"}}\n");
  EXPECT_FALSE(written);
  EXPECT_EQ(wait_worker(std::move(w), fast()).status, "exit code: 0");
}

TEST(Worker, DroppedHandleLeavesWorkerRunningAndStopsItsReaders) {
  TempDir dir;
  // Kept outside the block because the handle, and the pid with it, is gone when the block ends.
  pid_t pid = 0;
  {
    auto w = spawn_fake(dir, "on-stdin-end stay\nout {}\n");
    (void)next_value(w);
    pid = static_cast<pid_t>(w.process.pid());
  }  // would hang here if a reader were left waiting on the live worker's pipes
  EXPECT_EQ(::kill(pid, 0), 0) << "dropping the handle ended the worker";
  ::kill(pid, SIGKILL);
  // With the handle dropped, nobody else collects this child, so the test does it directly. That
  // works because the child is still its own.
  int st = 0;
  EXPECT_EQ(::waitpid(pid, &st, 0), pid);
}

// ---------------------------------------------------------------- stale workers

// Processes of a group that have not ended (its killed leader, not yet collected, counts).
int live_members_of_group(pid_t group) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only entries made up of digits are processes. The others, such as "self" or "meminfo", are
    // passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    // A process may end between the listing and the read. Its text is then empty and it is
    // skipped.
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    // The name is stepped over first because it may contain spaces, which would shift the fields.
    // What follows is the state, the parent and the group.
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    // Take a killed shell 812 and its killed program 813, both in group 812 and both zombies: the
    // shell counts as the leader, the program does not, and the result is 1. A program that still
    // ran would make it 2.
    if (pgrp == group && (state != 'Z' || std::stol(name) == group)) ++n;
  }
  return n;
}

// Gives each test its own folder and pid file, and a way to start a child that does not end by
// itself. The pid file is written by hand, so a test can pair a live process with any recorded
// program.
class StaleWorker : public ::testing::Test {
 protected:
  // A live child running `program`, and the handle to end it.
  platform::SpawnedProcess start(const std::filesystem::path& program) {
    // The child stays when its input ends, so an end seen by a test comes from a signal and not
    // from a closed pipe.
    test::use_script(dir, "on-stdin-end stay\nout ready\n");
    auto sp = platform::spawn_process(program, {});
    if (!sp) throw std::runtime_error(error_chain_text(sp.error()));
    // Once output has arrived, a script has also started the program it wraps, so both processes
    // are in place before the kill.
    char buf[16];
    (void)sp->stdout_pipe.read(buf, sizeof buf);  // past its set-up
    return std::move(*sp);
  }
  void write_pid_file(const std::string& text) { test::write_file(pid_path, text); }
  std::string pid_record(std::uint32_t pid, const std::filesystem::path& program) {
    // Uses the same conversion as PidFile itself, so a change of the format does not leave these
    // tests writing records that no longer parse.
    return PidFile{pid, program.string()}.to_text();
  }

  TempDir dir;
  // Built from dir, so it has to stay declared after it: members are initialized in the order of
  // their declaration.
  std::filesystem::path pid_path = dir / "worker.pid";
};

TEST_F(StaleWorker, FilesThatNameNoWorkerOfOurs) {
  struct Case {
    const char* name;
    std::string text;
    bool file_stays;
  };
  // Recording our own program takes away the name as a reason to refuse, so only the check of the
  // pid can keep this process from being killed.
  const std::string self_name = platform::current_executable().value().string();
  // Text that is not JSON leaves the file in place, while valid JSON with unusable content has it
  // removed. The pid 4294967296 is 2 to the power of 32, which would turn into 0 if it were cut to
  // 32 bits.
  const std::vector<Case> cases = {
      {"not JSON", "{", true},
      {"empty", "", true},
      {"negative pid", R"({"pid":-5,"program":"/opt/x/fake-capture"})", false},
      {"pid above 32 bits", R"({"pid":4294967296,"program":"/opt/x/fake-capture"})", false},
      {"pid not a number", R"({"pid":"12","program":"/opt/x/fake-capture"})", false},
      {"program not a text", R"({"pid":12,"program":7})", false},
      {"no program", R"({"pid":12})", false},
      {"not an object", "[1,2]", false},
      {"program without a file name", R"({"pid":12,"program":"/opt/x/"})", false},
      // Pid 0 would mean "my own group" to kill(2): never signalled, even under our own name.
      {"pid zero", "{\"pid\":0,\"program\":\"" + self_name + "\"}", false},
      {"our own pid", "{\"pid\":" + std::to_string(::getpid()) + ",\"program\":\"" + self_name + "\"}", false},
  };
  for (const auto& c : cases) {
    write_pid_file(c.text);
    EXPECT_EQ(kill_stale_worker(pid_path), std::nullopt) << c.name;
    EXPECT_EQ(std::filesystem::exists(pid_path), c.file_stays) << c.name;
    // Clears the files that stayed, so each case starts without one. Removing a file that is
    // already gone is no error here.
    std::filesystem::remove(pid_path);
  }
  // No file at all is the ordinary case after a clean end, and it is not an error.
  EXPECT_EQ(kill_stale_worker(dir / "missing.pid"), std::nullopt);
}

TEST_F(StaleWorker, OnlyAProcessRunningTheRecordedProgramIsEnded) {
  auto copy = dir / "fake-capture-2";
  std::filesystem::copy_file(FAKE_CAPTURE, copy);
  // A script runs its interpreter, a link its target: each is known by its own name.
  auto script = dir / "run-capture";
  // The shell runs fake-capture as a child and does not replace itself with it, so the group has
  // two processes and ending only the leader would leave the program running.
  test::write_file(script, "#!/bin/sh\n" + FAKE_CAPTURE.string() + " \"$@\"\nexit $?\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto link = dir / "capture-link";
  std::filesystem::create_symlink(FAKE_CAPTURE, link);
  // Longer than the name the kernel keeps whole.
  auto long_link = dir / "capture-with-a-long-name-2";
  // The name has 26 bytes and the kernel keeps "capture-with-a-", which is the same for an ending
  // of 1 or 2. Only the command line can tell the two apart.
  std::filesystem::create_symlink(FAKE_CAPTURE, long_link);
  struct Case {
    const char* name;
    std::filesystem::path runs;
    std::filesystem::path recorded;
    bool ended;
  };
  // The folder is not compared, only the file name, so a program that has moved is still
  // recognized. A name that is merely part of the other does not match in either direction.
  const std::vector<Case> cases = {
      {"another program", FAKE_CAPTURE, "/opt/station/tarvek-capture", false},
      {"recorded name inside the running one", copy, "/opt/station/fake-capture", false},
      {"running name inside the recorded one", FAKE_CAPTURE, "/opt/station/fake-capture-2", false},
      {"same file name in another folder", FAKE_CAPTURE, "/opt/station/fake-capture", true},
      {"same program", copy, copy, true},
      {"a script", script, script, true},
      {"a script, its interpreter recorded", script, "/bin/sh", false},
      {"a link", link, link, true},
      {"a link, its target recorded", link, FAKE_CAPTURE, false},
      {"a long name", long_link, long_link, true},
      {"a long name, another ending recorded", long_link, dir / "capture-with-a-long-name-1", false},
  };
  for (const auto& c : cases) {
    auto child = start(c.runs);
    write_pid_file(pid_record(child.process.pid(), c.recorded));
    auto got = kill_stale_worker(pid_path);
    // The record is used up in both outcomes: either its process has been ended, or it names one
    // that is not ours.
    EXPECT_FALSE(std::filesystem::exists(pid_path)) << c.name;
    if (c.ended) {
      EXPECT_EQ(got, std::optional<std::uint32_t>(child.process.pid())) << c.name;
      // The script's program, its child in its group, has ended by the return too.
      EXPECT_EQ(live_members_of_group(static_cast<pid_t>(child.process.pid())), 1) << c.name;
      // This process is the parent, so the killed child waits here to be collected. If it was left
      // alive, the failure is noted and the child is ended, so that the wait below cannot hang.
      if (!child.process.wait_for(10s).value()) {
        ADD_FAILURE() << c.name << ": left running";
        child.process.terminate(0ms);
      }
      EXPECT_EQ(child.process.wait().value().text(), "terminated by signal 9 (SIGKILL)") << c.name;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.name;
      // The short wait gives a signal sent by mistake time to take effect before the child is
      // declared untouched.
      EXPECT_FALSE(child.process.wait_for(50ms).value()) << c.name << ": a process of another program was ended";
      child.process.terminate(0ms);
      (void)child.process.wait();
    }
  }
}

TEST_F(StaleWorker, ProcessThatHasEndedIsNotReported) {
  auto child = start(FAKE_CAPTURE);
  // The pid is noted while the child lives. After the wait it belongs to no process, so the record
  // below names the right program but nothing that runs.
  auto pid = child.process.pid();
  child.stdin_pipe.close();
  child.process.terminate(0ms);
  ASSERT_TRUE(child.process.wait());
  write_pid_file(pid_record(pid, FAKE_CAPTURE));
  EXPECT_EQ(kill_stale_worker(pid_path), std::nullopt);
}

// A killed process holds its files until the kernel has run its exit, which for a large memory
// takes a while: the next worker must not start while the old one still holds them.
TEST_F(StaleWorker, AnEndedProcessHasLetGoOfItsFilesOnReturn) {
  const auto lock_path = dir / "worker.lock";
  // The pipe tells the parent when the child holds its lock. If the child fails first, its exit
  // closes the last writing end and the read returns 0 instead of blocking.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    // 256 MiB, filled at once by MAP_POPULATE, so the kernel has real pages to free and the exit
    // takes long enough for an early return to show.
    const std::size_t size = std::size_t{256} << 20;
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    // A lock taken with flock belongs to the open file and goes when its last descriptor closes,
    // which for a killed process happens during its exit.
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0644);
    if (memory == MAP_FAILED || lock < 0 || ::flock(lock, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  // The child was forked and runs no other program, so its executable is this test's own. Its pid
  // differs from ours, so it is not refused as ourselves.
  write_pid_file(pid_record(static_cast<std::uint32_t>(pid), platform::current_executable().value()));

  EXPECT_EQ(kill_stale_worker(pid_path), std::optional<std::uint32_t>(pid));
  const int lock = ::open(lock_path.c_str(), O_RDWR);
  ASSERT_GE(lock, 0);
  // With LOCK_NB the call fails at once if the lock is still held. A blocking call would wait for
  // the release and pass however early kill_stale_worker returned.
  EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0) << "the ended process still holds its lock";
  ::close(lock);
  int status = 0;
  // The child is still there to be collected, so the return above did not depend on its parent
  // having done so.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// ---------------------------------------------------------------- names

TEST(Worker, ProgramPathBesideTheAgentOrInTheFolder) {
  auto self = platform::current_executable().value();
  // Without a folder, the program is looked for beside the running executable. A folder, when
  // given, takes the place of that one.
  EXPECT_EQ(worker_program_path(std::nullopt, "tarvek-capture").value(), self.parent_path() / "tarvek-capture");
  EXPECT_EQ(worker_program_path(std::filesystem::path("/opt/workers"), "tarvek-node").value(),
            std::filesystem::path("/opt/workers/tarvek-node"));
}

TEST(Worker, SanitizedNamesHaveOneUnderscorePerCharacter) {
  // In "M 31/Ha*" the space, the slash and the star each become one underscore. Counting
  // characters and not bytes makes a four-byte character one underscore too. The literal "a\xFF"
  // "b" is split because b is a hexadecimal digit and would otherwise be read as part of the
  // escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"M 31/Ha*", "M_31_Ha_"},
      {"\xC3\xA9.fits", "_.fits"},                  // é: two bytes, one character
      {"\xE6\x98\x9F\xF0\x9F\x8C\x8C", "__"},      // a three-byte and a four-byte character
      {"a\xFF" "b", "a_b"},                         // a stray byte counts as one
      {"\xC3", "_"},                                // a sequence cut short
      {"Job-1_a.b", "Job-1_a.b"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_name(in), out) << in;
}

}  // namespace
}  // namespace tarvek::worker
