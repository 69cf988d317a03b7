// fake-capture: stands in for the capture program (and the files program) in tests; it does
// what the script named by FAKE_CAPTURE_SCRIPT says (see script.hpp).
#include "tests/support/capture/files_mode.hpp"
#include "tests/support/capture/script.hpp"

int main(int argc, char** argv) {
  tarvek::test::fake::ScriptRunner runner;
  tarvek::test::fake::run_files_mode_if_asked(runner, argc, argv);
  runner.run_from_env("FAKE_CAPTURE_SCRIPT");
}
