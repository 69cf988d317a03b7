// The "files" mode of fake-capture: started with the first argument "files" (as the agent starts
// its files program), it runs the script named by FAKE_FILES_SCRIPT instead, so that one test can
// give the capture program and the files program different scripts. Its own directive:
//
//   start-log <path>          appends one line for this start: "nice=N" and each argument after a tab
//   linger-out <ms> <text>    a process of its own keeps standard output open, writes <text> and
//                             LF after <ms> and ends; the program goes on at once (output that
//                             arrives after the program has ended)
#pragma once

#include "tests/support/capture/script.hpp"

namespace tarvek::test::fake {

// Runs the files mode when the arguments ask for it (does not return then); false otherwise.
bool run_files_mode_if_asked(ScriptRunner& runner, int argc, char** argv);

}  // namespace tarvek::test::fake
