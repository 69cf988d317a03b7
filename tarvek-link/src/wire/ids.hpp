// The id rules of the hub link.
#pragma once

#include <string_view>

namespace tarvek::link {

// A UUID in lowercase hyphenated form: 8-4-4-4-12 digits of 0-9 and a-f, 36 characters. The
// version and variant digits are not looked at.
bool is_canonical_uuid(std::string_view text);

// 1 to 64 characters, each an ASCII letter, a digit, "-" or "_".
bool is_valid_site_id(std::string_view text);

}  // namespace tarvek::link
