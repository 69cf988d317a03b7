// The head of one request attempt, as the connection layers send it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvek-station/src/station/web/answer_queue.hpp"

namespace tarvek::station::web {

using HeaderList = std::vector<std::pair<std::string, std::string>>;  // names in lowercase

struct RequestHead {
  std::string method;
  std::string target;  // HTTP/1.1: the path; HTTP/2: "https://host:port/path"
  HeaderList headers;  // in sending order
};

// The value of a "content-length" header as a length: visible ASCII (or tab), an optional "+"
// and decimal digits that fit in 64 bits. Anything else gives no length.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace tarvek::station::web
