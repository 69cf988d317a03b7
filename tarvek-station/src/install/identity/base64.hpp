// Standard Base64 (the "+" and "/" alphabet) read strictly: the length a multiple of four, "="
// only as the canonical padding at the end, no white space, and the unused bits of the last
// character zero. Anything else is refused rather than guessed at.
#pragma once

#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tarvek::station {

Result<std::vector<unsigned char>> decode_base64(std::string_view text);

}  // namespace tarvek::station
