// Propagation in coroutines: the first failing step ends the coroutine with its error, the steps
// after it do not run, and every expression is evaluated once.
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/error.hpp"

namespace tarvek {
namespace {

namespace asio = boost::asio;

// A step is recorded before it decides to fail, so `ran` includes the failing one. With fail_at at
// -1 no step fails, as the steps are numbered from 0.
struct Steps {
  int fail_at = -1;
  std::vector<int> ran;
  asio::awaitable<Result<int>> value(int k) {
    ran.push_back(k);
    if (k == fail_at) co_return fail("step " + std::to_string(k));
    co_return k * 10;
  }
  asio::awaitable<Result<void>> check(int k) {
    ran.push_back(k);
    if (k == fail_at) co_return fail("step " + std::to_string(k));
    co_return Result<void>{};
  }
};

// Without a failure this returns 0 * 10 + 2 * 10 = 20; the check in the middle adds nothing to the
// sum.
asio::awaitable<Result<int>> three_steps(Steps& s) {
  CO_TRY(int a, co_await s.value(0));
  CO_TRY_VOID(co_await s.check(1));
  CO_TRY(const int b, co_await s.value(2));
  co_return a + b;
}

TEST(CoTry, TheFirstFailureEndsTheCoroutine) {
  struct Case {
    int fail_at;
    std::vector<int> ran;
    std::string outcome;
  };
  // A step evaluated twice would appear twice in `ran`, so comparing the whole list also covers
  // single evaluation.
  for (const auto& c : {Case{-1, {0, 1, 2}, "20"}, Case{0, {0}, "step 0"}, Case{1, {0, 1}, "step 1"},
                        Case{2, {0, 1, 2}, "step 2"}}) {
    asio::io_context io;
    Steps s;
    s.fail_at = c.fail_at;
    // The coroutine holds s by reference, so s has to outlive io.run(). That call returns once the
    // coroutine has finished, and the future is then ready.
    auto done = asio::co_spawn(io, three_steps(s), asio::use_future);
    io.run();
    auto r = done.get();
    EXPECT_EQ(r ? std::to_string(*r) : error_chain_text(r.error()), c.outcome) << c.fail_at;
    EXPECT_EQ(s.ran, c.ran) << c.fail_at;
  }
}

TEST(WithContext, WrapsAFailureAndPassesASuccess) {
  EXPECT_EQ(error_chain_text(with_context(Result<int>(fail("gone")), "open f").error()), "open f: gone");
  auto ok = with_context(Result<int>(7), "open f");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
}

}  // namespace
}  // namespace tarvek
