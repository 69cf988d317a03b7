/*
 * Flattens an error and its chain of causes into one colon-separated string.
 */
#include "common/error.hpp"

namespace tarvek {

std::string error_chain_text(const Error& e) {
  std::string out = e.message();
  for (const Error* c = e.cause(); c; c = c->cause()) {
    out += ": ";
    out += c->message();
  }
  return out;
}

}  // namespace tarvek
