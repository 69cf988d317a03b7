// The connection pool's rules over fake connections and a hand-driven clock, and the status
// document of a process that has made no request.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "tarvek-station/src/station/web/pool.hpp"

namespace web = tarvek::station::web;
using Clock = std::chrono::steady_clock;

namespace {

struct FakeSender : web::ConnectionSender {
  explicit FakeSender(std::atomic<int>* alive) : alive(alive) { ++*alive; }
  ~FakeSender() override { --*alive; }
  bool is_closed() const override { return closed; }
  std::atomic<int>* alive;
  bool closed = false;
};

struct PoolFixture : ::testing::Test {
  Clock::time_point now = Clock::time_point(std::chrono::hours(1000));
  web::ConnectionPool pool{[this] { return now; }};
  std::atomic<int> alive{0};
  web::PoolKey key{"hub", 443, std::nullopt};

  web::PooledConnection make(web::Protocol p, std::shared_ptr<FakeSender>* out = nullptr) {
    auto s = std::make_shared<FakeSender>(&alive);
    if (out) *out = s;
    return web::PooledConnection{p, s};
  }
};

}  // namespace

TEST(HttpsPoolStatus, EmptyBeforeAnyRequest) {
  EXPECT_EQ(web::pool_status().dump(), R"({"kept":[],"opened":{"h2":0,"http/1.1":0},"resent":0,"reused":0})");
}

TEST_F(PoolFixture, FreshUpToTheLimitInclusive) {
  struct Case {
    std::chrono::nanoseconds age;
    bool handed_out;
  } cases[] = {{std::chrono::seconds(0), true},
               {std::chrono::seconds(600), true},
               {std::chrono::milliseconds(600500), false},
               {std::chrono::seconds(600) + std::chrono::nanoseconds(1), false},
               {-std::chrono::seconds(5), true}};  // a time in the future counts as fresh
  for (const auto& c : cases) {
    pool.put(key, make(web::Protocol::Http1));
    now += c.age;
    EXPECT_EQ(pool.take(key).has_value(), c.handed_out) << c.age.count();
    EXPECT_EQ(pool.size(), 0u);  // taken or dropped, the key is empty
    now -= c.age;
  }
  EXPECT_EQ(alive, 0);
}

TEST_F(PoolFixture, Http2StaysWithItsOldTimeHttp1LeavesUntilPutBack) {
  pool.put(key, make(web::Protocol::Http2));
  now += std::chrono::seconds(7);
  auto a = pool.take(key);
  ASSERT_TRUE(a);
  EXPECT_EQ(pool.size(), 1u);
  auto rows = pool.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["idle_seconds"], 7u);  // the old time, not the take's
  auto b = pool.take(key);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->sender, b->sender);  // clones of one connection

  web::PoolKey k1{"hub1", 443, std::nullopt};
  pool.put(k1, make(web::Protocol::Http1));
  ASSERT_TRUE(pool.take(k1));
  EXPECT_FALSE(pool.take(k1));
}

TEST_F(PoolFixture, PutReplacesAndEndsTheOldConnection) {
  pool.put(key, make(web::Protocol::Http1));
  EXPECT_EQ(alive, 1);
  pool.put(key, make(web::Protocol::Http1));
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(pool.size(), 1u);
}

TEST_F(PoolFixture, ForgetOnlyForHttp2) {
  pool.put(key, make(web::Protocol::Http1));
  pool.forget(key, false);
  EXPECT_EQ(pool.size(), 1u);
  pool.forget(key, true);
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(alive, 0);

  std::shared_ptr<FakeSender> first, other;
  pool.put(key, make(web::Protocol::Http2, &first));
  auto second = make(web::Protocol::Http2, &other);
  pool.forget_if(key, second.sender);  // not the one kept
  EXPECT_EQ(pool.size(), 1u);
  pool.forget_if(key, first);
  EXPECT_EQ(pool.size(), 0u);
}

TEST_F(PoolFixture, ClosedConnectionsAreSkippedAndDropped) {
  std::shared_ptr<FakeSender> s;
  pool.put(key, make(web::Protocol::Http2, &s));
  s->closed = true;
  EXPECT_TRUE(pool.rows().empty());
  EXPECT_EQ(pool.size(), 1u);  // listed no more, but still held until a take
  EXPECT_FALSE(pool.take(key));
  EXPECT_EQ(pool.size(), 0u);
}

TEST_F(PoolFixture, RowsPerKeyIdentityMakesTwoRows) {
  web::PoolKey with_cert{"hub", 443, web::Bytes{1, 2, 3}};
  pool.put(key, make(web::Protocol::Http2));
  now += std::chrono::milliseconds(2999);
  pool.put(with_cert, make(web::Protocol::Http1));
  now += std::chrono::milliseconds(1);
  auto rows = pool.rows();
  ASSERT_EQ(rows.size(), 2u);
  std::multiset<std::string> seen;
  for (const auto& r : rows) seen.insert(r.dump());
  EXPECT_EQ(seen, (std::multiset<std::string>{R"({"host":"hub:443","idle_seconds":3,"protocol":"h2"})",
                                              R"({"host":"hub:443","idle_seconds":0,"protocol":"http/1.1"})"}));
}
