/*
 * Builds the whole report line first and writes it with one call; an exception not derived from
 * std::exception is reported without a reason.
 */
#include "async/spawn.hpp"

#include "platform/console.hpp"

namespace tarvek::async {

void report_escape(std::string_view prefix, std::string_view task, std::exception_ptr e) {
  if (!e) return;
  std::string line;
  line.append(prefix).append(": ").append(task).append(" failed");
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    line.append(": ").append(x.what());
  } catch (...) {
  }
  line += '\n';
  platform::write_stderr(line);
}

}  // namespace tarvek::async
