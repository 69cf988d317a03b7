// Reading a text line by line, as the installer reads its files and the tools' output: lines end
// at LF, a CR right before the LF is dropped, a last line without LF counts, and a final LF is
// not followed by an empty line.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tarvek::station {

class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  // The next line without its line end; none after the last.
  std::optional<std::string_view> next();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// True for a trimmed line that begins with "ListenAddress" in any letter case.
bool is_listen_address_line(std::string_view trimmed);
// The next line that, trimmed, begins with "ListenAddress" in any letter case (the server reads
// its keywords so); returned trimmed.
std::optional<std::string_view> next_listen_address_line(Lines& lines);
// The next line that is not empty once trimmed, returned as it is.
std::optional<std::string_view> next_nonblank_key_line(Lines& lines);
// The next line that is not empty once trimmed, returned trimmed.
std::optional<std::string_view> next_nonblank_trimmed_line(Lines& lines);

// True when `line` begins with `keyword` in any letter case and the keyword ends there (at the
// end, white space or "=").
bool starts_with_keyword(std::string_view line, std::string_view keyword);

}  // namespace tarvek::station
