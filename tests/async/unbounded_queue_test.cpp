#include "async/unbounded_queue.hpp"

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tarvek::async {
namespace {

// Senders on other threads wake a coroutine that waits on the receiver's executor; the end is
// seen once every sender has gone.
TEST(UnboundedQueue, SendersOnOtherThreadsWakeTheWaitingCoroutine) {
  asio::io_context io;
  auto [tx, rx] = UnboundedQueue<int>::make();
  std::vector<int> got;
  bool ended = false;
  asio::co_spawn(
      io,
      [&, r = std::move(rx)]() mutable -> asio::awaitable<void> {
        for (;;) {
          auto v = co_await r.receive();
          if (!v) break;
          got.push_back(*v);
        }
        ended = true;
      },
      asio::detached);
  // The coroutine is already waiting when the senders start.
  std::thread runner([&] { io.run_for(std::chrono::seconds(10)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::thread a([s = tx] {
    for (int i = 0; i < 500; ++i) s.send(i);
  });
  std::thread b([s = std::move(tx)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 500; i < 1000; ++i) s.send(i);
  });
  a.join();
  b.join();
  runner.join();
  EXPECT_TRUE(ended);
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
}

}  // namespace
}  // namespace tarvek::async
