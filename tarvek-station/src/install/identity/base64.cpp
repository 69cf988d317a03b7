/*
 * Decodes Base64 in groups of four characters through a lookup table built at compile time. Full
 * groups are written inside the loop and a padded last group after it; the first violation returns
 * an error and no partial output.
 */
#include "tarvek-station/src/install/identity/base64.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace tarvek::station {

namespace {

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  // -1 marks every byte outside the alphabet, "=" included, so one sign test catches both.
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr auto TABLE = make_table();

}  // namespace

Result<std::vector<unsigned char>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return fail("invalid Base64: length " + std::to_string(text.size()) + " is not a multiple of 4");
  std::size_t pad = 0;
  // The length is a nonzero multiple of four here, so size() - 2 is in range.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<unsigned char> out;
  out.reserve(text.size() / 4 * 3);
  // Final padding is left out of the loop, so any "=" met there is misplaced: "A===" has pad 2 and
  // fails at offset 1.
  const std::size_t data_chars = text.size() - pad;
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < data_chars; ++i) {
    std::int8_t v = TABLE[static_cast<unsigned char>(text[i])];
    if (v < 0) {
      return fail(text[i] == '=' ? "invalid Base64: padding before the end at offset " + std::to_string(i)
                                 : "invalid Base64: unexpected byte at offset " + std::to_string(i));
    }
    // Four 6-bit values fill 24 bits: "TWFu" gives 0x4D616E, written as 4D, 61, 6E.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (i % 4 == 3) {
      out.push_back(static_cast<unsigned char>(acc >> 16));
      out.push_back(static_cast<unsigned char>(acc >> 8));
      out.push_back(static_cast<unsigned char>(acc));
      acc = 0;
    }
  }
  // The last group: two characters give one byte (4 spare bits), three give two (2 spare bits).
  if (pad == 2) {
    // "TQ==" leaves 0x4D0 and yields 4D; "TR==" leaves 0x4D1 and is refused.
    if (acc & 0xF) return fail("invalid Base64: non-canonical last character");
    out.push_back(static_cast<unsigned char>(acc >> 4));
  } else if (pad == 1) {
    if (acc & 0x3) return fail("invalid Base64: non-canonical last character");
    // "TWE=" leaves 0x13584, which yields 4D and 61.
    out.push_back(static_cast<unsigned char>(acc >> 10));
    out.push_back(static_cast<unsigned char>(acc >> 2));
  }
  return out;
}

}  // namespace tarvek::station
