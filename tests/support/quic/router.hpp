// A QUIC test router: the hub's MQTT router as the link sees it, on 127.0.0.1 at a UDP port
// chosen at run time.
//
// It speaks QUIC (ngtcp2, server side) with TLS 1.3, requires ALPN "mqtt" and a client
// certificate from the given CA, and relays the one bidirectional stream byte for byte to a
// broker's TCP listener (mosquitto). A script makes it play faults instead: answer CONNECT or
// SUBSCRIBE itself, stay silent, stop reading; and the test can inject bytes, close every
// connection with an application close, or make the router vanish.
//
// The router runs on a thread of its own; every method may be called from the test's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvek::test {

struct RouterScript {
  // Answer the client's CONNECT with these bytes instead of relaying it (and everything after it)
  // to the broker. An empty vector answers nothing at all.
  std::optional<std::vector<std::uint8_t>> connect_reply;
  // When answering CONNECT itself: answer PINGREQ with PINGRESP.
  bool answer_pings = true;
  // Answer every SUBSCRIBE with a SUBACK of these reason codes (its packet id copied) instead of
  // relaying it; without a broker and without codes, every filter is granted QoS 0.
  std::optional<std::vector<std::uint8_t>> suback_codes;
  // Drop SUBSCRIBE packets: no SUBACK ever comes.
  bool swallow_subscribe = false;
  // After the CONNECT, read nothing more from the client: its flow control window runs out.
  bool stall_after_connect = false;
  // The receive windows the router offers each connection.
  std::uint64_t stream_window = 1 << 20;
};

struct RouterOptions {
  std::filesystem::path cert_chain_pem;  // the router's certificate (leaf first)
  std::filesystem::path key_pem;
  std::filesystem::path client_ca_pem;  // client certificates must chain to this
  int broker_port = 0;                  // 0: no broker (the script answers)
  std::string address = "127.0.0.1";    // the loopback address it listens on
  std::string alpn = "mqtt";
  std::chrono::milliseconds idle_timeout{30'000};
  // Count the packets that loss detection declares lost (packets_lost). The count comes from
  // the QUIC library's event log, which costs time on every packet, so it is off unless asked.
  bool count_lost_packets = false;
};

class QuicRouter {
 public:
  // Throws std::runtime_error when it cannot start.
  explicit QuicRouter(RouterOptions options, RouterScript script = {});
  ~QuicRouter();
  QuicRouter(const QuicRouter&) = delete;
  QuicRouter& operator=(const QuicRouter&) = delete;

  int port() const;

  // Applies to connections accepted from now on.
  void set_script(RouterScript script);

  // Writes bytes to the stream of every live connection.
  void inject(std::vector<std::uint8_t> bytes);
  // Finishes the stream of every live connection (no more bytes will come).
  void finish_streams();
  // Closes every live connection with an application close.
  void close_all(std::uint64_t code, const std::string& reason);
  // Stops answering anything (no close is sent): the router is gone for the client.
  void vanish();

  int handshakes_completed() const;
  int handshakes_failed() const;
  int live_connections() const;
  // Packets that the router's loss detection declared lost, over all its connections so far:
  // datagrams of the router that never reached a client (with count_lost_packets; else 0).
  std::uint64_t packets_lost() const;
  // The last close a client sent (application close or transport close).
  struct PeerClose {
    bool application = false;
    std::uint64_t code = 0;
    std::string reason;
  };
  std::optional<PeerClose> last_peer_close() const;

  // Everything the clients sent on their streams, in order, for the latest connection.
  std::vector<std::uint8_t> last_client_bytes() const;

  // Waits until `pred` holds or `limit` passes; true if it held.
  template <class Pred>
  bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

void sleep_a_little();

template <class Pred>
bool QuicRouter::wait_until(Pred pred, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    sleep_a_little();
  }
  return true;
}

// MQTT bytes a script may answer with.
std::vector<std::uint8_t> connack_bytes(std::uint8_t reason_code, bool session_present = false);
std::vector<std::uint8_t> publish_bytes(const std::string& topic, const std::string& payload);

}  // namespace tarvek::test
