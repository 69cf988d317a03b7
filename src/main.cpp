#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "src/commands.hpp"

#ifdef TARVEK_TESTING_SEAMS
#include "platform/test_serial_ports.hpp"
#include "tarvek-link/src/pfx/test_anchors.hpp"
#endif

int main(int argc, char** argv) {
#ifdef TARVEK_TESTING_SEAMS
  // The testing build's seams, all of them here: a local test CA to trust, a local hub, the
  // serial port listing (so the mount simulator's pseudo-terminal is found as the configured
  // USB adapter), and system locations moved into a test's own folder. The product reads none
  // of these.
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == 0) return std::nullopt;
    return std::string(v);
  };
  if (auto pem = env("TARVEK_TEST_ANCHORS")) {
    auto anchors = tarvek::link::read_pem_certificates(*pem);
    if (!anchors) {
      tarvek::agent::report_failure(anchors.error().context("read " + *pem));
      return 1;
    }
    tarvek::link::add_test_trust_anchors(std::move(*anchors));
  }
  if (auto ports = env("TARVEK_TEST_SERIAL_PORTS")) {
    tarvek::platform::use_test_serial_ports(tarvek::platform::serial_ports_from_file(*ports));
  }
  tarvek::agent::TestSeams seams;
  seams.hub_origin = env("TARVEK_TEST_HUB_ORIGIN");
  if (auto root = env("TARVEK_TEST_SYSTEM_ROOT")) seams.system_root = *root;
  seams.tunnel_sha256 = env("TARVEK_TEST_TUNNEL_SHA256");
  tarvek::agent::set_test_seams(std::move(seams));
#endif
  std::vector<std::string> args(argv, argv + argc);
  int code = tarvek::agent::run_main(args);
  // The roles leave detached threads running (the link thread, a night-log upload) that use the
  // TLS libraries and the HTTPS runtime: the process ends here without running static
  // destructors under them. Everything the program printed has been flushed by run_main.
  std::fflush(nullptr);
  std::_Exit(code);
}
