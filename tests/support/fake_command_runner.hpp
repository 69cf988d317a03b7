// A CommandRunner for tests: records every command line and answers each with the next
// scripted result (exit code 0 and no output when the script is empty).
#pragma once

#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/command_runner.hpp"

namespace tarvek::test {

struct RecordedCommand {
  std::string program;
  std::vector<std::string> args;
  std::string input;
};

class FakeCommandRunner : public platform::CommandRunner {
 public:
  // One scripted answer: an output, or the error of a program that could not be started.
  void script(Result<platform::CommandOutput> answer) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(answer));
  }
  // A tool that exited with `code` after printing `out`.
  void script_exit(int code, std::string out, std::string err = {}) {
    platform::CommandOutput o;
    o.status.code = code;
    o.out = std::move(out);
    o.err = std::move(err);
    script(std::move(o));
  }

  Result<platform::CommandOutput> run(const std::string& program, const std::vector<std::string>& args,
                                      std::string_view input) override {
    std::lock_guard lock(mu_);
    commands_.push_back(RecordedCommand{program, args, std::string(input)});
    if (script_.empty()) return platform::CommandOutput{};
    auto answer = std::move(script_.front());
    script_.pop_front();
    return answer;
  }

  // Programs named without a "/" are on the search path unless marked absent.
  void mark_absent(std::string program) {
    std::lock_guard lock(mu_);
    absent_.insert(std::move(program));
  }
  bool on_search_path(const std::string& program) const override {
    std::lock_guard lock(mu_);
    return program.find('/') == std::string::npos && !absent_.contains(program);
  }

  std::vector<RecordedCommand> commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Result<platform::CommandOutput>> script_;
  std::vector<RecordedCommand> commands_;
  std::set<std::string> absent_;
};

}  // namespace tarvek::test
