// Pieces shared by the round-trip benchmarks: a plain MQTT 5 client on TCP (as mosquitto_pub
// and mosquitto_sub are), a child process that reports its peak RSS, and percentiles.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/error.hpp"
#include "tarvek-link/src/client/link_client.hpp"
#include "tarvek-link/src/pfx/identity.hpp"
#include "tarvek-link/src/pfx/test_anchors.hpp"
#include "tarvek-link/src/wire/mqtt.hpp"
#include "tarvek-link/src/wire/mqtt_stream.hpp"

namespace tarvek::bench {

namespace asio = boost::asio;
namespace mqtt = tarvek::link::mqtt;
using asio::ip::tcp;

// Ends the benchmark with the reason; it never reports figures it could not measure.
[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::_Exit(1);
}

// VmHWM of a process ("self" or a pid), KiB; -1 when it cannot be read.
inline long peak_rss_kib(const std::string& process = "self") {
  std::ifstream f("/proc/" + process + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

inline mqtt::Bytes encode(const mqtt::Packet& p) {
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

// A child process: runs `body` and, when done, writes on `result` the plain value `report()`
// gives (by default its peak RSS in KiB).
template <class Body, class Report>
pid_t spawn_child(int& ready_read, int& result_read, Body body, Report report) {
  int ready[2], result[2];
  if (pipe(ready) != 0 || pipe(result) != 0) die("pipe");
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    close(ready[0]);
    close(result[0]);
    body(ready[1]);
    const auto r = report();
    (void)!write(result[1], &r, sizeof r);
    std::_Exit(0);
  }
  close(ready[1]);
  close(result[1]);
  ready_read = ready[0];
  result_read = result[0];
  return pid;
}

template <class Body>
pid_t spawn_child(int& ready_read, int& result_read, Body body) {
  return spawn_child(ready_read, result_read, body, [] { return peak_rss_kib(); });
}

inline void signal_ready(int fd) {
  char c = 1;
  (void)!write(fd, &c, 1);
  close(fd);
}

inline void wait_ready(int fd) {
  char c = 0;
  if (read(fd, &c, 1) != 1) die("the answering end did not come up");
  close(fd);
}

// Takes the report a child of spawn_child wrote on `result_read` and waits for the child's end.
template <class Report>
void collect_child(pid_t child, int result_read, Report& report) {
  if (read(result_read, &report, sizeof report) != sizeof report) die("the answering end did not report");
  close(result_read);
  int status = 0;
  waitpid(child, &status, 0);
}

inline double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// The reference answering end: a plain MQTT client on TCP to mosquitto, answering each message
// on `request` with the same bytes on `reply`; an empty one ends it.
inline void tcp_echo(int ready, int broker_port, const std::string& request, const std::string& reply) {
  asio::io_context io;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    TcpClient c(io);
    co_await c.connect(broker_port, "bench-echo");
    co_await c.subscribe(request);
    signal_ready(ready);
    for (;;) {
      auto p = co_await c.next_publish();
      if (p.payload.empty()) break;
      co_await c.publish(reply, std::move(p.payload));
    }
  }, asio::detached);
  io.run();
}

// The answering end on the bare QUIC link: our LinkClient through the router with the given TLS
// settings, answering each message on the command topic with the same bytes on the reply topic;
// an empty one ends it.
inline void quic_echo_with(int ready, const std::string& host, int router_port, const std::string& site,
                           const std::string& reply_client, const link::TlsClientConfigPtr& tls) {
  asio::io_context io;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    link::LinkOptions o;
    o.host = host;
    o.port = static_cast<std::uint16_t>(router_port);
    o.user_name = "station:" + site;
    auto client = co_await link::LinkClient::connect_with_timeout(o, tls);
    if (!client) die(tarvek::error_chain_text(client.error()));
    std::vector<link::Topic> topics(1, link::Topic::command(site));
    auto sub = co_await client->subscribe(std::move(topics));
    if (!sub) die(tarvek::error_chain_text(sub.error()));
    signal_ready(ready);
    const auto reply = link::Topic::reply(site, reply_client);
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

// The same with the test root as the only anchor.
inline void quic_echo(int ready, const std::string& host, int router_port, const std::string& site,
                      const std::string& reply_client, const std::filesystem::path& identity,
                      const std::filesystem::path& root) {
  auto anchors = link::read_pem_certificates(root);
  auto id = link::load_site_identity(identity);
  if (!anchors || !id) die("cannot load the test identity");
  auto tls = link::link_tls_config(std::move(*anchors), std::move(*id));
  if (!tls) die(tarvek::error_chain_text(tls.error()));
  quic_echo_with(ready, host, router_port, site, reply_client, *tls);
}

}  // namespace tarvek::bench
