// What escapes a spawned coroutine or thread is reported once, on standard error, with the
// prefix and the task's name; a task that ends normally writes nothing.
#include "async/spawn.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace tarvek::async {
namespace {

namespace asio = boost::asio;

struct Case {
  const char* name;
  std::function<void()> body;  // runs inside the task
  std::string report;
};

std::vector<Case> cases() {
  return {
      {"standard exception", [] { throw std::runtime_error("boom"); }, "unit: job failed: boom\n"},
      {"other exception", [] { throw 42; }, "unit: job failed\n"},
      {"normal end", [] {}, ""},
  };
}

TEST(Spawn, ACoroutineThatThrowsIsReportedOnce) {
  for (const auto& c : cases()) {
    asio::io_context io;
    testing::internal::CaptureStderr();
    spawn(
        io.get_executor(),
        [&c]() -> asio::awaitable<void> {
          c.body();
          co_return;
        },
        "unit", "job");
    io.run();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.report) << c.name;
  }
}

TEST(Spawn, AThreadThatThrowsIsReportedOnceAndTheProgramGoesOn) {
  for (const auto& c : cases()) {
    testing::internal::CaptureStderr();
    auto t = spawn_thread("unit", "job", c.body);
    t.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.report) << c.name;
  }
}

// A task stopped through its cancellation signal ends quietly, and the signal outlives the
// caller's copy for as long as the task runs.
TEST(Spawn, AStoppedTaskEndsWithoutAReport) {
  asio::io_context io;
  bool ended = false;
  auto stop = std::make_shared<asio::cancellation_signal>();
  std::weak_ptr<asio::cancellation_signal> watch = stop;
  testing::internal::CaptureStderr();
  spawn(
      io.get_executor(),
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, std::chrono::seconds(30));
        boost::system::error_code ec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        ended = ec == asio::error::operation_aborted;
      },
      "unit", "job", stop);
  io.poll();
  stop->emit(asio::cancellation_type::terminal);
  stop.reset();
  EXPECT_FALSE(watch.expired());
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace tarvek::async
