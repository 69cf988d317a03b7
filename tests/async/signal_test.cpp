// The coroutine wake-up: one notify() releases every waiter of the moment, with or without a
// deadline; a deadline releases only its own waiter; an abandoned wait leaves nothing behind.
#include "async/signal.hpp"

#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

namespace tarvek::async {
namespace {

using namespace std::chrono_literals;
using Clock = Signal::Clock;

// Starts a waiter that records when it woke, in milliseconds after `start` (-1 until then).
// `deadline_ms` < 0 waits without a deadline.
void start_waiter(asio::io_context& io, Signal& s, Clock::time_point start, int deadline_ms, int& woke_ms) {
  asio::co_spawn(
      io,
      [&s, start, deadline_ms, &woke_ms]() -> asio::awaitable<void> {
        if (deadline_ms < 0) co_await s.wait();
        else co_await s.wait_until(start + std::chrono::milliseconds(deadline_ms));
        woke_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
      },
      asio::detached);
}

TEST(Signal, NotifyReleasesEveryWaiterAndADeadlineOnlyItsOwn) {
  struct Case {
    const char* name;
    std::vector<int> deadlines_ms;  // one waiter each; -1: no deadline
    int notify_at_ms;               // -1: never
    std::vector<bool> woken_by_notify;
  };
  const std::vector<Case> cases = {
      {"all released at once", {-1, 5000, 6000, -1}, 50, {true, true, true, true}},
      {"deadline first", {30, -1, 5000}, 300, {false, true, true}},
      {"deadlines only", {30, 60}, -1, {false, false}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    Signal s(io.get_executor());
    const auto start = Clock::now();
    std::vector<int> woke(c.deadlines_ms.size(), -1);
    for (std::size_t i = 0; i < c.deadlines_ms.size(); ++i) start_waiter(io, s, start, c.deadlines_ms[i], woke[i]);
    asio::steady_timer notifier(io);
    if (c.notify_at_ms >= 0) {
      notifier.expires_at(start + std::chrono::milliseconds(c.notify_at_ms));
      notifier.async_wait([&](boost::system::error_code) { s.notify(); });
    }
    io.run_for(2s);
    for (std::size_t i = 0; i < woke.size(); ++i) {
      if (c.woken_by_notify[i]) {
        EXPECT_GE(woke[i], c.notify_at_ms) << c.name << " waiter " << i;
        EXPECT_LT(woke[i], c.notify_at_ms + 200) << c.name << " waiter " << i;
      } else if (c.deadlines_ms[i] >= 0) {
        EXPECT_GE(woke[i], c.deadlines_ms[i]) << c.name << " waiter " << i;
        EXPECT_LT(woke[i], c.deadlines_ms[i] + 200) << c.name << " waiter " << i;
      }
    }
  }
}

// A notify() with nobody waiting is not kept for a later wait.
TEST(Signal, NotifyBeforeTheWaitIsNotRemembered) {
  asio::io_context io;
  Signal s(io.get_executor());
  s.notify();
  const auto start = Clock::now();
  int woke = -1;
  start_waiter(io, s, start, 80, woke);
  io.run_for(2s);
  EXPECT_GE(woke, 80);
}

// A deadline wait that loses a race is unlinked; the next notify() reaches only live waiters and
// a later deadline wait works as before.
TEST(Signal, AnAbandonedDeadlineWaitLeavesNothingBehind) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  Signal s(io.get_executor());
  bool raced = false;
  int later = -1;
  const auto start = Clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer quick(io, 10ms);
        auto r = co_await (s.wait_until(Clock::now() + 5s) || quick.async_wait(asio::use_awaitable));
        raced = r.index() == 1;
        s.notify();
        co_await s.wait_until(Clock::now() + 40ms);
        later = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
      },
      asio::detached);
  io.run_for(2s);
  EXPECT_TRUE(raced);
  EXPECT_GE(later, 50);
  EXPECT_LT(later, 1000);
}

}  // namespace
}  // namespace tarvek::async
