// The HTTPS runtime: one process-wide event loop with a single worker thread, plus a pool of
// threads for blocking work (the TCP connects). All its threads are named "https". It is built
// on first use and never shut down; its threads are detached and its state is never destroyed,
// so process exit does not wait for them or trip over a joinable thread.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvek::station::web {

class BlockingPool;

class HttpsRuntime {
 public:
  boost::asio::io_context& io() { return *io_; }
  boost::asio::any_io_executor executor() { return io_->get_executor(); }
  bool running_in_this_thread() const { return io_->get_executor().running_in_this_thread(); }
  // Runs a job on a thread of the pool for blocking work.
  void run_blocking(std::move_only_function<void()> job);

 private:
  friend HttpsRuntime& https_runtime();
  HttpsRuntime();
  boost::asio::io_context* io_;
  BlockingPool* pool_;
  void* keep_running_;  // the work guard that keeps the loop alive with no task
};

// The runtime, built on the first call (later callers get the same one). A runtime that
// cannot be built ends the program with "https runtime" and the cause.
HttpsRuntime& https_runtime();

// Awaits fn() run on the pool for blocking work; the result comes back on the awaiting
// coroutine's executor.
template <class T>
boost::asio::awaitable<T> on_blocking_pool(std::move_only_function<T()> fn) {  // not a coroutine
  // Shared so that the initiation stays copyable whatever asio does with it.
  auto job = std::make_shared<std::move_only_function<T()>>(std::move(fn));
  auto init = [job](auto handler) {
    https_runtime().run_blocking([job, h = std::move(handler)]() mutable {
      T result = (*job)();
      auto ex = boost::asio::get_associated_executor(h);
      boost::asio::post(ex, [h = std::move(h), r = std::move(result)]() mutable {
        std::move(h)(std::move(r));
      });
    });
  };
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(T)>(
      init, boost::asio::use_awaitable);
}

}  // namespace tarvek::station::web
