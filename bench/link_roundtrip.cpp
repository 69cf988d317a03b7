// Round trip of a 200-byte message: an MQTT 5 client on TCP (as mosquitto_pub) publishes to
// mosquitto, the message goes through the QUIC test router to our link client, which answers at
// once on another topic, and the answer comes back to the first client. The reference is the same
// round trip with the answering end on plain TCP to mosquitto too. The answering end runs in a
// process of its own, so its peak RSS after the run (10,000 messages) is the client's memory.
// The last line is the median ratio QUIC path / TCP path.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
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

struct Run {
  std::vector<double> micros;  // one round trip each, warm-up left out
  long echo_peak_rss_kib = 0;
};

// Publishes MESSAGES requests one after the other and times each answer.
template <class Echo>
Run measure(int broker_port, const std::string& publisher_id, Echo echo) {
  int ready = -1, result = -1;
  pid_t child = spawn_child(ready, result, echo);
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
  if (read(result, &run.echo_peak_rss_kib, sizeof run.echo_peak_rss_kib) != sizeof run.echo_peak_rss_kib)
    die("the answering end did not report");
  close(result);
  int status = 0;
  waitpid(child, &status, 0);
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
              WARM_UP + MESSAGES, static_cast<double>(quic.echo_peak_rss_kib) / 1024.0,
              static_cast<double>(tcp.echo_peak_rss_kib) / 1024.0);
  std::printf("median ratio QUIC path / TCP path: %.2f\n", qm / tm);
  return 0;
}
