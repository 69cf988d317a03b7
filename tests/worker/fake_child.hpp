// Starting fake-capture with a script, and looking at a child from /proc.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/helpers.hpp"

namespace tarvek::test {

inline const std::filesystem::path FAKE_CAPTURE = FAKE_CAPTURE_EXE;

// Writes the script into `dir` and names it in FAKE_CAPTURE_SCRIPT, which children inherit.
void use_script(const TempDir& dir, const std::string& script);

// A field of /proc/PID/status ("SigIgn", "SigBlk"), its value text.
std::string proc_status_field(pid_t pid, const std::string& field);
// The nice value of a process.
int proc_nice(pid_t pid);
// The process group of a process.
pid_t proc_group(pid_t pid);
// The descriptors a process holds open.
std::vector<int> proc_fds(pid_t pid);
// Processes whose parent is this test process (zombies included).
std::vector<pid_t> children_of_self();

}  // namespace tarvek::test
