// fake-capture: stands in for the capture program (and the files program) in tests; it does
// what the script named by FAKE_CAPTURE_SCRIPT says (see script.hpp).
#include "tests/support/capture/script.hpp"

int main() {
  tarvek::test::fake::ScriptRunner runner;
  runner.run_from_env("FAKE_CAPTURE_SCRIPT");
}
