/*
 * Checks a queue whose sending and receiving halves are made as a pair and may live on different
 * threads. A take yields a value, Empty when its time limit passes, or Ended once the queue is
 * drained and the last sender is gone. Copies of a sender count separately, so each must go before
 * the end shows. A shared Wakeup lets one thread wait on several queues.
 */
#include "async/blocking_queue.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace tarvek::async {
namespace {

using namespace std::chrono_literals;
using Q = BlockingQueue<std::string>;

TEST(BlockingQueue, TimedTakeTellsValueNothingAndEndApart) {
  auto [tx, rx] = Q::make();
  EXPECT_TRUE(std::holds_alternative<Empty>(rx.take_for(1ms)));
  ASSERT_TRUE(tx.send("a"));
  auto t = rx.take_for(1ms);
  ASSERT_TRUE(std::holds_alternative<std::string>(t));
  EXPECT_EQ(std::get<std::string>(t), "a");
  ASSERT_TRUE(tx.send("b"));
  tx.reset();
  // What was queued before the last sender left is still taken before the end shows.
  EXPECT_EQ(std::get<std::string>(rx.take()), "b");
  EXPECT_TRUE(std::holds_alternative<Ended>(rx.take_for(1ms)));
  EXPECT_TRUE(std::holds_alternative<Ended>(rx.take()));
  EXPECT_TRUE(rx.ended());
}

TEST(BlockingQueue, EndComesOnlyWhenEverySenderIsGone) {
  auto [tx, rx] = Q::make();
  {
    // The copy alone keeps the queue open, so the take below times out with Empty until this scope
    // closes.
    Q::Sender copy = tx;
    tx.reset();
    EXPECT_TRUE(std::holds_alternative<Empty>(rx.take_for(1ms)));
  }
  EXPECT_TRUE(std::holds_alternative<Ended>(rx.take_for(1ms)));
}

TEST(BlockingQueue, SendAfterReceiverGoneIsRefused) {
  auto [tx, rx] = Q::make();
  rx.close();
  EXPECT_FALSE(tx.send("lost"));
}

TEST(BlockingQueue, WakesAReceiverBlockedOnAnotherThread) {
  auto [tx, rx] = Q::make();
  std::vector<std::string> got;
  std::thread receiver([&, r = std::move(rx)]() mutable {
    for (;;) {
      auto t = r.take_for(10s);
      if (auto* v = std::get_if<std::string>(&t)) {
        got.push_back(*v);
        continue;
      }
      break;  // the end (a 10 s time-out would leave `got` short and fail below)
    }
  });
  auto start = std::chrono::steady_clock::now();
  // The sender is moved into the thread's lambda, so no other copy is left to hold back the end.
  std::thread sender([s = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) s.send(std::to_string(i));
    std::this_thread::sleep_for(20ms);
    s.send("late");
  });
  sender.join();
  receiver.join();
  // The end woke the receiver at once, not after its 10 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_EQ(got.size(), 1001u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], std::to_string(i));
  EXPECT_EQ(got.back(), "late");
}

TEST(BlockingQueue, OneWakeupServesAWaitOnTwoQueues) {
  auto [atx, arx] = Q::make();
  auto [btx, brx] = BlockingQueue<int>::make();
  auto w = std::make_shared<Wakeup>();
  arx.notify_also(w);
  brx.notify_also(w);
  // Read before the thread starts, so that a send which comes before the wait still counts as a
  // change.
  auto seen = w->generation();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    btx.send(7);
  });
  EXPECT_TRUE(w->wait_until(seen, std::chrono::steady_clock::now() + 10s));
  t.join();
  EXPECT_EQ(brx.try_value(), 7);
  EXPECT_FALSE(arx.try_value().has_value());
  seen = w->generation();
  // No send has happened since the new reading, so the wait runs into its deadline and returns
  // false.
  EXPECT_FALSE(w->wait_until(seen, std::chrono::steady_clock::now() + 5ms));
}

}  // namespace
}  // namespace tarvek::async
