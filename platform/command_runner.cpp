#include "platform/command_runner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace tarvek::platform {

bool CommandRunner::on_search_path(const std::string& program) const {
  if (program.empty() || program.find('/') != std::string::npos) return false;
  const char* path = std::getenv("PATH");
  // The search path the C library uses when none is set.
  std::string_view dirs = path != nullptr ? std::string_view(path) : std::string_view("/bin:/usr/bin");
  while (true) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    std::string candidate;
    candidate.append(dir.empty() ? std::string_view(".") : dir);
    candidate.push_back('/');
    candidate.append(program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

Result<CommandOutput> SystemCommandRunner::run(const std::string& program, const std::vector<std::string>& args,
                                               std::string_view input) {
  return run_command(program, args, input);
}

}  // namespace tarvek::platform
