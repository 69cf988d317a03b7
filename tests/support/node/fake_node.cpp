// The fake stack worker: started as "tarvek-node job --config C --job J", it runs the script of
// its job from the folder named by FAKE_NODE_DIR: "<job id>.script" (the id from the job file,
// sanitised), else "default.script". Beside the directives of the shared runner (see
// tests/support/capture/script.hpp) it knows
//
//   progress <count>    <count> lines {"progress":{"n":K}}, K from 1
//
// Into FAKE_NODE_DIR/log.jsonl it appends one line when it starts, {"event":"start", "pid",
// "pgid", "nice", "argv", "job_file", "job" (the job file's JSON, or its text)}, and one when it
// ends by the script or the end of its input, {"event":"end", "pid", "code"}. For its whole life
// it holds a lock on FAKE_NODE_DIR/worker.lock; finding it held for 3 s, it logs
// {"event":"overlap", "pid"} (two workers ran at once) and goes on.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/capture/script.hpp"

namespace {

std::string dir;

void log_line(const nlohmann::json& entry) {
  const std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  int fd = ::open((dir + "/log.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string sanitized(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) c = '_';
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const char* d = std::getenv("FAKE_NODE_DIR");
  if (!d) return 99;
  dir = d;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string job_file;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--job") job_file = args[i + 1];
  }
  const std::string job_text = read_all(job_file);
  nlohmann::json job = nlohmann::json::parse(job_text, nullptr, false);
  std::string id = job.is_object() && job.contains("id") && job["id"].is_string() ? job["id"].get<std::string>() : "";

  errno = 0;
  const int nice_value = ::getpriority(PRIO_PROCESS, 0);
  log_line({{"event", "start"},
            {"pid", ::getpid()},
            {"pgid", ::getpgrp()},
            {"nice", nice_value},
            {"argv", args},
            {"job_file", job_file},
            {"job", job.is_discarded() ? nlohmann::json(job_text) : job}});

  // A worker killed with its agent may still hold the lock for a moment while the kernel ends it
  // (at low priority on a loaded machine): only one that holds it on, running, is an overlap.
  int lock = ::open((dir + "/worker.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock >= 0) {
    bool held = false;
    for (int tries = 0; tries < 300; ++tries) {
      held = ::flock(lock, LOCK_EX | LOCK_NB) == 0;
      if (held) break;
      ::usleep(10'000);
    }
    if (!held) log_line({{"event", "overlap"}, {"pid", ::getpid()}});
  }

  tarvek::test::fake::ScriptRunner runner;
  runner.on_exit([](int code) { log_line({{"event", "end"}, {"pid", ::getpid()}, {"code", code}}); });
  runner.add_directive("progress", [](tarvek::test::fake::ScriptRunner& r, std::string_view a) {
    const long n = std::strtol(std::string(a).c_str(), nullptr, 10);
    std::string chunk;
    for (long k = 1; k <= n; ++k) {
      chunk += "{\"progress\":{\"n\":" + std::to_string(k) + "}}\n";
      if (chunk.size() > 60000 || k == n) {
        r.write(1, chunk);
        chunk.clear();
      }
    }
  });
  std::string script = dir + "/" + sanitized(id) + ".script";
  if (id.empty() || ::access(script.c_str(), R_OK) != 0) script = dir + "/default.script";
  runner.run_file(script);
}
