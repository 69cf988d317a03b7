// The QUIC transport of the hub link, client role only: one UDP endpoint, one connection, one
// bidirectional stream. It runs on the caller's Boost.Asio executor (single-threaded).
//
// The QUIC library stays behind this header: nothing outside quic_transport.cpp calls it, so
// moving to another version of it touches that one file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/error.hpp"
#include "tarvek-link/src/pfx/tls_config.hpp"

namespace tarvek::link::quic {

namespace asio = boost::asio;

// The transport settings of one connection. Every value is chosen by the caller; the transport
// refuses (check_transport_config) a value that it cannot honour.
struct TransportConfig {
  std::chrono::milliseconds idle_timeout{45'000};        // offered by this side
  std::chrono::milliseconds keep_alive_interval{10'000};  // a PING after this long without sending
  bool path_mtu_discovery = false;
  std::size_t initial_mtu = 1200;  // UDP payload bytes
  std::size_t min_mtu = 1200;
  std::uint64_t max_concurrent_bidi_streams = 1;  // that the peer may open
  std::uint64_t max_concurrent_uni_streams = 0;
  std::uint64_t stream_receive_window = 0x410000;
  std::uint64_t receive_window = 0x410000;  // whole connection
  std::uint64_t send_window = 10'000'000;   // bytes taken from the application and not yet acknowledged
  std::chrono::milliseconds initial_rtt{333};
  std::uint64_t initial_congestion_window = 12'000;  // Cubic
  std::size_t crypto_buffer_size = 16'384;
  std::size_t datagram_receive_buffer = 1'250'000;
  std::size_t datagram_send_buffer = 1'048'576;
  std::uint32_t packet_reorder_threshold = 3;
  double time_reorder_threshold = 9.0 / 8.0;  // of the round-trip time
  std::uint32_t persistent_congestion_threshold = 3;
  bool ack_frequency = false;
  bool allow_spin = true;
  bool pad_to_mtu = false;
  bool send_fairness = true;
  bool segmentation_offload = true;
};

// Refuses settings that the QUIC library cannot carry out (its loss detection thresholds, its
// initial congestion window and its minimum MTU are fixed, for example).
Result<void> check_transport_config(const TransportConfig& config);

// How a connection ended.
struct ConnectionEnd {
  // The peer closed the connection with an application close; `peer_reason` is its phrase.
  bool peer_application_close = false;
  std::string peer_reason;
  // The transport's own words for the end, in every case ("closed by peer: ...", "timed out").
  std::string description;
};

// The buffers of a UDP socket in bytes of datagrams, as SO_RCVBUF and SO_SNDBUF set them (Linux
// keeps, and reports, twice that for its own bookkeeping).
struct SocketBuffers {
  std::size_t receive = 0;
  std::size_t send = 0;
};

// A UDP socket in the client role (it accepts no connections), made by open_quic_endpoint.
// A connection sizes the socket's buffers for its receive window; when the system grants less,
// one "link: " line says so, once per process.
class Endpoint {
 public:
  ~Endpoint();
  asio::ip::udp::endpoint local_endpoint() const;
  // What the system has granted the socket, read back from it.
  SocketBuffers socket_buffers() const;

  struct Impl;
  explicit Endpoint(std::unique_ptr<Impl> impl);
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Binds a UDP socket at `local` (port 0: the system chooses) on `ex`, or the system's error.
Result<std::shared_ptr<Endpoint>> open_quic_endpoint(const asio::any_io_executor& ex,
                                                     const asio::ip::udp::endpoint& local);

struct ConnState;

// The sending half of the stream. A write finishes once the transport has taken all of the
// bytes (they fit the peer's flow control and the send window); it does not wait for them to be
// acknowledged.
class SendStream {
 public:
  SendStream() = default;
  explicit SendStream(std::shared_ptr<ConnState> s) : s_(std::move(s)) {}
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> bytes);
  // The same for bytes inside `*owner`: the transport keeps a share of the owner until they are
  // acknowledged, instead of a copy of them.
  asio::awaitable<Result<void>> write_all(std::shared_ptr<const std::vector<std::uint8_t>> owner,
                                          std::span<const std::uint8_t> bytes);

 private:
  std::shared_ptr<ConnState> s_;
};

// The receiving half. Received bytes wait inside the transport until taken, and the peer's
// flow control window is given back only as they are taken. wait_readable() takes nothing, so a
// caller may abandon it without losing data.
class RecvStream {
 public:
  struct Poll {
    enum class Kind { Bytes, Ended, Nothing } kind = Kind::Nothing;
    std::size_t n = 0;  // bytes copied (Kind::Bytes)
  };
  RecvStream() = default;
  explicit RecvStream(std::shared_ptr<ConnState> s) : s_(std::move(s)) {}

  // Copies what has arrived (up to out.size() bytes) without waiting. Ended: the peer finished
  // the stream and everything was taken. An error: the stream or the connection failed.
  Result<Poll> try_read(std::span<std::uint8_t> out);
  // Returns when try_read may have something new to say.
  asio::awaitable<void> wait_readable();

 private:
  std::shared_ptr<ConnState> s_;
};

// One client connection. Dropping the handle closes a connection that is still open with
// application code 0 and an empty reason.
class Connection {
 public:
  // Makes the connection on `endpoint` and waits for the handshake to complete. `server_name`
  // is the name that the server's certificate must carry (also sent as SNI when it is a name).
  static asio::awaitable<Result<Connection>> connect(std::shared_ptr<Endpoint> endpoint,
                                                     asio::ip::udp::endpoint remote,
                                                     std::string server_name,
                                                     const TlsClientConfig& tls,
                                                     std::shared_ptr<const TransportConfig> config);

  Connection() = default;
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Opens the one bidirectional stream, waiting for the peer's stream credit.
  asio::awaitable<Result<std::pair<SendStream, RecvStream>>> open_bidi_stream();

  // Closes now with an application close; the close packet goes out at once and is repeated in
  // the background while the peer keeps sending. Does nothing once the connection has ended.
  void close(std::uint64_t app_code, std::string_view reason);

  // None while the connection is open.
  std::optional<ConnectionEnd> end() const;

  explicit Connection(std::shared_ptr<ConnState> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<ConnState> s_;
};

}  // namespace tarvek::link::quic
