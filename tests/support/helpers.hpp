// Small helpers shared by every test folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tarvek::test {

// A fresh folder under the system temp folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& p, const std::string& bytes);
std::string read_file(const std::filesystem::path& p);
// The text's lines without their LF; a last line without LF counts too.
std::vector<std::string> split_lines(const std::string& text);
// The lines of a file the same way; none when the file does not exist (yet).
std::vector<std::string> file_lines(const std::filesystem::path& p);

struct RunResult {
  int exit_code = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs a program with arguments (no shell), feeding `input` to its standard input, and
// collects both output streams. `env` entries "K=V" are added to the environment.
RunResult run_program(const std::string& exe, const std::vector<std::string>& args,
                      const std::string& input = "", const std::vector<std::string>& env = {},
                      const std::filesystem::path& cwd = {});

// A TCP or UDP port on 127.0.0.1 that was free a moment ago.
int free_port(bool udp = false);

// How long a poll waits unless told otherwise. Generous, because CI machines are loaded; only a
// failing test waits it out.
inline constexpr std::chrono::milliseconds POLL_LIMIT = std::chrono::seconds(30);

// Checks `done` every `every` until it holds; false when `limit` passed first. It is checked once
// more after the limit has passed, so a pass that a loaded machine delayed still counts.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = POLL_LIMIT,
                std::chrono::milliseconds every = std::chrono::milliseconds(5));

}  // namespace tarvek::test
