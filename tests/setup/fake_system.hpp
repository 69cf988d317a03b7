// A machine for setup's tests: a tool runner that plays systemctl (units with states that move
// on a start or stop as scripted), apt-get and anything else with scripted answers, and records
// every command line.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/service_manager.hpp"

namespace tarvek::station::test {

struct FakeUnit {
  std::string load = "loaded";
  std::string active = "inactive";
  // The states the next looks report after a start (or a stop), one a look; the last stays.
  std::deque<std::string> on_start{"active"};
  std::deque<std::string> on_stop{"inactive"};
  std::deque<std::string> pending;
};

inline platform::CommandOutput exited(int code, std::string out = "", std::string err = "") {
  return platform::CommandOutput{platform::ExitStatus{false, code, 0}, std::move(out), std::move(err)};
}

class FakeSystem final : public platform::CommandRunner {
 public:
  using Hook = std::function<std::optional<Result<platform::CommandOutput>>(const std::vector<std::string>& line)>;

  Result<platform::CommandOutput> run(const std::string& program, const std::vector<std::string>& args,
                                   std::string_view) override {
    std::vector<std::string> line{program};
    line.insert(line.end(), args.begin(), args.end());
    calls.push_back(line);
    if (hook) {
      if (auto answer = hook(line)) return *answer;
    }
    if (program == "systemctl") return systemctl(args);
    if (program == "apt-get") {
      if (apt.status.success()) units["ssh.service"].load = "loaded";
      return apt;
    }
    return exited(0);
  }

  // The command lines of one program, without the program.
  std::vector<std::string> lines_of(const std::string& program) const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.front() != program) continue;
      std::string s;
      for (std::size_t k = 1; k < c.size(); ++k) s += (k > 1 ? " " : "") + c[k];
      out.push_back(s);
    }
    return out;
  }

  std::map<std::string, FakeUnit> units;
  std::vector<std::vector<std::string>> calls;
  platform::CommandOutput apt = exited(0);
  Hook hook;

 private:
  Result<platform::CommandOutput> systemctl(const std::vector<std::string>& a) {
    if (a.size() >= 3 && a[0] == "--no-block" && (a[1] == "start" || a[1] == "stop")) {
      FakeUnit& u = units[a[2]];
      u.pending = a[1] == "start" ? u.on_start : u.on_stop;
      return exited(0);
    }
    if (!a.empty() && a[0] == "show") {
      FakeUnit& u = units[a.back()];
      if (a.size() == 4 && a[2] == "LoadState") return exited(0, "LoadState=" + u.load + "\n", "");
      if (!u.pending.empty()) {
        u.active = u.pending.front();
        u.pending.pop_front();
      }
      return exited(0, "ActiveState=" + u.active + "\nSubState=x\n", "");
    }
    return exited(0);
  }
};

}  // namespace tarvek::station::test
