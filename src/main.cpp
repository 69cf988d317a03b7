#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/commands.hpp"

#ifdef TARVEK_TESTING_ANCHORS
#include "tarvek-link/src/pfx/test_anchors.hpp"
#endif

int main(int argc, char** argv) {
#ifdef TARVEK_TESTING_ANCHORS
  // The testing build also trusts a local test CA, so end-to-end tests can reach a local hub.
  if (const char* pem = std::getenv("TARVEK_TEST_ANCHORS"); pem && *pem) {
    auto anchors = tarvek::link::read_pem_certificates(pem);
    if (!anchors) {
      tarvek::agent::report_failure(anchors.error().context(std::string("read ") + pem));
      return 1;
    }
    tarvek::link::add_test_trust_anchors(std::move(*anchors));
  }
#endif
  std::vector<std::string> args(argv, argv + argc);
  int code = tarvek::agent::run_main(args);
  // The roles leave detached threads running (the link thread, a night-log upload) that use the
  // TLS libraries and the HTTPS runtime: the process ends here without running static
  // destructors under them. Everything the program printed has been flushed by run_main.
  std::fflush(nullptr);
  std::_Exit(code);
}
