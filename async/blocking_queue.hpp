// A queue between threads: any number of senders, one receiver that blocks, with or without a
// time limit. A timed take tells three outcomes apart: a value, nothing yet, and the end (every
// sender gone and nothing left). A receiver that has gone makes senders' send() return false.
//
// Several receivers may each wait on their own queue and on a shared Wakeup at once: a sender
// also pulses the Wakeup it was given, so one thread can wait for "something on any of these".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace tarvek::async {

// A counter that senders bump and a waiter watches: "something may have arrived somewhere".
class Wakeup {
 public:
  void pulse() {
    {
      std::lock_guard lock(m_);
      ++generation_;
    }
    cv_.notify_all();
  }
  std::uint64_t generation() const {
    std::lock_guard lock(m_);
    return generation_;
  }
  // Until the generation differs from `seen` or the deadline passes; true when it changed.
  template <class Clock, class Dur>
  bool wait_until(std::uint64_t seen, std::chrono::time_point<Clock, Dur> deadline) const {
    std::unique_lock lock(m_);
    return cv_.wait_until(lock, deadline, [&] { return generation_ != seen; });
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::uint64_t generation_ = 0;
};

struct Ended {};
struct Empty {};

template <class T>
class BlockingQueue {
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_gone = false;
    std::shared_ptr<Wakeup> wakeup;
  };

 public:
  // What a take found: a value, nothing before the time limit, or the end of the queue.
  using Taken = std::variant<T, Empty, Ended>;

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
    ~Sender() { reset(); }

    // Never waits. False when the receiver is gone (the value is dropped).
    bool send(T value) const {
      if (!s_) return false;
      std::shared_ptr<Wakeup> w;
      {
        std::lock_guard lock(s_->m);
        if (s_->receiver_gone) return false;
        s_->items.push_back(std::move(value));
        w = s_->wakeup;
      }
      s_->cv.notify_one();
      if (w) w->pulse();
      return true;
    }
    // Drops this sender; the receiver sees the end once every sender has done so.
    void reset() {
      if (!s_) return;
      std::shared_ptr<Wakeup> w;
      {
        std::lock_guard lock(s_->m);
        --s_->senders;
        w = s_->wakeup;
      }
      s_->cv.notify_all();
      if (w) w->pulse();
      s_.reset();
    }
    explicit operator bool() const { return s_ != nullptr; }

   private:
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        close();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Receiver() { close(); }

    // Without waiting.
    Taken try_take() {
      std::lock_guard lock(s_->m);
      return take_locked();
    }
    // Waits until a value or the end; never returns Empty.
    Taken take() {
      std::unique_lock lock(s_->m);
      s_->cv.wait(lock, [&] { return !s_->items.empty() || s_->senders == 0; });
      return take_locked();
    }
    template <class Rep, class Period>
    Taken take_for(std::chrono::duration<Rep, Period> limit) {
      return take_until(std::chrono::steady_clock::now() + limit);
    }
    template <class Clock, class Dur>
    Taken take_until(std::chrono::time_point<Clock, Dur> deadline) {
      std::unique_lock lock(s_->m);
      s_->cv.wait_until(lock, deadline, [&] { return !s_->items.empty() || s_->senders == 0; });
      return take_locked();
    }
    // The value only (nothing yet and the end both give none).
    std::optional<T> try_value() {
      auto t = try_take();
      if (auto* v = std::get_if<T>(&t)) return std::move(*v);
      return std::nullopt;
    }
    // Every sender gone and nothing left.
    bool ended() const {
      std::lock_guard lock(s_->m);
      return s_->items.empty() && s_->senders == 0;
    }
    std::size_t size() const {
      std::lock_guard lock(s_->m);
      return s_->items.size();
    }
    // Senders also pulse `w` from now on (for a thread that waits on several queues).
    void notify_also(std::shared_ptr<Wakeup> w) {
      std::lock_guard lock(s_->m);
      s_->wakeup = std::move(w);
    }
    // Drops what is queued; later sends return false.
    void close() {
      if (!s_) return;
      {
        std::lock_guard lock(s_->m);
        s_->receiver_gone = true;
        s_->items.clear();
      }
      s_.reset();
    }
    explicit operator bool() const { return s_ != nullptr; }

   private:
    Taken take_locked() {
      if (!s_->items.empty()) {
        Taken t{std::in_place_index<0>, std::move(s_->items.front())};
        s_->items.pop_front();
        return t;
      }
      if (s_->senders == 0) return Ended{};
      return Empty{};
    }
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace tarvek::async
