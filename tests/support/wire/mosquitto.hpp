// A mosquitto broker for tests: MQTT 5 on 127.0.0.1 at a port chosen at run time, anonymous
// clients allowed, nothing kept on disk. Stopped (and its folder removed) on destruction.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/helpers.hpp"

namespace tarvek::test {

// A program running in the background with its standard output and error in files.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::string& exe, const std::vector<std::string>& args,
                    const std::filesystem::path& out_file, const std::filesystem::path& err_file);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  // The exit code once the program has ended (-1 for a signal), or none while it runs.
  std::optional<int> poll();
  // Waits up to `limit` for the end.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  // SIGTERM, then SIGKILL if it has not ended after a moment.
  void stop();

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

class Mosquitto {
 public:
  Mosquitto();  // throws std::runtime_error when the broker does not come up
  ~Mosquitto();
  int port() const { return port_; }
  const std::filesystem::path& folder() const { return dir_.path(); }
  std::string log() const;

 private:
  TempDir dir_;
  int port_ = 0;
  std::optional<BackgroundProgram> broker_;
};

}  // namespace tarvek::test
