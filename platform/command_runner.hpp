// Running a system tool to its end: the program is named, its arguments are a list handed over
// as they are (never through a shell), standard input is given, and both outputs and the exit
// code come back. Callers that install drivers, services or folder permissions go through this
// interface, so their tests can script the tool's answers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tarvek::platform {

struct CommandOutput {
  int exit_code = 0;
  std::string out;  // standard output, bytes as the tool wrote them
  std::string err;  // standard error
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Starts `program` (looked up on the search path unless it holds a "/") with `args`, writes
  // `input` to its standard input and closes it, and waits for its end. Fails only when the
  // program cannot be started or waited for; a tool that ran reports through its exit code.
  virtual Result<CommandOutput> run(const std::string& program, const std::vector<std::string>& args,
                                    std::string_view input) = 0;
};

}  // namespace tarvek::platform
