// The program entry: one command per run, chosen by the first argument.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "src/agent/version.hpp"

namespace tarvek::agent {

inline constexpr const char* USAGE = "用法：tarvek-agent run --config FILE；macOS 安装：sudo tarvek-agent setup\n";

// The value after the first argument equal to `name`; none when absent or last.
std::optional<std::string> find_option(const std::vector<std::string>& args, const std::string& name);

// What the testing executable lets its environment change, so that tests reach a local hub and
// keep every system location inside their own folders. The product never sets any of them.
struct TestSeams {
  std::optional<std::string> hub_origin;             // instead of the built-in hub origin
  std::optional<std::filesystem::path> system_root;  // every fixed system location moved below it
  std::optional<std::string> tunnel_sha256;          // the maintenance tunnel program to expect
};
void set_test_seams(TestSeams seams);

// Runs the command of `args` (argument 0 is the program) and returns the process exit code,
// after writing the "错误：" report for a failure.
int run_main(const std::vector<std::string>& args);

// The "错误：" report of a failure on standard error: the error chain on one line.
void report_failure(const Error& e);

// The installer's front end: banner, install_station, closing text, and with `interactive` the
// wait for Enter.
Result<void> run_setup(std::optional<std::string> root, bool interactive);

}  // namespace tarvek::agent
