/*
 * Hands a child its script through an environment variable and reads back what the kernel reports
 * about processes under /proc. The nice value, the process group and the search for children all
 * go through one parser of the stat line. A script must be set before the spawn, because a child
 * gets its copy of the environment when it starts.
 */
#include "tests/worker/fake_child.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarvek::test {

void use_script(const TempDir& dir, const std::string& script) {
  static int counter = 0;
  // The counter gives every call a new file name, so a later script does not overwrite one that an
  // earlier child may still be reading.
  auto path = dir / ("script-" + std::to_string(++counter) + ".txt");
  write_file(path, script);
  ::setenv("FAKE_CAPTURE_SCRIPT", path.c_str(), 1);
}

namespace {

// The fields of /proc/PID/stat after the command name.
std::vector<std::string> stat_fields(pid_t pid) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name can itself hold spaces and parentheses, so splitting starts after the last
  // ')': "12 (a) b) S 1" gives S at index 0 and the parent, 1, at index 1.
  std::istringstream in(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields;
  std::string f;
  while (in >> f) fields.push_back(f);
  return fields;
}

}  // namespace

std::string proc_status_field(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a name from matching a longer field that begins with it.
    if (line.rfind(field + ":", 0) == 0) {
      auto v = line.substr(field.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  throw std::runtime_error("no " + field + " for " + std::to_string(pid));
}

// Field 3 of stat is the state, so field N (from 1) sits at index N - 3.
int proc_nice(pid_t pid) { return std::stoi(stat_fields(pid).at(19 - 3)); }
pid_t proc_group(pid_t pid) { return static_cast<pid_t>(std::stol(stat_fields(pid).at(5 - 3))); }

std::vector<int> proc_fds(pid_t pid) {
  std::vector<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.push_back(std::stoi(e.path().filename().string()));
  }
  // Directory order is unspecified; sorting lets a caller compare with a fixed list.
  std::sort(fds.begin(), fds.end());
  return fds;
}

std::vector<pid_t> children_of_self() {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    try {
      if (std::stol(stat_fields(pid).at(4 - 3)) == ::getpid()) out.push_back(pid);
    } catch (...) {
      // Ended while we looked.
    }
  }
  return out;
}

}  // namespace tarvek::test
