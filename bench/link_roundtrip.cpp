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

namespace {

constexpr int WARM_UP = 200;
constexpr int MESSAGES = 10'000 - WARM_UP;  // timed
constexpr std::size_t PAYLOAD = 200;
const std::string SITE = "bench";
const std::string REPLY_CLIENT = "5b0e3c2a-9d41-4f7e-8c6b-2a1d0e9f8c7b";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_link_roundtrip: %s\n", what.c_str());
  std::_Exit(1);
}

std::string request_topic() { return tl::Topic::command(SITE).render(); }
std::string reply_topic() { return tl::Topic::reply(SITE, REPLY_CLIENT).render(); }

long peak_rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

mqtt::Bytes encode(const mqtt::Packet& p) {
  auto r = mqtt::encode_any(p);
  if (!std::holds_alternative<mqtt::Bytes>(r)) die("cannot encode a packet");
  return std::get<mqtt::Bytes>(r);
}

// A plain MQTT 5 client on TCP, QoS 0, as mosquitto_pub and mosquitto_sub are.
class TcpClient {
 public:
  explicit TcpClient(asio::io_context& io) : socket_(io) {}

  asio::awaitable<void> connect(int port, const std::string& client_id) {
    co_await socket_.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)),
                                   asio::use_awaitable);
    socket_.set_option(tcp::no_delay(true));
    mqtt::Connect c;
    c.client_id = client_id;
    c.keep_alive = 60;
    co_await write(c);
    auto ack = co_await next();
    if (!std::holds_alternative<mqtt::ConnAck>(ack)) die("no CONNACK from mosquitto");
  }
  asio::awaitable<void> subscribe(const std::string& filter) {
    mqtt::Subscribe s;
    s.packet_id = 1;
    s.filters.push_back({filter, mqtt::QoS::AtMostOnce, false, false, 0});
    co_await write(s);
    auto ack = co_await next();
    if (!std::holds_alternative<mqtt::SubAck>(ack)) die("no SUBACK from mosquitto");
  }
  asio::awaitable<void> publish(const std::string& topic, mqtt::Bytes payload) {
    mqtt::Publish p;
    p.topic = topic;
    p.payload = std::move(payload);
    co_await write(p);
  }
  asio::awaitable<mqtt::Publish> next_publish() {
    for (;;) {
      auto p = co_await next();
      if (auto* pub = std::get_if<mqtt::Publish>(&p)) co_return std::move(*pub);
    }
  }

 private:
  asio::awaitable<void> write(const mqtt::Packet& p) {
    auto bytes = encode(p);
    co_await asio::async_write(socket_, asio::buffer(bytes), asio::use_awaitable);
  }
  asio::awaitable<mqtt::Packet> next() {
    for (;;) {
      auto p = buffer_.next();
      if (!p) die(tarvek::error_chain_text(p.error()));
      if (*p) co_return std::move(**p);
      auto piece = buffer_.piece();
      std::size_t n = co_await socket_.async_read_some(asio::buffer(piece.data(), piece.size()), asio::use_awaitable);
      buffer_.commit(n);
    }
  }
  tcp::socket socket_;
  mqtt::PacketBuffer buffer_;
};

// A child process: runs `body` and reports its peak RSS (KiB) on `result` when done.
template <class Body>
pid_t spawn_child(int& ready_read, int& result_read, Body body) {
  int ready[2], result[2];
  if (pipe(ready) != 0 || pipe(result) != 0) die("pipe");
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    close(ready[0]);
    close(result[0]);
    body(ready[1]);
    long rss = peak_rss_kib();
    (void)!write(result[1], &rss, sizeof rss);
    std::_Exit(0);
  }
  close(ready[1]);
  close(result[1]);
  ready_read = ready[0];
  result_read = result[0];
  return pid;
}

void signal_ready(int fd) {
  char c = 1;
  (void)!write(fd, &c, 1);
  close(fd);
}

void wait_ready(int fd) {
  char c = 0;
  if (read(fd, &c, 1) != 1) die("the answering end did not come up");
  close(fd);
}

// The answering end on the QUIC link: our LinkClient through the router.
void quic_echo(int ready, int router_port, const std::filesystem::path& identity, const std::filesystem::path& root) {
  asio::io_context io;
  auto anchors = tl::read_pem_certificates(root);
  auto id = tl::load_site_identity(identity);
  if (!anchors || !id) die("cannot load the test identity");
  auto tls = tl::link_tls_config(std::move(*anchors), std::move(*id));
  if (!tls) die(tarvek::error_chain_text(tls.error()));
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    tl::LinkOptions o;
    o.host = "127.0.0.1";
    o.port = static_cast<std::uint16_t>(router_port);
    o.user_name = "station:" + SITE;
    auto client = co_await tl::LinkClient::connect_with_timeout(o, *tls);
    if (!client) die(tarvek::error_chain_text(client.error()));
    std::vector<tl::Topic> topics(1, tl::Topic::command(SITE));
    auto sub = co_await client->subscribe(std::move(topics));
    if (!sub) die(tarvek::error_chain_text(sub.error()));
    signal_ready(ready);
    const auto reply = tl::Topic::reply(SITE, REPLY_CLIENT);
    for (;;) {
      auto m = co_await client->next_message();
      if (!m) die("the link ended: " + client->close_reason());
      if (m->payload.empty()) break;  // the end of the run
      auto r = co_await client->publish(reply, std::move(m->payload));
      if (!r) die(tarvek::error_chain_text(r.error()));
    }
  }, asio::detached);
  io.run();
}

// The reference answering end: the same on plain TCP to mosquitto.
void tcp_echo(int ready, int broker_port) {
  asio::io_context io;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    TcpClient c(io);
    co_await c.connect(broker_port, "bench-echo");
    co_await c.subscribe(request_topic());
    signal_ready(ready);
    for (;;) {
      auto p = co_await c.next_publish();
      if (p.payload.empty()) break;
      co_await c.publish(reply_topic(), std::move(p.payload));
    }
  }, asio::detached);
  io.run();
}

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

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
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
    quic_echo(ready, router_port, pki.client_identity_json(), pki.root().cert_pem);
  });
  const Run tcp = measure(broker.port(), "bench-pub-tcp", [&](int ready) { tcp_echo(ready, broker.port()); });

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
