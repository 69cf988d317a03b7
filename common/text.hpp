// Text helpers: UTF-8 repair and the display form of paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace tarvek {

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// The length of the well-formed UTF-8 sequence that starts at bytes[i] (1 for ASCII), or 0 when
// none does: a stray continuation byte, an overlong form, a surrogate, past U+10FFFF, cut short.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);

// A path as shown in messages: its bytes, with invalid UTF-8 shown as U+FFFD.
std::string path_text(const std::filesystem::path& p);

// Outside input as a message quotes it: control characters shown as escapes (\u0000, \u001b,
// also DEL and the C1 controls), invalid UTF-8 as U+FFFD, and a text of more than
// MAX_QUOTED_CHARS characters cut there with "…", so a message stays one readable line.
// Ordinary text comes back unchanged.
inline constexpr std::size_t MAX_QUOTED_CHARS = 1000;
std::string quoted_input(std::string_view text);

// Lowercase hexadecimal, two digits a byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// Replaces every character outside A-Z, a-z, 0-9, "-", "_" and "." by one "_" (a character
// being one UTF-8 sequence; a byte that is not valid UTF-8 counts as one).
std::string sanitize_name(std::string_view s);

}  // namespace tarvek
