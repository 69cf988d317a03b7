// Shared pieces of the link tests: a test PKI made once per process, TLS settings from an
// identity.json, a quick LinkTiming, and running coroutines on the test's own io_context.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "tarvek-link/src/client/link_client.hpp"
#include "tarvek-link/src/pfx/identity.hpp"
#include "tarvek-link/src/pfx/test_anchors.hpp"
#include "tarvek-link/src/pfx/tls_config.hpp"
#include "tests/support/helpers.hpp"
#include "tests/support/pki/pki.hpp"
#include "tests/support/quic/router.hpp"

namespace tarvek::link::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The PKI of the whole test program: the standard one plus a second, unrelated root with a
// client of its own.
struct TestPki {
  test::TempDir dir;
  test::pki::Pki pki{dir.path()};
  test::pki::Issued other_root = pki.make_root("other-root", test::pki::KeyType::Ec, "/CN=Other Root");
  test::pki::Issued other_client = [this] {
    test::pki::LeafOptions o;
    o.server_auth = false;
    return pki.make_leaf("other-client", other_root, o);
  }();
  std::filesystem::path other_identity =
      pki.write_pem_identity("other-identity.json", other_client.cert_pem, other_client.key_pem);

  static TestPki& get() {
    static TestPki p;
    return p;
  }
};

// Link TLS settings with the test root as the only anchor and the identity of `identity_json`.
inline TlsClientConfigPtr tls_from(const std::filesystem::path& identity_json) {
  auto& p = TestPki::get().pki;
  auto anchors = read_pem_certificates(p.root().cert_pem);
  if (!anchors) throw std::runtime_error(error_chain_text(anchors.error()));
  auto id = load_site_identity(identity_json);
  if (!id) throw std::runtime_error(error_chain_text(id.error()));
  auto tls = link_tls_config(std::move(*anchors), std::move(*id));
  if (!tls) throw std::runtime_error(error_chain_text(tls.error()));
  return *tls;
}

inline TlsClientConfigPtr site_tls() {
  static TlsClientConfigPtr tls = tls_from(TestPki::get().pki.client_identity_json());
  return tls;
}

inline test::RouterOptions router_options(int broker_port = 0) {
  auto& p = TestPki::get().pki;
  test::RouterOptions o;
  o.cert_chain_pem = p.server_chain_pem();
  o.key_pem = p.server().key_pem;
  o.client_ca_pem = p.root().cert_pem;
  o.broker_port = broker_port;
  return o;
}

// Short waits so that the tests do not sit through the system's own.
inline LinkTiming quick_timing() {
  LinkTiming t;
  t.connect_timeout = 3s;
  t.subscribe_timeout = 1s;
  t.ping_interval = 200ms;
  t.silence_limit = 5s;
  t.idle_timeout = 5s;
  t.quic_keep_alive = 1s;
  return t;
}

inline LinkOptions options_for(int port, std::string host = "127.0.0.1") {
  LinkOptions o;
  o.host = std::move(host);
  o.port = static_cast<std::uint16_t>(port);
  o.user_name = "station:site-test";
  return o;
}

// Runs `a` to its end on `io` (which the test thread drives), at most `limit`.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> a, std::chrono::milliseconds limit = 10s) {
  std::optional<T> out;
  std::exception_ptr ep;
  bool done = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); },
      [&](std::exception_ptr e) {
        ep = e;
        done = true;
      });
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done) {
    if (std::chrono::steady_clock::now() >= until) throw std::runtime_error("the operation did not finish in time");
    io.run_one_for(5ms);
    if (io.stopped()) io.restart();
  }
  if (ep) std::rethrow_exception(ep);
  return std::move(*out);
}

// Drives `io` until `pred` holds; false when `limit` passed first.
template <class Pred>
bool pump_until(asio::io_context& io, Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    io.run_one_for(5ms);
    if (io.stopped()) io.restart();
  }
  return true;
}

inline void pump_for(asio::io_context& io, std::chrono::milliseconds d) {
  pump_until(io, [] { return false; }, d);
}

inline std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }
inline std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

}  // namespace tarvek::link::testing
