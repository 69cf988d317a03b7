/*
 * Hands program, arguments and input on unchanged to `run_command`, keeping no state between
 * calls.
 */
#include "platform/command_runner.hpp"

namespace tarvek::platform {

Result<CommandOutput> SystemCommandRunner::run(const std::string& program, const std::vector<std::string>& args,
                                               std::string_view input) {
  return run_command(program, args, input);
}

}  // namespace tarvek::platform
