// Errors are values: a message with an optional cause, reported outermost first.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>


namespace tarvek {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // Wraps this error as the cause of a new, outer one: err.context("read " + path).
  Error context(std::string outer) const& { return Error(std::move(outer), *this); }
  Error context(std::string outer) && { return Error(std::move(outer), std::move(*this)); }

  // The innermost error of the chain.
  const Error& root() const {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return *e;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// "outer: cause: innermost".
std::string error_chain_text(const Error& e);

}  // namespace tarvek

#include "common/expected.hpp"

namespace tarvek {

// What a fallible function returns: its value or an Error. A thin type over expected<T, Error>
// that may not be dropped: a caller either looks at it or says why not with (void).
template <class T = void>
class [[nodiscard]] Result : public expected<T, Error> {
  using Base = expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

inline unexpected<Error> fail(std::string message) { return unexpected<Error>(Error(std::move(message))); }
inline unexpected<Error> fail(Error e) { return unexpected<Error>(std::move(e)); }

// Adds a context to the error of a failed result, passing a success through.
template <class T>
Result<T> with_context(Result<T> r, std::string outer) {
  if (!r) return fail(std::move(r.error()).context(std::move(outer)));
  return r;
}

}  // namespace tarvek

// Propagates a failure: TRY(auto x, f()); or TRY_VOID(g());
#define TARVEK_CAT2(a, b) a##b
#define TARVEK_CAT(a, b) TARVEK_CAT2(a, b)
#define TRY_VOID(expr)                                            \
  do {                                                            \
    auto&& tarvek_try_r = (expr);                                 \
    if (!tarvek_try_r) return ::tarvek::fail(std::move(tarvek_try_r.error())); \
  } while (0)
#define TARVEK_TRY_IMPL(tmp, decl, expr)                          \
  auto tmp = (expr);                                              \
  if (!tmp) return ::tarvek::fail(std::move(tmp.error()));        \
  decl = std::move(*tmp)
#define TRY(decl, expr) TARVEK_TRY_IMPL(TARVEK_CAT(tarvek_try_, __LINE__), decl, expr)

// The same inside a coroutine whose result is a Result: CO_TRY(auto x, co_await f());
// or CO_TRY_VOID(co_await g());
#define CO_TRY_VOID(expr)                                         \
  do {                                                            \
    auto&& tarvek_try_r = (expr);                                 \
    if (!tarvek_try_r) co_return ::tarvek::fail(std::move(tarvek_try_r.error())); \
  } while (0)
#define TARVEK_CO_TRY_IMPL(tmp, decl, expr)                       \
  auto tmp = (expr);                                              \
  if (!tmp) co_return ::tarvek::fail(std::move(tmp.error()));     \
  decl = std::move(*tmp)
#define CO_TRY(decl, expr) TARVEK_CO_TRY_IMPL(TARVEK_CAT(tarvek_try_, __LINE__), decl, expr)
