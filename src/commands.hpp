// The program entry: one command per run, chosen by the first argument.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tarvek::agent {

inline constexpr const char* VERSION = "0.2.16";
inline constexpr const char* USAGE = "用法：tarvek-agent run --config FILE；macOS 安装：sudo tarvek-agent setup\n";

// The value after the first argument equal to `name`; none when absent or last.
std::optional<std::string> find_option(const std::vector<std::string>& args, const std::string& name);

// Runs the command of `args` (argument 0 is the program) and returns the process exit code,
// after writing the "错误：" report for a failure.
int run_main(const std::vector<std::string>& args);

// The "错误：" report of a failure on standard error: the error chain on one line.
void report_failure(const Error& e);

// The installer's front end: banner, install_station, closing text, and with `interactive` the
// wait for Enter.
Result<void> run_setup(std::optional<std::string> root, bool interactive);

}  // namespace tarvek::agent
