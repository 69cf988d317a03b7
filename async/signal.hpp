// A wake-up for coroutines on one single-threaded Boost.Asio executor. Every wait consumes
// nothing: a waiter wakes up and looks at the state itself, so a wait is safe to abandon.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvek::async {

namespace asio = boost::asio;

// Wakes every coroutine that waits on it at the moment of notify(); a notify() with nobody
// waiting is not remembered. A timer that never expires stands in for the queue of plain waiters
// (cancelling it releases all of them); a waiter with a deadline waits on a timer of its own that
// notify() cancels too.
class Signal {
 public:
  using Clock = asio::steady_timer::clock_type;

  explicit Signal(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  ~Signal() {
    for (Deadline* d = deadlines_; d; d = d->next) {
      d->timer.cancel();
      d->signal = nullptr;
    }
  }

  void notify() {
    timer_.cancel();
    for (Deadline* d = deadlines_; d; d = d->next) d->timer.cancel();
  }

  // Returns on the next notify() (or when the waiting coroutine is cancelled).
  asio::awaitable<void> wait() { co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable)); }

  // Returns on the next notify() or at `deadline`, whichever comes first.
  asio::awaitable<void> wait_until(Clock::time_point deadline) {
    Deadline d(*this, deadline);
    co_await d.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

 private:
  // One waiter with a deadline, linked into the signal for as long as its frame lives (an
  // abandoned wait unlinks itself when its coroutine frame goes).
  struct Deadline {
    Deadline(Signal& s, Clock::time_point at) : signal(&s), timer(s.timer_.get_executor(), at), next(s.deadlines_) {
      if (next) next->prev = this;
      s.deadlines_ = this;
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() {
      if (!signal) return;
      if (prev) prev->next = next;
      else signal->deadlines_ = next;
      if (next) next->prev = prev;
    }
    Signal* signal;
    asio::steady_timer timer;
    Deadline* prev = nullptr;
    Deadline* next;
  };

  asio::steady_timer timer_;
  Deadline* deadlines_ = nullptr;
};

}  // namespace tarvek::async
