/*
 * Cuts a text into lines without copying it and picks out those a caller wants. The search helpers
 * share the position kept in Lines, so each call goes on after the line last returned, and the
 * lines skipped are not seen again. The views returned point into the caller's text, which must
 * outlive them.
 */
#include "tarvek-station/src/install/lines.hpp"

#include "tarvek-station/src/install/console.hpp"

namespace tarvek::station {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale and other UTF-8 bytes pass
// unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k) {
    if (lower(s[k]) != lower(prefix[k])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> Lines::next() {
  if (pos_ >= text_.size()) return std::nullopt;
  std::string_view rest = text_.substr(pos_);
  const auto nl = rest.find('\n');
  std::string_view line;
  if (nl == std::string_view::npos) {
    line = rest;
    pos_ = text_.size();
  } else {
    line = rest.substr(0, nl);
    // Steps over the LF as well: for "a\nb" the first call returns "a" and leaves pos_ at 2.
    pos_ += nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return line;
}

bool is_listen_address_line(std::string_view trimmed) { return starts_with_nocase(trimmed, "ListenAddress"); }

std::optional<std::string_view> next_listen_address_line(Lines& lines) {
  while (auto line = lines.next()) {
    std::string_view t = trim_white_space(*line);
    if (is_listen_address_line(t)) return t;
  }
  return std::nullopt;
}

std::optional<std::string_view> next_nonblank_key_line(Lines& lines) {
  while (auto line = lines.next()) {
    if (!trim_white_space(*line).empty()) return line;
  }
  return std::nullopt;
}

std::optional<std::string_view> next_nonblank_trimmed_line(Lines& lines) {
  while (auto line = lines.next()) {
    std::string_view t = trim_white_space(*line);
    if (!t.empty()) return t;
  }
  return std::nullopt;
}

bool starts_with_keyword(std::string_view line, std::string_view keyword) {
  if (!starts_with_nocase(line, keyword)) return false;
  if (line.size() == keyword.size()) return true;
  // In range because the line is longer than the keyword here: "Include x" matches, "Included"
  // does not.
  const char c = line[keyword.size()];
  return c == ' ' || c == '\t' || c == '=';
}

}  // namespace tarvek::station
