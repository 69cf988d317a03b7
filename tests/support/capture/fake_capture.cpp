// fake-capture: stands in for the capture program (and the files program) in tests; it does
// what the script named by FAKE_CAPTURE_SCRIPT says (see script.hpp), plus one directive of its
// own that answers the agent's {"command"} lines:
//
//   reply <op|*> <mode> [<status> [<result JSON>]]
//
// Every later command line of that op ("*": of any op without a rule of its own) is answered
// with {"reply": {"reply": {"id", "status", "result"}, "client": the command's client}}
// ("client" left out when the command has none, "result" when none is given). Modes:
//   now          at once
//   late:<ms>    after <ms>, on a thread of its own (later lines are answered meanwhile)
//   twice        the same reply two times
//   no-client    without the "client" member
//   malformed    the inner reply {"id", "status": "bogus"}: not a reply record
//   error:<text> at once, the inner reply with "error": <text> as well
//   never        not at all (the line is still logged and consumed)
// A later rule for the same op replaces the one before.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/capture/files_mode.hpp"
#include "tests/support/capture/script.hpp"

namespace {

using tarvek::test::fake::ScriptFault;
using tarvek::test::fake::ScriptRunner;
using nlohmann::json;

struct Rule {
  std::string mode;
  int late_ms = 0;
  std::string status;
  std::optional<json> result;
  std::optional<std::string> error;
};

std::mutex rules_m;
std::map<std::string, Rule> rules;

std::pair<std::string_view, std::string_view> split_word(std::string_view s) {
  std::size_t sp = s.find(' ');
  if (sp == std::string_view::npos) return {s, {}};
  return {s.substr(0, sp), s.substr(sp + 1)};
}

void add_rule(ScriptRunner&, std::string_view args) {
  auto [op, rest] = split_word(args);
  auto [mode, rest2] = split_word(rest);
  auto [status, result] = split_word(rest2);
  Rule r;
  r.mode = std::string(mode);
  if (r.mode.starts_with("late:")) {
    r.late_ms = std::stoi(r.mode.substr(5));
    r.mode = "late";
  } else if (r.mode.starts_with("error:")) {
    r.error = r.mode.substr(6);
    r.mode = "now";
  }
  if (r.mode != "now" && r.mode != "late" && r.mode != "twice" && r.mode != "no-client" && r.mode != "malformed" &&
      r.mode != "never") {
    throw ScriptFault("unknown reply mode \"" + std::string(mode) + "\"");
  }
  if (op.empty()) throw ScriptFault("reply needs an op");
  r.status = status.empty() ? "done" : std::string(status);
  if (!result.empty()) {
    r.result = json::parse(result, nullptr, false);
    if (r.result->is_discarded()) throw ScriptFault("reply result is not JSON");
  }
  std::lock_guard lock(rules_m);
  rules[std::string(op)] = std::move(r);
}

bool answer(ScriptRunner& runner, const std::string& line) {
  json value = json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object() || !value.contains("command")) return false;
  const json& command = value["command"];
  if (!command.is_object() || !command.contains("id") || !command.contains("op")) return false;
  const std::string op = command["op"].is_string() ? command["op"].get<std::string>() : "";
  Rule rule;
  {
    std::lock_guard lock(rules_m);
    auto it = rules.find(op);
    if (it == rules.end()) it = rules.find("*");
    if (it == rules.end()) return false;
    rule = it->second;
  }
  if (rule.mode == "never") return true;
  json reply = {{"id", command["id"]}, {"status", rule.mode == "malformed" ? "bogus" : rule.status}};
  if (rule.result && rule.mode != "malformed") reply["result"] = *rule.result;
  if (rule.error) reply["error"] = *rule.error;
  json wrapper = {{"reply", reply}};
  if (command.contains("client") && rule.mode != "no-client") wrapper["client"] = command["client"];
  std::string text = json{{"reply", wrapper}}.dump() + "\n";
  if (rule.mode == "late") {
    std::thread([&runner, text, ms = rule.late_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      runner.write(1, text);
    }).detach();
    return true;
  }
  runner.write(1, rule.mode == "twice" ? text + text : text);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ScriptRunner runner;
  // Started with "files" first, it plays the files program instead (files_mode.hpp).
  tarvek::test::fake::run_files_mode_if_asked(runner, argc, argv);
  runner.add_directive("reply", add_rule);
  runner.add_line_handler(answer);
  runner.run_from_env("FAKE_CAPTURE_SCRIPT");
}
