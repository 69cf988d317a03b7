// Running a system tool to its end: the program is named, its arguments are a list handed over
// as they are (never through a shell), standard input is given, and both outputs and how it
// ended come back. Callers that install drivers, services or folder permissions go through this
// interface, so their tests can script the tool's answers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "platform/process.hpp"

namespace tarvek::platform {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Starts `program` (looked up on the search path unless it holds a "/") with `args`, writes
  // `input` to its standard input and closes it, and waits for its end. Fails only when the
  // program cannot be started or its pipes fail; a tool that ran reports through its status.
  virtual Result<CommandOutput> run(const std::string& program, const std::vector<std::string>& args,
                                    std::string_view input) = 0;
  // Whether a program named without a "/" is on this system's search path (an executable
  // regular file). A program named by a path is taken as given: running it tells.
  virtual bool on_search_path(const std::string& program) const;
};

// Runs the tools as child processes of the agent.
class SystemCommandRunner : public CommandRunner {
 public:
  Result<CommandOutput> run(const std::string& program, const std::vector<std::string>& args,
                            std::string_view input) override;
};

}  // namespace tarvek::platform
