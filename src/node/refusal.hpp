// The two ways a node op can fail: a refusal on the merits of the request (answered
// "rejected") or any other failure (answered "failed").
#pragma once

#include <string>
#include <variant>

#include "common/error.hpp"

namespace tarvek::node {

struct NodeRefusal {
  std::string message;
  bool operator==(const NodeRefusal&) const = default;
};

using OpError = std::variant<NodeRefusal, Error>;

template <class T>
using OpResult = expected<T, OpError>;

inline unexpected<OpError> refuse(std::string message) { return unexpected<OpError>(NodeRefusal{std::move(message)}); }
inline unexpected<OpError> op_failure(Error e) { return unexpected<OpError>(std::move(e)); }

inline bool is_refusal(const OpError& e) { return std::holds_alternative<NodeRefusal>(e); }
// The reply's error text: the refusal's message, or the failure's chain.
inline std::string op_error_text(const OpError& e) {
  if (const auto* r = std::get_if<NodeRefusal>(&e)) return r->message;
  return error_chain_text(std::get<Error>(e));
}

}  // namespace tarvek::node
