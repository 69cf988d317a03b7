// A console for the tests: the answers are given up front, everything written is kept byte for
// byte, and a read or write can be made to fail.
#pragma once

#include <deque>
#include <string>
#include <string_view>

#include "tarvek-station/src/install/console.hpp"

namespace tarvek::station::test {

class ScriptedConsole final : public Console {
 public:
  explicit ScriptedConsole(std::deque<std::string> answers = {}) : answers_(std::move(answers)) {}

  Result<void> write(std::string_view text) override {
    if (fail_writes) return fail("console write failed");
    out += text;
    return {};
  }
  Result<void> flush() override {
    ++flushes;
    return {};
  }
  // The next answer; "" once they are used up (the end of input).
  Result<std::string> read_line() override {
    ++reads;
    if (fail_reads) return fail("console read failed");
    if (answers_.empty()) return std::string();
    std::string a = answers_.front();
    answers_.pop_front();
    return a;
  }

  std::string out;
  int flushes = 0;
  int reads = 0;
  bool fail_writes = false;
  bool fail_reads = false;

 private:
  std::deque<std::string> answers_;
};

}  // namespace tarvek::station::test
