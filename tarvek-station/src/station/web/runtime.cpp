#include "tarvek-station/src/station/web/runtime.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "async/spawn.hpp"
#include "platform/console.hpp"
#include "tarvek-station/src/station/web/timing.hpp"

namespace tarvek::station::web {

namespace {

void name_this_thread() { pthread_setname_np(pthread_self(), "https"); }

// Allocated and never freed, so a detached thread can still lock it while static objects are
// destroyed at exit.
std::mutex& timing_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
HttpsTiming& timing_value() {
  static auto* t = new HttpsTiming;
  return *t;
}

}  // namespace

HttpsTiming https_timing() {
  std::lock_guard lock(timing_mutex());
  return timing_value();
}

void set_https_timing(const HttpsTiming& t) {
  std::lock_guard lock(timing_mutex());
  timing_value() = t;
}

// Threads start on demand when every thread is busy and end after a while without work, so
// a connect that blocks for long never holds up another one.
class BlockingPool {
 public:
  void submit(std::move_only_function<void()> job) {
    std::unique_lock lock(m_);
    jobs_.push_back(std::move(job));
    if (idle_ > 0) {
      cv_.notify_one();
      return;
    }
    ++threads_;
    lock.unlock();
    async::spawn_thread("https", "blocking task", [this] { work(); }).detach();
  }

 private:
  void work() {
    name_this_thread();
    std::unique_lock lock(m_);
    for (;;) {
      while (jobs_.empty()) {
        ++idle_;
        // The wait returns the predicate's value, so a job that arrives right at the 10-second
        // limit is still taken; the thread ends when the queue is empty.
        bool woke = cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !jobs_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      // Destroys the job's captures while the lock is released, since a destructor that submitted
      // another job would deadlock on m_.
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  int idle_ = 0;
  int threads_ = 0;
};

HttpsRuntime::HttpsRuntime() : io_(new boost::asio::io_context(1)), pool_(new BlockingPool) {
  // Both are left alive at exit on purpose: the detached threads may still use them.
  keep_running_ = new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(
      io_->get_executor());
  auto* io = io_;
  async::spawn_thread("https", "io", [io] {
    name_this_thread();
    for (;;) {
      try {
        io->run();
        return;
      } catch (const std::exception& e) {
        async::report_escape("https", "task", std::current_exception());
      }
    }
  }).detach();
}

void HttpsRuntime::run_blocking(std::move_only_function<void()> job) { pool_->submit(std::move(job)); }

HttpsRuntime& https_runtime() {
  static HttpsRuntime* rt = [] {
    try {
      return new HttpsRuntime();
    } catch (const std::exception& e) {
      platform::write_stderr(std::string("https runtime: ") + e.what() + "\n");
      std::abort();
    }
  }();
  return *rt;
}

}  // namespace tarvek::station::web
