// An unbounded queue from any number of threads to one coroutine on a single-threaded
// executor: the roles' way to the link (their Outbound messages). A thread may also take from
// it without a coroutine through poll().
//
// Senders never wait. The receiver's end reports the end of the queue once every sender is gone
// and everything queued has been taken; a sender learns that the receiver is gone from send().
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/signal.hpp"

namespace tarvek::async {

template <class T>
class UnboundedQueue {
  struct State {
    std::mutex m;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_gone = false;
    // Made by the receiver on its executor the first time it waits.
    asio::any_io_executor ex;
    std::shared_ptr<Signal> signal;

    // Called with the lock released: wakes the receiver on its own executor.
    static void wake(asio::any_io_executor ex, std::shared_ptr<Signal> signal) {
      if (signal) asio::post(ex, [signal] { signal->notify(); });
    }
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {
      if (s_) {
        std::lock_guard lock(s_->m);
        ++s_->senders;
      }
    }
    Sender(const Sender& o) : Sender(o.s_) {}
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() { release(); }

    // False when the receiving end is gone (the message is dropped).
    bool send(T value) const {
      if (!s_) return false;
      asio::any_io_executor ex;
      std::shared_ptr<Signal> sig;
      {
        std::lock_guard lock(s_->m);
        if (s_->receiver_gone) return false;
        s_->items.push_back(std::move(value));
        ex = s_->ex;
        sig = s_->signal;
      }
      State::wake(std::move(ex), std::move(sig));
      return true;
    }

   private:
    void release() {
      if (!s_) return;
      asio::any_io_executor ex;
      std::shared_ptr<Signal> sig;
      {
        std::lock_guard lock(s_->m);
        if (--s_->senders == 0) {
          ex = s_->ex;
          sig = s_->signal;
        }
      }
      State::wake(std::move(ex), std::move(sig));
      s_.reset();
    }
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        Receiver old(std::move(*this));
        s_ = std::move(o.s_);
      }
      return *this;
    }
    // The receiver must not outlive the executor it waited on; once it is gone, senders no
    // longer wake anything.
    ~Receiver() {
      if (!s_) return;
      std::shared_ptr<Signal> sig;
      {
        std::lock_guard lock(s_->m);
        s_->receiver_gone = true;
        s_->items.clear();
        sig = std::move(s_->signal);
        s_->ex = {};
      }
    }

    struct Poll {
      enum class Kind { Item, Ended, Nothing } kind = Kind::Nothing;
      std::optional<T> item;
    };

    // Without waiting: the next item, the end (every sender gone, nothing left) or nothing yet.
    Poll poll() {
      std::lock_guard lock(s_->m);
      if (!s_->items.empty()) {
        Poll p{Poll::Kind::Item, std::move(s_->items.front())};
        s_->items.pop_front();
        return p;
      }
      if (s_->senders == 0) return Poll{Poll::Kind::Ended, std::nullopt};
      return Poll{};
    }

    // Returns when poll() may have something new (on the executor that called it first).
    asio::awaitable<void> wait() {
      auto ex = co_await asio::this_coro::executor;
      std::shared_ptr<Signal> sig;
      {
        std::lock_guard lock(s_->m);
        if (!s_->signal) {
          s_->ex = ex;
          s_->signal = std::make_shared<Signal>(ex);
        }
        if (!s_->items.empty() || s_->senders == 0) co_return;
        sig = s_->signal;
      }
      // A sender's wake-up is posted to this same executor, so it cannot run before this wait
      // has begun.
      co_await sig->wait();
    }

    // The next item, waiting while there is none; none at the end.
    asio::awaitable<std::optional<T>> receive() {
      for (;;) {
        Poll p = poll();
        if (p.kind == Poll::Kind::Item) co_return std::move(p.item);
        if (p.kind == Poll::Kind::Ended) co_return std::nullopt;
        co_await wait();
      }
    }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace tarvek::async

namespace tarvek::link {
// The link's name for it: the roles' Outbound queue.
using async::UnboundedQueue;
}  // namespace tarvek::link
