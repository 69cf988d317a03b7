// Round trip of a 200-byte message: an MQTT 5 client on TCP (as mosquitto_pub) publishes to
// mosquitto, the message goes through the QUIC test router to our link client, which answers at
// once on another topic, and the answer comes back to the first client. The reference is the same
// round trip with the answering end on plain TCP to mosquitto too. The answering end runs in a
// process of its own, so its peak RSS after the run (10,000 messages) is the client's memory;
// it is split into private memory and mapped program and library pages. A third run shows the
// link client with the product's trust list (the built-in anchors; the test root added to them).
// The last line is the median ratio QUIC path / TCP path.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bench/roundtrip_support.hpp"
#include "tarvek-link/src/client/link_client.hpp"
#include "tarvek-link/src/pfx/identity.hpp"
#include "tarvek-link/src/pfx/test_anchors.hpp"
#include "tarvek-link/src/wire/mqtt.hpp"
#include "tarvek-link/src/wire/mqtt_stream.hpp"
#include "tests/support/helpers.hpp"
#include "tests/support/pki/pki.hpp"
#include "tests/support/quic/router.hpp"
#include "tests/support/wire/mosquitto.hpp"

namespace asio = boost::asio;
namespace tl = tarvek::link;
namespace mqtt = tarvek::link::mqtt;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using tarvek::bench::die;
using tarvek::bench::peak_rss_kib;
using tarvek::bench::percentile;
using tarvek::bench::signal_ready;
using tarvek::bench::spawn_child;
using tarvek::bench::TcpClient;
using tarvek::bench::wait_ready;

namespace {

constexpr int WARM_UP = 200;
constexpr int MESSAGES = 10'000 - WARM_UP;  // timed
constexpr std::size_t PAYLOAD = 200;
const std::string SITE = "bench";
const std::string REPLY_CLIENT = "5b0e3c2a-9d41-4f7e-8c6b-2a1d0e9f8c7b";

std::string request_topic() { return tl::Topic::command(SITE).render(); }
std::string reply_topic() { return tl::Topic::reply(SITE, REPLY_CLIENT).render(); }

// What the answering end reports when it is done, KiB.
struct Memory {
  long peak_rss = 0;  // VmHWM
  long anon = 0;      // RssAnon at the end: its private memory (heap, stacks, written data)
  long file = 0;      // RssFile at the end: mapped pages of the program and its libraries
};

long status_kib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string k(key);
  while (std::getline(f, line))
    if (line.rfind(k, 0) == 0) return std::stol(line.substr(k.size()));
  return -1;
}

Memory memory_now() { return {peak_rss_kib(), status_kib("RssAnon:"), status_kib("RssFile:")}; }

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

struct Run {
  std::vector<double> micros;  // one round trip each, warm-up left out
  Memory echo;
};

// The link client as the product runs it: the built-in anchors, with the test root added as
// the testing executable adds it, so that its trust list is the product's plus one.
void builtin_anchors_echo(int ready, int router_port, const std::filesystem::path& identity,
                          const std::filesystem::path& root) {
  auto test_root = tl::read_pem_certificates(root);
  auto id = tl::load_site_identity(identity);
  if (!test_root || !id) die("cannot load the test identity");
  tl::add_test_trust_anchors(std::move(*test_root));
  auto tls = tl::link_tls_config(std::nullopt, std::move(*id));
  if (!tls) die(tarvek::error_chain_text(tls.error()));
  tarvek::bench::quic_echo_with(ready, "127.0.0.1", router_port, SITE, REPLY_CLIENT, *tls);
}

// Publishes MESSAGES requests one after the other and times each answer.
template <class Echo>
Run measure(int broker_port, const std::string& publisher_id, Echo echo) {
  int ready = -1, result = -1;
  pid_t child = spawn_child(ready, result, echo, memory_now);
  Run run;
  asio::io_context io;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    TcpClient pub(io);
    co_await pub.connect(broker_port, publisher_id);
    co_await pub.subscribe(reply_topic());
    wait_ready(ready);
    mqtt::Bytes payload(PAYLOAD, 'm');
    for (int i = 0; i < WARM_UP + MESSAGES; ++i) {
      const auto t = Clock::now();
      co_await pub.publish(request_topic(), payload);
      auto back = co_await pub.next_publish();
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - t).count();
      if (back.payload != payload) die("the answer differs from the message");
      if (i >= WARM_UP) run.micros.push_back(us);
    }
    co_await pub.publish(request_topic(), {});  // tells the answering end to stop
  }, asio::detached);
  io.run();
  tarvek::bench::collect_child(child, result, run.echo);
  return run;
}

}  // namespace

int main() {
  tarvek::test::TempDir dir;
  tarvek::test::pki::Pki pki(dir.path());
  tarvek::test::Mosquitto broker;

  // The router runs in a process of its own so that its memory is not counted as the client's.
  int router_pipe[2], port_pipe[2];
  if (pipe(router_pipe) != 0 || pipe(port_pipe) != 0) die("pipe");
  pid_t router_pid = fork();
  if (router_pid < 0) die("fork");
  if (router_pid == 0) {
    close(router_pipe[1]);
    close(port_pipe[0]);
    tarvek::test::RouterOptions o;
    o.cert_chain_pem = pki.server_chain_pem();
    o.key_pem = pki.server().key_pem;
    o.client_ca_pem = pki.root().cert_pem;
    o.broker_port = broker.port();
    tarvek::test::QuicRouter router(o);
    int port = router.port();
    (void)!write(port_pipe[1], &port, sizeof port);
    char c;
    while (read(router_pipe[0], &c, 1) > 0) {
    }
    std::_Exit(0);
  }
  close(router_pipe[0]);
  close(port_pipe[1]);
  int router_port = 0;
  if (read(port_pipe[0], &router_port, sizeof router_port) != sizeof router_port) die("the router did not start");

  const Run quic = measure(broker.port(), "bench-pub-quic", [&](int ready) {
    tarvek::bench::quic_echo(ready, "127.0.0.1", router_port, SITE, REPLY_CLIENT, pki.client_identity_json(),
                             pki.root().cert_pem);
  });
  const Run tcp = measure(broker.port(), "bench-pub-tcp", [&](int ready) {
    tarvek::bench::tcp_echo(ready, broker.port(), request_topic(), reply_topic());
  });
  const Run product = measure(broker.port(), "bench-pub-builtin", [&](int ready) {
    builtin_anchors_echo(ready, router_port, pki.client_identity_json(), pki.root().cert_pem);
  });

  close(router_pipe[1]);
  int status = 0;
  waitpid(router_pid, &status, 0);

  const double qm = percentile(quic.micros, 0.5), tm = percentile(tcp.micros, 0.5);
  std::printf("round trip of a %zu-byte message, %d messages per path (the first %d to warm up)\n", PAYLOAD,
              WARM_UP + MESSAGES, WARM_UP);
  std::printf("%-34s %10s %10s %10s\n", "", "median", "p90", "p99");
  std::printf("%-34s %8.1f us %7.1f us %7.1f us\n", "TCP -> mosquitto -> QUIC link (ours)", qm,
              percentile(quic.micros, 0.9), percentile(quic.micros, 0.99));
  std::printf("%-34s %8.1f us %7.1f us %7.1f us\n", "TCP -> mosquitto -> TCP (reference)", tm,
              percentile(tcp.micros, 0.9), percentile(tcp.micros, 0.99));
  std::printf("peak RSS of the answering end after %d messages: link client %.1f MiB, TCP client %.1f MiB\n",
              WARM_UP + MESSAGES, mib(quic.echo.peak_rss), mib(tcp.echo.peak_rss));
  std::printf("  of which at the end: private %.1f MiB / %.1f MiB, program and library pages %.1f MiB / %.1f MiB\n",
              mib(quic.echo.anon), mib(tcp.echo.anon), mib(quic.echo.file), mib(tcp.echo.file));
  std::printf("link client with the built-in anchors (and the test root): peak RSS %.1f MiB, private %.1f MiB\n",
              mib(product.echo.peak_rss), mib(product.echo.anon));
  std::printf("median ratio QUIC path / TCP path: %.2f\n", qm / tm);
  return 0;
}
