#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/commands.hpp"

#ifdef TARVEK_TESTING_SEAMS
#include "platform/test_serial_ports.hpp"
#include "tarvek-link/src/pfx/test_anchors.hpp"

namespace {

// The seams of the testing executable, all of them: each is an environment variable that only
// tarvek-agent-testing reads, so end-to-end tests can put local peers where the station's
// fixed ones are.
//   TARVEK_TEST_ANCHORS       PEM file: more trust anchors, so a hub signed by a test CA is trusted
//   TARVEK_TEST_SERIAL_PORTS  JSON file: the serial port listing, so the mount simulator's
//                             pseudo-terminal is found as the configured USB adapter
bool apply_testing_seams() {
  if (const char* pem = std::getenv("TARVEK_TEST_ANCHORS"); pem && *pem) {
    auto anchors = tarvek::link::read_pem_certificates(pem);
    if (!anchors) {
      tarvek::agent::report_failure(anchors.error().context(std::string("read ") + pem));
      return false;
    }
    tarvek::link::add_test_trust_anchors(std::move(*anchors));
  }
  if (const char* ports = std::getenv("TARVEK_TEST_SERIAL_PORTS"); ports && *ports) {
    tarvek::platform::use_test_serial_ports(tarvek::platform::serial_ports_from_file(ports));
  }
  return true;
}

}  // namespace
#endif

int main(int argc, char** argv) {
#ifdef TARVEK_TESTING_SEAMS
  if (!apply_testing_seams()) return 1;
#endif
  std::vector<std::string> args(argv, argv + argc);
  int code = tarvek::agent::run_main(args);
  // The roles leave detached threads running (the link thread, a night-log upload) that use the
  // TLS libraries and the HTTPS runtime: the process ends here without running static
  // destructors under them. Everything the program printed has been flushed by run_main.
  std::fflush(nullptr);
  std::_Exit(code);
}
