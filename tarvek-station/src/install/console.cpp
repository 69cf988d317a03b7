#include "tarvek-station/src/install/console.hpp"

#include <cstdint>
#include <utility>

#include "platform/console.hpp"

namespace tarvek::station {

namespace {

class SystemConsole final : public Console {
 public:
  // Written through at once, so a progress line shows before the wait it announces and a
  // broken output is seen at the write that met it.
  Result<void> write(std::string_view text) override {
    platform::write_stdout(text);
    return platform::flush_stdout();
  }
  Result<void> flush() override { return platform::flush_stdout(); }
  Result<std::string> read_line() override { return platform::read_stdin_line(); }
};

// The code point that starts at s[i] and its length; a malformed byte stands alone as none.
std::pair<std::uint32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return {0xFFFFFFFF, 1};
  std::uint32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return {0xFFFFFFFF, 1};
    cp = (cp << 6) | (d & 0x3F);
  }
  return {cp, n};
}

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

Console& system_console() {
  static SystemConsole console;
  return console;
}

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    auto [cp, n] = code_point_at(s, 0);
    if (!is_white_space(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // The last sequence starts at most three continuation bytes back.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [cp, n] = code_point_at(s, start);
    if (start + n != s.size() || !is_white_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

Result<std::string> prompt_line(Console& console, std::string_view question) {
  std::string text(question);
  text += ": ";
  TRY_VOID(console.write(text));
  TRY_VOID(console.flush());
  TRY(std::string line, console.read_line());
  return std::string(trim_white_space(line));
}

}  // namespace tarvek::station
