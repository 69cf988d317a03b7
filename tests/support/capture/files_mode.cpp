/*
 * Lets one executable act as a second program, chosen by its first argument. It adds two
 * directives to the runner it is given and hands control to the script, so the caller's later
 * set-up runs only when the mode was not asked for.
 */
#include "tests/support/capture/files_mode.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarvek::test::fake {

bool run_files_mode_if_asked(ScriptRunner& runner, int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "files") return false;
  std::vector<std::string> args(argv + 1, argv + argc);
  runner.add_directive("start-log", [args](ScriptRunner&, std::string_view path) {
    std::string line = "nice=" + std::to_string(::getpriority(PRIO_PROCESS, 0));
    for (const auto& a : args) line += "\t" + a;
    line += "\n";
    int fd = ::open(std::string(path).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw ScriptFault("cannot open " + std::string(path));
    // The line goes out in a single appending write, so starts that overlap do not mix their
    // lines; a short write counts as failure.
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!ok) throw ScriptFault("cannot write " + std::string(path));
  });
  runner.add_directive("linger-out", [](ScriptRunner&, std::string_view a) {
    const auto sp = a.find(' ');
    if (sp == std::string_view::npos) throw ScriptFault("linger-out takes <ms> <text>");
    const int ms = std::stoi(std::string(a.substr(0, sp)));
    const std::string line = std::string(a.substr(sp + 1)) + "\n";
    // The child inherits standard output, so its reader sees no end of file until the child has
    // exited too.
    if (::fork() == 0) {
      ::usleep(static_cast<useconds_t>(ms) * 1000);
      (void)!::write(1, line.data(), line.size());
      ::_exit(0);
    }
  });
  runner.run_from_env("FAKE_FILES_SCRIPT");
}

}  // namespace tarvek::test::fake
