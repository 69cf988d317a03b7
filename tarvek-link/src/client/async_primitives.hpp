// Small waiting tools for coroutines on one single-threaded Boost.Asio executor.
//
// Every wait here consumes nothing: a waiter wakes up and looks at the state itself. That makes
// every wait safe to abandon (a race that drops it loses no data), which the link relies on
// wherever it waits for two things at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/signal.hpp"

namespace tarvek::link {

namespace asio = boost::asio;

using async::Signal;

// A bounded first-in first-out queue between coroutines of one executor, with one sending and
// one receiving side. Closing either side ends it: a closed receiver drops what is queued and
// refuses more; a closed sender lets the receiver take what is left and then see the end.
template <class T>
class LocalQueue {
 public:
  LocalQueue(const asio::any_io_executor& ex, std::size_t capacity)
      : capacity_(capacity), changed_(ex) {}

  // Waits for room. False when the receiving side is closed (before or during the wait).
  asio::awaitable<bool> push(T value) {
    while (!receiver_closed_ && items_.size() >= capacity_) co_await changed_.wait();
    if (receiver_closed_) co_return false;
    items_.push_back(std::move(value));
    changed_.notify();
    co_return true;
  }

  // Adds without waiting when there is room; false when full or closed.
  bool try_push(T value) {
    if (receiver_closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    changed_.notify();
    return true;
  }

  std::optional<T> try_pop() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    changed_.notify();
    return v;
  }

  // The next item, waiting while the queue is empty; none once it is empty and the sender closed.
  asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      if (auto v = try_pop()) co_return v;
      if (sender_closed_ || receiver_closed_) co_return std::nullopt;
      co_await changed_.wait();
    }
  }

  // Returns when something may have changed (an item came, room was made, a side closed).
  asio::awaitable<void> wait_change() { co_await changed_.wait(); }

  void close_sender() {
    sender_closed_ = true;
    changed_.notify();
  }
  void close_receiver() {
    receiver_closed_ = true;
    items_.clear();
    changed_.notify();
  }

  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  bool sender_closed() const { return sender_closed_; }
  bool receiver_closed() const { return receiver_closed_; }
  // Nothing is queued and nothing more can come.
  bool finished() const { return items_.empty() && (sender_closed_ || receiver_closed_); }

 private:
  std::size_t capacity_;
  std::deque<T> items_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  Signal changed_;
};

// The two ends of a LocalQueue; dropping an end closes that side.
template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<LocalQueue<T>> q) : q_(std::move(q)) {}
  QueueSender(QueueSender&&) noexcept = default;
  QueueSender& operator=(QueueSender&& o) noexcept {
    if (this != &o) {
      close();
      q_ = std::move(o.q_);
    }
    return *this;
  }
  ~QueueSender() { close(); }

  asio::awaitable<bool> send(T v) {
    if (!q_) co_return false;
    co_return co_await q_->push(std::move(v));
  }
  bool try_send(T v) { return q_ && q_->try_push(std::move(v)); }
  bool closed() const { return !q_ || q_->receiver_closed(); }
  void close() {
    if (q_) q_->close_sender();
    q_.reset();
  }

 private:
  std::shared_ptr<LocalQueue<T>> q_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<LocalQueue<T>> q) : q_(std::move(q)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      close();
      q_ = std::move(o.q_);
    }
    return *this;
  }
  ~QueueReceiver() { close(); }

  asio::awaitable<std::optional<T>> receive() {
    if (!q_) co_return std::nullopt;
    co_return co_await q_->pop();
  }
  std::optional<T> try_receive() { return q_ ? q_->try_pop() : std::nullopt; }
  // Nothing queued and the sender gone.
  bool finished() const { return !q_ || q_->finished(); }
  asio::awaitable<void> wait_change() {
    if (q_) co_await q_->wait_change();
  }
  void close() {
    if (q_) q_->close_receiver();
    q_.reset();
  }

 private:
  std::shared_ptr<LocalQueue<T>> q_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_local_queue(const asio::any_io_executor& ex,
                                                             std::size_t capacity) {
  auto q = std::make_shared<LocalQueue<T>>(ex, capacity);
  return {QueueSender<T>(q), QueueReceiver<T>(q)};
}

}  // namespace tarvek::link
