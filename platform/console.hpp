// Console text. Every text the program writes is UTF-8; on this platform both a terminal and a
// redirected stream take the UTF-8 bytes as they are.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvek::platform {

void write_stdout(std::string_view text);
void write_stderr(std::string_view text);
Result<void> flush_stdout();
// One line from standard input without its line end; the end of input counts as an empty line.
Result<std::string> read_stdin_line();

}  // namespace tarvek::platform
