// Large messages: a plain MQTT 5 client on TCP publishes 4,000,000-byte messages to mosquitto;
// each goes through the QUIC test router to our link client, which sends it straight back on
// another topic, and the answer comes back to the first client. 20 round trips, one after the
// other. The reference is the same with the answering end on plain TCP to mosquitto too.
//
// Printed for each path: the payload throughput (both ways), the CPU time of the answering end
// and, on the QUIC path, of the router with the packets that its loss detection declared lost
// (its datagrams that never reached the client). The answering end and the router each run in a
// process of their own, so that their CPU times are their own. The last line is the throughput
// ratio QUIC path / TCP path.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/roundtrip_support.hpp"
#include "tarvek-link/src/wire/ids.hpp"
#include "tests/support/helpers.hpp"
#include "tests/support/pki/pki.hpp"
#include "tests/support/quic/router.hpp"
#include "tests/support/wire/mosquitto.hpp"

namespace asio = boost::asio;
namespace tl = tarvek::link;
namespace mqtt = tarvek::link::mqtt;
using Clock = std::chrono::steady_clock;
using tarvek::bench::die;
using tarvek::bench::TcpClient;

namespace {

constexpr int ROUND_TRIPS = 20;
constexpr std::size_t PAYLOAD = 4'000'000;
const std::string SITE = "bench";
const std::string REPLY_CLIENT = "5b0e3c2a-9d41-4f7e-8c6b-2a1d0e9f8c7b";

std::string request_topic() { return tl::Topic::command(SITE).render(); }
std::string reply_topic() { return tl::Topic::reply(SITE, REPLY_CLIENT).render(); }

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Machine-wide UDP counters (/proc/net/snmp): datagrams the kernel dropped for a full receive
// or send buffer, on any socket.
struct UdpDrops {
  long receive = 0, send = 0;
};
UdpDrops udp_drops() {
  std::ifstream f("/proc/net/snmp");
  std::string names, values, line;
  while (std::getline(f, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (names.empty()) names = line;
    else values = line;
  }
  std::istringstream n(names), v(values);
  std::string name, value;
  UdpDrops d;
  while (n >> name && v >> value) {
    if (name == "RcvbufErrors") d.receive = std::stol(value);
    if (name == "SndbufErrors") d.send = std::stol(value);
  }
  return d;
}

struct EndReport {
  long peak_rss_kib = 0;
  double cpu_seconds = 0;
};

struct Run {
  double seconds = 0;  // all round trips
  std::vector<double> trip_ms;
  double publisher_cpu = 0;
  EndReport echo;
};

// Publishes ROUND_TRIPS messages one after the other; each waits for its answer.
template <class Echo>
Run measure(int broker_port, const std::string& publisher_id, Echo echo) {
  int ready = -1, result = -1;
  const pid_t child = tarvek::bench::spawn_child(ready, result, echo, [] {
    return EndReport{tarvek::bench::peak_rss_kib(), cpu_seconds()};
  });

  Run run;
  asio::io_context io;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    TcpClient pub(io);
    co_await pub.connect(broker_port, publisher_id);
    co_await pub.subscribe(reply_topic());
    tarvek::bench::wait_ready(ready);
    mqtt::Bytes payload(PAYLOAD);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    for (int i = 0; i < ROUND_TRIPS; ++i) {
      const auto t = Clock::now();
      co_await pub.publish(request_topic(), payload);
      auto back = co_await pub.next_publish();
      run.trip_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      if (back.payload != payload) die("the answer differs from the message");
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    run.publisher_cpu = cpu_seconds() - cpu0;
    co_await pub.publish(request_topic(), {});  // tells the answering end to stop
  }, asio::detached);
  io.run();
  tarvek::bench::collect_child(child, result, run.echo);
  return run;
}

struct RouterReport {
  std::uint64_t packets_lost = 0;
  double cpu_seconds = 0;
};

double throughput_mb_s(const Run& r) { return 2.0 * ROUND_TRIPS * static_cast<double>(PAYLOAD) / r.seconds / 1e6; }

}  // namespace

int main() {
  tarvek::test::TempDir dir;
  tarvek::test::pki::Pki pki(dir.path());
  tarvek::test::Mosquitto broker;

  // The router, in a process of its own: it reports its port, relays until told to stop, then
  // reports what its connections counted and its CPU time.
  int stop_pipe[2], port_pipe[2], report_pipe[2];
  if (pipe(stop_pipe) != 0 || pipe(port_pipe) != 0 || pipe(report_pipe) != 0) die("pipe");
  pid_t router_pid = fork();
  if (router_pid < 0) die("fork");
  if (router_pid == 0) {
    close(stop_pipe[1]);
    close(port_pipe[0]);
    close(report_pipe[0]);
    RouterReport report;
    {
      tarvek::test::RouterOptions o;
      o.cert_chain_pem = pki.server_chain_pem();
      o.key_pem = pki.server().key_pem;
      o.client_ca_pem = pki.root().cert_pem;
      o.broker_port = broker.port();
      o.count_lost_packets = true;
      tarvek::test::RouterScript script;
      script.stream_window = 0x410000;  // the windows the link itself offers
      tarvek::test::QuicRouter router(o, script);
      int port = router.port();
      (void)!write(port_pipe[1], &port, sizeof port);
      char c;
      while (read(stop_pipe[0], &c, 1) > 0) {
      }
      report.packets_lost = router.packets_lost();
    }
    report.cpu_seconds = cpu_seconds();
    (void)!write(report_pipe[1], &report, sizeof report);
    std::_Exit(0);
  }
  close(stop_pipe[0]);
  close(port_pipe[1]);
  close(report_pipe[1]);
  int router_port = 0;
  if (read(port_pipe[0], &router_port, sizeof router_port) != sizeof router_port) die("the router did not start");

  const UdpDrops before = udp_drops();
  const Run quic = measure(broker.port(), "bench-pub-quic", [&](int ready) {
    tarvek::bench::quic_echo(ready, "127.0.0.1", router_port, SITE, REPLY_CLIENT, pki.client_identity_json(),
                             pki.root().cert_pem);
  });
  const UdpDrops after = udp_drops();
  close(stop_pipe[1]);
  RouterReport router;
  if (read(report_pipe[0], &router, sizeof router) != sizeof router) die("the router did not report");
  int status = 0;
  waitpid(router_pid, &status, 0);

  const Run tcp = measure(broker.port(), "bench-pub-tcp", [&](int ready) {
    tarvek::bench::tcp_echo(ready, broker.port(), request_topic(), reply_topic());
  });

  auto median = [](const Run& r) { return tarvek::bench::percentile(r.trip_ms, 0.5); };
  std::printf("%d round trips of a %zu-byte message, payload counted both ways\n", ROUND_TRIPS, PAYLOAD);
  std::printf("%-34s %12s %14s %16s %12s\n", "", "throughput", "median trip", "answering end", "publisher");
  std::printf("%-34s %7.1f MB/s %11.1f ms %12.2f s CPU %8.2f s CPU\n", "TCP -> mosquitto -> QUIC link (ours)",
              throughput_mb_s(quic), median(quic), quic.echo.cpu_seconds, quic.publisher_cpu);
  std::printf("%-34s %7.1f MB/s %11.1f ms %12.2f s CPU %8.2f s CPU\n", "TCP -> mosquitto -> TCP (reference)",
              throughput_mb_s(tcp), median(tcp), tcp.echo.cpu_seconds, tcp.publisher_cpu);
  std::printf("QUIC path: %.2f s wall; CPU of the link client %.2f s, of the router %.2f s\n", quic.seconds,
              quic.echo.cpu_seconds, router.cpu_seconds);
  std::printf("peak RSS of the answering end: link client %.1f MiB, TCP client %.1f MiB\n",
              static_cast<double>(quic.echo.peak_rss_kib) / 1024.0, static_cast<double>(tcp.echo.peak_rss_kib) / 1024.0);
  std::printf("UDP datagrams dropped by this machine's kernel during the QUIC path (all sockets): "
              "%ld for a full receive buffer, %ld for a full send buffer\n",
              after.receive - before.receive, after.send - before.send);
  std::printf("datagrams the router counted lost: %llu\n", static_cast<unsigned long long>(router.packets_lost));
  std::printf("throughput ratio QUIC path / TCP path: %.2f\n", throughput_mb_s(quic) / throughput_mb_s(tcp));
  return 0;
}
