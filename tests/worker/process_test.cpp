/*
 * Runs spawn_process, run_command and the lookups on running programs against real child
 * processes. Most tests put a script in place with use_script first, because the child inherits
 * its location at the start, then spawn fake-capture and wait for its "ready" line before looking
 * at it. What the child has become is read from /proc, from its exit status or from the error
 * text, which is compared whole. Children that stay alive by design are ended and collected before
 * their test returns, so that none is left over for the tests that follow.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/text.hpp"
#include "platform/process.hpp"
#include "tests/worker/fake_child.hpp"

namespace tarvek::platform {
namespace {

using namespace std::chrono_literals;
using test::FAKE_CAPTURE;
using test::TempDir;

// Throws instead of asserting: a gtest ASSERT needs a function that returns void, and an exception
// still fails the calling test with the full error text.
SpawnedProcess spawn_fake(const SpawnOptions& options = {}) {
  auto sp = spawn_process(FAKE_CAPTURE, {}, options);
  if (!sp) throw std::runtime_error(error_chain_text(sp.error()));
  return std::move(*sp);
}

// Reads standard output until `text` has arrived (the child is then past its set-up).
void await_output(Pipe& out, const std::string& text) {
  // Output may arrive in pieces, so the search runs over all that has come so far: "rea" and then
  // "dy\n" match only once joined.
  std::string got;
  char buf[256];
  while (got.find(text) == std::string::npos) {
    auto n = out.read(buf, sizeof buf);
    // A read of 0 bytes is the end of the output. Without this check a child that ended early
    // would keep the loop spinning.
    ASSERT_TRUE(n && *n > 0) << "output ended before \"" << text << "\": " << got;
    got.append(buf, *n);
  }
}

// Ends a child that ignores the end of its input. The wait comes last and collects it, so no
// zombie stays behind.
void end_child(SpawnedProcess& sp) {
  sp.stdin_pipe.close();
  sp.process.terminate(0ms);
  (void)sp.process.wait();
}

TEST(Process, ChildStartsWithOwnGroupPriorityOnlyStandardFdsAndCleanSignals) {
  TempDir dir;
  test::use_script(dir, "out ready\n");
  // What the agent has that a child must not inherit: a descriptor without close-on-exec, an
  // ignored signal and a blocked one.
  int stray = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are the ones the child is meant to have, so only a stray of 3 or above lets
  // the descriptor check below show anything.
  ASSERT_GE(stray, 3);
  ::signal(SIGHUP, SIG_IGN);
  // Ignored signals and the signal mask both survive fork and exec, so the child starts clean only
  // if spawn_process resets them. The same set serves to unblock the signal at the end.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  errno = 0;
  int own_nice = ::getpriority(PRIO_PROCESS, 0);

  for (bool below : {false, true}) {
    SCOPED_TRACE(below ? "below normal" : "normal");
    SpawnOptions options;
    options.below_normal = below;
    auto sp = spawn_fake(options);
    await_output(sp.stdout_pipe, "ready\n");
    auto pid = static_cast<pid_t>(sp.process.pid());
    // Nice values stop at 19: from an own value of 0 the child gets 10, from 12 it gets 19 and not
    // 22.
    EXPECT_EQ(test::proc_nice(pid), below ? std::min(own_nice + 10, 19) : own_nice);
    // A group id equal to the pid means the child leads its own group, so a signal to that group
    // reaches what the child starts but not this process.
    EXPECT_EQ(test::proc_group(pid), pid);
    EXPECT_NE(test::proc_group(pid), ::getpgrp());
    EXPECT_EQ(test::proc_fds(pid), (std::vector<int>{0, 1, 2}));
    // The value is a mask in hexadecimal with bit n-1 for signal n. An inherited ignored SIGHUP,
    // signal 1, would show as a final 1.
    EXPECT_EQ(test::proc_status_field(pid, "SigIgn"), "0000000000000000");
    EXPECT_EQ(test::proc_status_field(pid, "SigBlk"), "0000000000000000");
    end_child(sp);
  }
  ::pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
  ::signal(SIGHUP, SIG_DFL);
  ::close(stray);
}

TEST(Process, ProgramThatCannotRunFailsAtStart) {
  TempDir dir;
  // Written without execute permission, so the kernel refuses it with error 13 before its content
  // matters.
  test::write_file(dir / "not-a-program", "just text");
  struct Case {
    std::string program;
    bool search_path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {(dir / "missing").string(), false, "start " + (dir / "missing").string() + ": No such file or directory (os error 2)"},
      {(dir / "not-a-program").string(), false,
       "start " + (dir / "not-a-program").string() + ": Permission denied (os error 13)"},
      {"tarvek-no-such-program", true, "start tarvek-no-such-program: No such file or directory (os error 2)"},
      // Without PATH lookup a bare name is a path relative to the working folder.
      {"sh", false, "start sh: No such file or directory (os error 2)"},
  };
  // Compared with the state before instead of with an empty list, so only children of these failed
  // starts count. Zombies are listed too, so a child that ended but was not collected would also
  // show.
  auto before = test::children_of_self();
  for (const auto& c : cases) {
    SpawnOptions options;
    options.search_path = c.search_path;
    auto sp = spawn_process(c.program, {}, options);
    // A program that cannot be run has to come back as the error of the start itself, not as a
    // running child that ends with a code later.
    ASSERT_FALSE(sp) << c.program;
    EXPECT_EQ(error_chain_text(sp.error()), c.error);
  }
  EXPECT_EQ(test::children_of_self(), before) << "a failed start left a child";
}

TEST(Process, EndedChildIsSignalledOnlyUntilCollected) {
  TempDir dir;
  test::use_script(dir, "exit 3\n");
  auto sp = spawn_fake();
  // Waiting with a bound tells only whether the child has ended. It must not collect it, or the
  // group check below would fail.
  ASSERT_TRUE(sp.process.wait_for(10s).value());
  // Ended but not collected: the status is known and the group id is still the child's.
  auto seen = sp.process.try_wait();
  ASSERT_TRUE(seen && seen->has_value());
  EXPECT_EQ((*seen)->text(), "exit code: 3");
  // Signal 0 delivers nothing and only asks whether the target exists. An uncollected child still
  // occupies its pid, so the answer is yes.
  EXPECT_TRUE(sp.process.signal_group(0));
  auto collected = sp.process.wait();
  ASSERT_TRUE(collected);
  EXPECT_EQ(collected->text(), "exit code: 3");
  EXPECT_FALSE(sp.process.signal_group(0)) << "signalled after collection";
  // Once collected, the pid may go to another process. Terminating must then do nothing, and later
  // waits must answer from the stored status, since the kernel hands it out once.
  sp.process.terminate(0ms);
  auto again = sp.process.wait();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text(), "exit code: 3");
  EXPECT_EQ(sp.process.try_wait().value()->text(), "exit code: 3");
}

TEST(Process, WriteToChildThatHasGoneIsAnError) {
  TempDir dir;
  test::use_script(dir, "exit 0\n");
  auto sp = spawn_fake();
  // The child has to be gone before the write. While it still held the reading end, a line this
  // short would fit in the pipe and the write would succeed.
  ASSERT_TRUE(sp.process.wait());
  sp.stdout_pipe.close();
  sp.stderr_pipe.close();
  auto w = sp.stdin_pipe.write_all("{\"command\":{}}\n");
  ASSERT_FALSE(w);
  EXPECT_EQ(error_chain_text(w.error()), "Broken pipe (os error 32)");
}

TEST(Process, DeathSignalOnlyOnRequest) {
  TempDir dir;
  test::use_script(dir, "on-stdin-end stay\nout ready\n");
  for (bool tie : {true, false}) {
    SCOPED_TRACE(tie ? "tied" : "not tied");
    SpawnOptions options;
    options.die_with_parent = tie;
    // Declared outside the thread so that the handle outlives it: the thread ends, the child's
    // pipes stay open, and only the death signal can end the child.
    std::optional<SpawnedProcess> sp;
    // The death signal follows the spawning thread, so end that thread.
    std::thread([&] { sp = spawn_fake(options); }).join();
    if (tie) {
      // Nothing here terminates the child, so this wait returns only because the signal arrived.
      auto st = sp->process.wait();
      ASSERT_TRUE(st);
      EXPECT_EQ(st->text(), "terminated by signal 9 (SIGKILL)");
    } else {
      await_output(sp->stdout_pipe, "ready\n");
      EXPECT_FALSE(sp->process.wait_for(200ms).value());
      end_child(*sp);
    }
  }
}

TEST(Process, ExecutableOfPidNamesTheProgramFileEvenWhenDeleted) {
  TempDir dir;
  test::use_script(dir, "on-stdin-end stay\nout ready\n");
  // Works on a copy because the file is deleted while it runs. Linux then adds " (deleted)" to the
  // link in /proc, and the expected path is the one without it.
  auto copy = dir / "fake-copy";
  std::filesystem::copy_file(FAKE_CAPTURE, copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  auto sp = spawn_process(copy, {});
  ASSERT_TRUE(sp);
  await_output(sp->stdout_pipe, "ready\n");
  EXPECT_EQ(executable_of_pid(sp->process.pid()).value(), copy);
  std::filesystem::remove(copy);
  EXPECT_EQ(executable_of_pid(sp->process.pid()).value(), copy);
  end_child(*sp);
  EXPECT_EQ(current_executable().value(), std::filesystem::read_symlink("/proc/self/exe"));
  // Far above the largest pid Linux gives out, so no process can have it.
  EXPECT_FALSE(executable_of_pid(0xFFFF'FFF0u));
}

TEST(Process, StartedAsMatchesTheNameTheKernelGivesAndNoOther) {
  using Argv = std::vector<std::string>;
  // The kernel keeps 15 bytes of a process name, so "fake-capture-longname-2" shows as
  // "fake-capture-lo". Only for such a cut name does the command line decide: its first entry, or
  // the script after an interpreter's options, must carry the full name. With "env -i x" the first
  // plain word is x, so the later path does not count.
  const struct {
    const char* name;
    std::string recorded;
    std::string comm;
    Argv argv;
    bool matches;
  } cases[] = {
      {"a binary", "fake-capture", "fake-capture", {"/opt/x/fake-capture", "worker"}, true},
      {"a name that is longer", "fake-capture", "fake-capture-2", {"/opt/x/fake-capture-2"}, false},
      {"a name that is shorter", "fake-capture-2", "fake-capture", {"/opt/x/fake-capture"}, false},
      {"a script, by its own name", "run-capture.sh", "run-capture.sh", {"/bin/sh", "/opt/run-capture.sh"}, true},
      {"a script's interpreter", "sh", "run-capture.sh", {"/bin/sh", "/opt/run-capture.sh"}, false},
      {"a link, by its own name", "capture-link", "capture-link", {"/opt/capture-link"}, true},
      {"a link's target", "fake-capture", "capture-link", {"/opt/capture-link"}, false},
      {"a cut name, the rest in argv[0]", "fake-capture-longname-2", "fake-capture-lo",
       {"/opt/fake-capture-longname-2", "worker"}, true},
      {"a cut name, another rest", "fake-capture-longname-2", "fake-capture-lo", {"/opt/fake-capture-longname-1"}, false},
      {"a cut name, shorter in argv", "fake-capture-longname-2", "fake-capture-lo", {"/opt/fake-capture-longname"}, false},
      {"a cut name of a script", "fake-capture-longname-2", "fake-capture-lo",
       {"/usr/bin/python3", "-u", "/opt/fake-capture-longname-2", "worker"}, true},
      {"a cut name found only among the arguments", "fake-capture-longname-2", "fake-capture-lo",
       {"/usr/bin/env", "-i", "x", "/opt/fake-capture-longname-2"}, false},
      {"a cut name, no command line", "fake-capture-longname-2", "fake-capture-lo", {}, false},
      {"fifteen bytes, kept whole", "fake-capture-lo", "fake-capture-lo", {"/opt/fake-capture-lo"}, true},
      {"sixteen bytes, started as fifteen", "fake-capture-lon", "fake-capture-lo", {"/opt/fake-capture-lo"}, false},
      {"nothing recorded", "", "", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(started_as(c.recorded, c.comm, c.argv), c.matches) << c.name;
  }
}

TEST(RunCommand, FeedsInputAndCollectsOutputsAndStatus) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string input;
    std::string out, err, status;
  };
  // At 1 MiB, cat blocks on its full output while input is still to come. Feeding must go on
  // together with reading, or both sides would wait for each other.
  std::string big(1 << 20, 'z');  // more than a pipe holds, both ways
  const std::vector<Case> cases = {
      {"cat", {}, "line one\nline two\n", "line one\nline two\n", "", "exit code: 0"},
      {"cat", {}, big, big, "", "exit code: 0"},
      {"sh", {"-c", "echo oops >&2; exit 4"}, "", "", "oops\n", "exit code: 4"},
      // An argument reaches the program as one argument, never through a shell.
      {"printf", {"%s|", "a b", "$HOME;x"}, "", "a b|$HOME;x|", "", "exit code: 0"},
      // A program that does not read its input still ends normally.
      {"true", {}, big, "", "", "exit code: 0"},
  };
  for (const auto& c : cases) {
    // For `true` the input pipe breaks with most of the 1 MiB unsent. That must not turn a normal
    // end into an error.
    auto r = run_command(c.program, c.args, c.input);
    ASSERT_TRUE(r) << c.program << ": " << error_chain_text(r.error());
    EXPECT_EQ(r->out, c.out) << c.program;
    EXPECT_EQ(r->err, c.err) << c.program;
    EXPECT_EQ(r->status.text(), c.status) << c.program;
  }
  // A missing program is an error of the call, not a status such as the 127 a shell would give.
  auto missing = run_command("tarvek-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_chain_text(missing.error()), "start tarvek-no-such-program: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tarvek::platform
