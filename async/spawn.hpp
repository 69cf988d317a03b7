// Starting coroutines and threads whose escaping exceptions are reported, not lost: one line on
// standard error, "{prefix}: {task} failed: {what}", once per task.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

namespace tarvek::async {

// Writes the report line for `e`; nothing when `e` is empty.
void report_escape(std::string_view prefix, std::string_view task, std::exception_ptr e);

// The completion handler of a spawned coroutine. It may hold something the task needs for as long
// as it runs (a cancellation signal whose slot the task listens on).
class EscapeReport {
 public:
  EscapeReport(std::string_view prefix, std::string_view task, std::shared_ptr<const void> keep = {})
      : prefix_(prefix), task_(task), keep_(std::move(keep)) {}
  void operator()(std::exception_ptr e) const { report_escape(prefix_, task_, e); }

 private:
  std::string prefix_;
  std::string task_;
  std::shared_ptr<const void> keep_;
};

// Starts `task` on `ex` without waiting for it.
template <class Executor, class Task>
void spawn(const Executor& ex, Task&& task, std::string_view prefix, std::string_view name) {
  boost::asio::co_spawn(ex, std::forward<Task>(task), EscapeReport(prefix, name));
}

// The same, stopped where it waits by stop->emit(); `stop` lives until the task has ended.
template <class Executor, class Task>
void spawn(const Executor& ex, Task&& task, std::string_view prefix, std::string_view name,
           const std::shared_ptr<boost::asio::cancellation_signal>& stop) {
  boost::asio::co_spawn(ex, std::forward<Task>(task),
                        boost::asio::bind_cancellation_slot(stop->slot(), EscapeReport(prefix, name, stop)));
}

// A thread running `f`; an exception escaping `f` is reported and ends the thread (not the
// program).
template <class F>
std::thread spawn_thread(std::string_view prefix, std::string_view name, F&& f) {
  return std::thread([prefix = std::string(prefix), name = std::string(name), f = std::forward<F>(f)]() mutable {
    try {
      f();
    } catch (...) {
      report_escape(prefix, name, std::current_exception());
    }
  });
}

}  // namespace tarvek::async
