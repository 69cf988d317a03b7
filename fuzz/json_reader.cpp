// Any bytes: the reader answers with a value or an error, never a crash, and both readers agree
// on whether the text is one JSON document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.hpp"
#include "common/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto generic = tarvek::json::parse_generic(text);
  auto located = tarvek::json::from_text<tarvek::json::Node>(text);
  if (generic.has_value() != located.has_value()) std::abort();
  if (generic) {
    // What was read writes back to text that reads to the same value.
    auto again = tarvek::json::parse_generic(tarvek::json::to_compact(*generic));
    if (!again || *again != *generic) std::abort();
  }
  return 0;
}
