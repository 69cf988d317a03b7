// Service mode: SIGTERM and SIGINT are the manager's stop request, and the exit code the
// service ends with tells the manager whether to start it again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/service.hpp"
#include "src/roles.hpp"
#include "tests/support/helpers.hpp"
#include "tests/support/notify_listener.hpp"

namespace tarvek::agent {
namespace {

using namespace std::chrono_literals;

// Standard error of this process, caught in a file while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    FILE* f = std::fopen((dir_ / "err").c_str(), "w");
    ::dup2(::fileno(f), 2);
    std::fclose(f);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    return test::read_file(dir_ / "err");
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  test::TempDir dir_;
  int saved_ = -1;
};

// Waits for the stop flag as the station loop does between its steps.
Result<void> run_until_stopped(StopFlag stop) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!stop.requested()) {
    if (std::chrono::steady_clock::now() >= until) return fail("no stop request came");
    std::this_thread::sleep_for(5ms);
  }
  return {};
}

TEST(ServiceMode, ATerminationSignalIsTheStopRequestAndEndsTheServiceWithZero) {
  for (int sig : {SIGTERM, SIGINT, SIGTERM}) {  // the second SIGTERM: a new service starts unstopped
    SCOPED_TRACE(sig);
    bool was_set_at_start = true;
    auto code = platform::run_service_dispatcher("TarvekStation", [&](platform::ServiceContext& ctx) {
      was_set_at_start = ctx.stop.requested();
      // The manager asks from another thread while the station runs.
      std::thread manager([sig] {
        std::this_thread::sleep_for(20ms);
        ::kill(::getpid(), sig);
      });
      int c = service_main(ctx, [](StopFlag stop, StopReporter reporter) {
        reporter(5s);  // a long stop may be announced; here nobody listens
        return run_until_stopped(stop);
      });
      manager.join();
      return c;
    });
    ASSERT_TRUE(code) << error_chain_text(code.error());
    EXPECT_FALSE(was_set_at_start);
    EXPECT_EQ(*code, 0);
  }
  // A request after the service has ended no longer ends the process.
  ::raise(SIGTERM);
  SUCCEED();
}

TEST(ServiceMode, StopHintsBecomeTimeoutExtensionsOnTheNotifySocket) {
  test::TempDir dir;
  const std::string path = (dir / "notify").string();
  const std::string abstract = "@tarvek-test-notify-" + std::to_string(::getpid());
  const struct {
    const char* name;
    std::string listen;                 // where the listener is bound
    std::optional<std::string> notify;  // NOTIFY_SOCKET; none: unset
    std::vector<std::string> expected;
  } cases[] = {
      {"path", path, path, {"EXTEND_TIMEOUT_USEC=345000000", "EXTEND_TIMEOUT_USEC=1500000"}},
      {"abstract", abstract, abstract, {"EXTEND_TIMEOUT_USEC=345000000", "EXTEND_TIMEOUT_USEC=1500000"}},
      {"outside systemd", abstract + "-unset", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::NotifyListener listener(c.listen);
    ASSERT_TRUE(listener.bound());
    if (c.notify) {
      ::setenv("NOTIFY_SOCKET", c.notify->c_str(), 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
    auto code = platform::run_service_dispatcher("TarvekStation", [&](platform::ServiceContext& ctx) {
      ctx.report_stopping(345s);
      ctx.report_stopping(1500ms);
      return 0;
    });
    ::unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(code) << error_chain_text(code.error());
    EXPECT_EQ(listener.received(c.expected.empty() ? 200ms : 5s), c.expected);
  }
}

TEST(ServiceMode, ExitCodeIsOneForAFailureAndForARunThatEndedWithoutAStopRequest) {
  const struct {
    const char* name;
    bool request_stop;
    Result<void> outcome;
    int code;
    std::string err;
  } cases[] = {
      {"stopped", true, Result<void>{}, 0, ""},
      // e.g. the capture program asked for a new service program: started again by the manager
      {"ended unasked", false, Result<void>{}, 1, ""},
      {"failed", false, fail(Error("restarting for a new service program")), 1,
       "错误：restarting for a new service program\n"},
      {"failed while stopping", true, fail(Error("open mount", Error("no port"))), 1, "错误：open mount: no port\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ServiceContext ctx;
    ctx.report_stopping = [](std::chrono::milliseconds) {};
    StderrCapture err;
    const int code = service_main(ctx, [&](StopFlag stop, StopReporter) {
      if (c.request_stop) stop.request();
      return c.outcome;
    });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(err.text(), c.err);
  }
}

}  // namespace
}  // namespace tarvek::agent
