// A wake-up for coroutines on one single-threaded Boost.Asio executor. Every wait consumes
// nothing: a waiter wakes up and looks at the state itself, so a wait is safe to abandon.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tarvek::async {

namespace asio = boost::asio;

// Wakes every coroutine that waits on it at the moment of notify(). A timer that never expires
// stands in for the wait queue: cancelling it releases all of its waiters.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex)
      : timer_(ex, asio::steady_timer::time_point::max()) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void notify() { timer_.cancel(); }

  // Returns on the next notify() (or when the waiting coroutine is cancelled).
  asio::awaitable<void> wait() { co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable)); }

  // Returns on the next notify() or at `deadline`, whichever comes first.
  asio::awaitable<void> wait_until(asio::steady_timer::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(timer_.get_executor(), deadline);
    co_await (wait() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
  }

 private:
  asio::steady_timer timer_;
};

}  // namespace tarvek::async
