// test-hub: a whole hub on loopback for end-to-end runs and the demo.
//
//   test-hub [--dir FOLDER]
//
// It makes a test PKI, starts mosquitto, the QUIC test router (relaying to mosquitto) on a free
// UDP port and the HTTPS hub fake on port 443, both on a loopback address 127.0.0.N of its own
// (N chosen at run time, so that two hubs do not meet; the router's and the fake's certificate
// carry that address), and writes the site's identity (site.pfx, identity.json) and hub.json:
//
//   {"folder": ..., "host": "127.0.0.N", "https_port": 443, "router_port": ...,
//    "mosquitto_host": "127.0.0.1", "mosquitto_port": ..., "site": "site-test",
//    "anchors": "<CA PEM for TARVEK_TEST_ANCHORS>", "identity": "<identity.json>", "pid": ...}
//
// Standard output gets two lines: the path of hub.json, then its content in compact form. Where
// port 443 cannot be bound the fake takes a free port and standard error says that uploads to
// the hub will fail. SIGINT or SIGTERM ends everything it started. Without --dir its files live
// in a temporary folder that goes with it; with --dir they stay.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/helpers.hpp"
#include "tests/support/hub/hub_fake.hpp"
#include "tests/support/pki/pki.hpp"
#include "tests/support/quic/router.hpp"
#include "tests/support/wire/mosquitto.hpp"

namespace fs = std::filesystem;
using namespace tarvek;

namespace {

constexpr const char* SITE = "site-test";
constexpr std::uint16_t HTTPS_PORT = 443;

std::atomic<bool> g_stop{false};
extern "C" void on_signal(int) { g_stop.store(true); }

// What binding TCP `port` on `address` says: 0 when it could be bound (and is free again now).
int probe_bind(const std::string& address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

struct Hub {
  std::string address;
  std::uint16_t https_port = 0;
  std::unique_ptr<station::test::FakeHub> https;
  fs::path chain_pem;
  fs::path key_pem;
};

// A loopback address whose port 443 this hub holds, with a server certificate for it.
Hub start_https(test::pki::Pki& pki) {
  std::random_device rd;
  std::uniform_int_distribution<int> pick(2, 254);
  for (int attempt = 0; attempt < 60; ++attempt) {
    Hub hub;
    hub.address = "127.0.0." + std::to_string(pick(rd));
    const int err = probe_bind(hub.address, HTTPS_PORT);
    if (err == EADDRINUSE) continue;  // another hub (or something else) has this address
    hub.https_port = err == 0 ? HTTPS_PORT : 0;
    if (err != 0) {
      std::cerr << "test-hub: cannot listen on " << hub.address << ":" << HTTPS_PORT << " (" << std::strerror(err)
                << "); HTTPS is on another port, so the agent's uploads to the hub will fail\n";
    }
    const std::string stem = "hub-" + std::to_string(attempt);
    test::pki::LeafOptions o;
    o.subject = "/CN=localhost";
    o.dns = {"localhost"};
    o.ips = {hub.address};
    o.client_auth = false;
    auto leaf = pki.make_leaf(stem, pki.intermediate(), o);
    hub.chain_pem = pki.concat(stem + "-chain.pem", {leaf.cert_pem, pki.intermediate().cert_pem});
    hub.key_pem = leaf.key_pem;
    try {
      station::test::HubOptions options;
      options.client_ca_pem = pki.root().cert_pem;
      options.require_client_certificate = true;
      options.address = hub.address;
      options.port = hub.https_port;
      hub.https = std::make_unique<station::test::FakeHub>(hub.chain_pem, hub.key_pem, options);
    } catch (const std::exception&) {
      continue;  // taken between the probe and the bind
    }
    hub.https_port = hub.https->port();
    return hub;
  }
  throw std::runtime_error("no free loopback address for the hub");
}

int run(int argc, char** argv) {
  std::optional<fs::path> kept;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    if (a == "--dir" && k + 1 < argc) {
      kept = fs::absolute(argv[++k]);
    } else {
      std::cerr << "usage: test-hub [--dir FOLDER]\n";
      return 2;
    }
  }
  std::optional<test::TempDir> temp;
  fs::path dir;
  if (kept) {
    dir = *kept;
    fs::create_directories(dir);
  } else {
    temp.emplace();
    dir = fs::absolute(temp->path());
  }

  test::pki::Pki pki(dir / "pki");
  Hub hub = start_https(pki);

  test::Mosquitto broker;
  test::RouterOptions ro;
  ro.cert_chain_pem = hub.chain_pem;
  ro.key_pem = hub.key_pem;
  ro.client_ca_pem = pki.root().cert_pem;
  ro.broker_port = broker.port();
  ro.address = hub.address;
  test::QuicRouter router(ro);

  // The site's identity as the installer leaves it: the PKCS#12 file beside identity.json.
  const fs::path pfx = dir / "site.pfx";
  fs::copy_file(pki.client_pfx(), pfx, fs::copy_options::overwrite_existing);
  nlohmann::ordered_json identity;
  identity["clientCertificateFile"] = pfx.string();
  identity["clientCertificatePassword"] = test::pki::Pki::CLIENT_PFX_PASSWORD;
  identity["clientCertificateSha256"] = pki.client().sha256;
  identity["siteId"] = SITE;
  const fs::path identity_json = dir / "identity.json";
  test::write_file(identity_json, identity.dump(2) + "\n");

  nlohmann::json described;
  described["folder"] = dir.string();
  described["host"] = hub.address;
  described["https_port"] = hub.https_port;
  described["router_port"] = router.port();
  described["mosquitto_host"] = "127.0.0.1";
  described["mosquitto_port"] = broker.port();
  described["site"] = SITE;
  described["anchors"] = pki.root().cert_pem.string();
  described["identity"] = identity_json.string();
  described["pid"] = static_cast<long>(::getpid());
  const fs::path hub_json = dir / "hub.json";
  test::write_file(hub_json, described.dump(2) + "\n");

  std::cout << hub_json.string() << "\n" << described.dump() << std::endl;
  while (!g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::cerr << "test-hub: stopping\n";
  return 0;  // the router, the broker and the fake end here, in that order
}

}  // namespace

int main(int argc, char** argv) {
  // Handlers rather than a blocked mask: mosquitto inherits the mask, and must still take SIGTERM.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "test-hub: " << e.what() << "\n";
    return 1;
  }
}
