// The setup dialogue's console: questions and progress lines out, typed answers in. Setup talks
// to it through this interface so that a test can give the answers and read the exact bytes.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvek::station {

class Console {
 public:
  virtual ~Console() = default;
  virtual Result<void> write(std::string_view text) = 0;
  virtual Result<void> flush() = 0;
  // One line without its line end (a CR before the LF dropped); the end of input is "".
  virtual Result<std::string> read_line() = 0;
};

// Standard output and standard input of the process.
Console& system_console();

// The text without white space (Unicode's White_Space characters) at either end.
std::string_view trim_white_space(std::string_view text);

// Prints the question and ": ", flushes, and returns the answer line trimmed.
Result<std::string> prompt_line(Console& console, std::string_view question);

}  // namespace tarvek::station
