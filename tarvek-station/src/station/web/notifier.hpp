// A wake-up for one coroutine on the HTTPS runtime: notify() ends a pending wait_until().
// Single-threaded use only; the waiter re-checks its condition after every wake-up.
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvek::station::web {

class Notifier {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Notifier(boost::asio::any_io_executor ex) : timer_(std::move(ex)) {}

  // Waits until notify() or the deadline, whichever comes first.
  boost::asio::awaitable<void> wait_until(Clock::time_point deadline) {
    timer_.expires_at(deadline);
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  boost::asio::awaitable<void> wait() { return wait_until(Clock::time_point::max()); }
  void notify() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace tarvek::station::web
