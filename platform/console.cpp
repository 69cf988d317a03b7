/*
 * Passes text through the C library's standard streams, so output can wait in a buffer until it is
 * flushed.
 */
#include "platform/console.hpp"

#include <cerrno>
#include <cstdio>

#include "platform/fs.hpp"

namespace tarvek::platform {

void write_stdout(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

Result<void> flush_stdout() {
  if (std::fflush(stdout) != 0) return fail(os_error(errno));
  return {};
}

Result<std::string> read_stdin_line() {
  std::string line;
  for (;;) {
    int c = std::fgetc(stdin);
    if (c == EOF) {
      // `EOF` means either a fault or the end; without a fault, a last line lacking '\n' is still
      // returned.
      if (std::ferror(stdin)) return fail(os_error(errno));
      break;
    }
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace tarvek::platform
