// The QUIC transport on ngtcp2 (0.12 API) with its GnuTLS crypto backend, driven by Boost.Asio.
//
// Every call into ngtcp2 in the program is in this file. The connection-close error calls, which
// ngtcp2 1.x renamed, sit behind a version check below.
#include "tarvek-link/src/client/quic_transport.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "async/spawn.hpp"
#include "common/text.hpp"
#include "platform/console.hpp"
#include "tarvek-link/src/client/async_primitives.hpp"
#include "tarvek-link/src/client/quic_clock.hpp"
#include "tarvek-link/src/client/quic_close.hpp"
#include "tarvek-link/src/client/quic_transport_internal.hpp"

namespace tarvek::link::quic {

namespace {

using udp = asio::ip::udp;

using tarvek::link::quic::now_ts;
using tarvek::link::quic::to_time_point;

// The cast to the unsigned ngtcp2 type comes before the multiplication, so the product is computed
// in 64 bits. An input of 30 ms becomes 30,000,000 ns.
ngtcp2_duration to_duration(std::chrono::milliseconds ms) {
  return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}

// ngtcp2's NewReno/Cubic start with this window (RFC 9002, 7.2); it has no setting for it.
std::uint64_t library_initial_window(std::size_t mtu) {
  // With an MTU of 1200 this is min(12000, max(2400, 14720)) = 12000. With 1500 the middle term
  // wins: min(15000, 14720) = 14720. check_transport_config() compares the configured window with
  // this result, so the two must be changed together.
  return std::min<std::uint64_t>(10 * mtu, std::max<std::uint64_t>(2 * mtu, 14'720));
}

// QUIC reserves the 256 codes from 0x100 for TLS alerts, with the alert number in the low byte.
// Code 0x12a therefore carries alert 42 and becomes "TLS alert bad_certificate". Lower codes index
// the table below, and whatever is left is printed as a number.
std::string transport_error_text(std::uint64_t code) {
  if (code >= NGTCP2_CRYPTO_ERROR && code <= NGTCP2_CRYPTO_ERROR + 0xff) {
    // The alert's name as TLS writes it ("bad_certificate"); GnuTLS names it GNUTLS_A_BAD_CERTIFICATE.
    auto alert = static_cast<gnutls_alert_description_t>(code & 0xff);
    const char* raw = gnutls_alert_get_strname(alert);
    // GnuTLS has no name for an alert number it does not know. The peer can send such a number, so
    // the null must be caught before the string is built.
    if (!raw) return "TLS alert " + std::to_string(code & 0xff);
    std::string name(raw);
    if (name.rfind("GNUTLS_A_", 0) == 0) name.erase(0, 9);
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return "TLS alert " + name;
  }
  // The position in this table is the QUIC transport error code, from 0 to 0x10, so the order must
  // not change. Code 3 gives "flow control error", and 17 falls past the end and gives "transport
  // error 17".
  static const char* const names[] = {
      "no error",
      "internal error",
      "connection refused",
      "flow control error",
      "stream limit error",
      "stream state error",
      "final size error",
      "frame encoding error",
      "transport parameter error",
      "connection id limit error",
      "protocol violation",
      "invalid token",
      "application error",
      "crypto buffer exceeded",
      "key update error",
      "AEAD limit reached",
      "no viable path",
  };
  if (code < std::size(names)) return names[code];
  return "transport error " + std::to_string(code);
}

// The peer's phrase is outside text: shown quoted, so it cannot start a line of its own.
std::string with_reason(std::string text, std::string_view reason) {
  // An empty phrase adds nothing, so the text does not end in a bare colon.
  if (!reason.empty()) text += ": " + quoted_input(reason);
  return text;
}

void fill_random(std::uint8_t* p, std::size_t n) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, p, n);
}

// One direction of a socket's buffer, in the figure that SO_RCVBUF / SO_SNDBUF set.
std::size_t socket_buffer(int fd, int opt) {
  // A failed query returns 0. The callers then see a buffer smaller than asked, which leads to an
  // attempt to grow it and to the notice.
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, SOL_SOCKET, opt, &v, &len) != 0 || v < 0) return 0;
#ifdef __linux__
  return static_cast<std::size_t>(v) / 2;  // Linux doubles the figure for its bookkeeping
#else
  return static_cast<std::size_t>(v);
#endif
}

// Asks for `want` bytes: past the system's limit (net.core.rmem_max / wmem_max) where the process
// may (CAP_NET_ADMIN), else up to that limit. Never makes a buffer smaller. Returns what was
// granted, read back.
std::size_t grow_socket_buffer(int fd, int opt, int force_opt, std::size_t want) {
  // A buffer that is already large enough is left alone, since setting the option could shrink it.
  if (socket_buffer(fd, opt) >= want) return socket_buffer(fd, opt);
  // Halving INT_MAX keeps the figure within an int even after the kernel has doubled it.
  const int v = static_cast<int>(std::min<std::size_t>(want, INT_MAX / 2));
  // The forced option comes first because it may pass the system limit. A negative force_opt means
  // the platform has none, and the short-circuit then goes straight to the plain option. Failures
  // are not reported here, as the size read back below tells the caller what happened.
  if (force_opt < 0 || ::setsockopt(fd, SOL_SOCKET, force_opt, &v, sizeof v) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, opt, &v, sizeof v);
  return socket_buffer(fd, opt);
}

#ifdef SO_RCVBUFFORCE
constexpr int RCVBUF_FORCE = SO_RCVBUFFORCE;
constexpr int SNDBUF_FORCE = SO_SNDBUFFORCE;
#else
constexpr int RCVBUF_FORCE = -1;
constexpr int SNDBUF_FORCE = -1;
#endif

// One flag for the whole process, so that many endpoints on one machine print the notice once. It
// is atomic because endpoints may run on different threads.
std::atomic<bool> buffer_notice_said{false};

// Datagrams are taken from the socket this many at a time. The peer learns the 1200-byte
// datagram limit from our first packet, before it sends anything; a slot leaves room beyond
// that, and a datagram that does not fit is dropped like a lost one.
constexpr std::size_t RECEIVE_BATCH = 32;
// A whole batch takes 32 * 2048 = 65536 bytes, allocated once per connection.
constexpr std::size_t RECEIVE_SLOT = 2048;

// Received stream bytes wait in a buffer until the application takes them; room beyond this is
// given back once it is empty.
constexpr std::size_t RX_KEPT_CAPACITY = 256 * 1024;

}  // namespace

// Builds the notice from the directions that fell short, and returns an empty string when both are
// large enough. With 212992 received, a sufficient send buffer and 1048576 wanted, it reads
// "receive 212992 of 1048576 bytes" after the prefix.
std::string buffer_notice(const SocketBuffers& got, std::size_t want) {
  std::string short_of;
  if (got.receive < want) short_of += "receive " + std::to_string(got.receive) + " of " + std::to_string(want) + " bytes";
  if (got.send < want) {
    if (!short_of.empty()) short_of += ", ";
    short_of += "send " + std::to_string(got.send) + " of " + std::to_string(want) + " bytes";
  }
  if (short_of.empty()) return {};
  return "link: UDP socket buffers smaller than asked: " + short_of + "\n";
}

// Lets the notice be printed again by the next endpoint that is sized with too little.
void forget_buffer_notice() { buffer_notice_said = false; }

namespace {


}  // namespace

// ---------------------------------------------------------------------------------------------
// Settings

Result<void> check_transport_config(const TransportConfig& c) {
  // ngtcp2 0.12 fixes these; a different wish cannot be carried out.
  if (c.packet_reorder_threshold != 3) return fail("QUIC transport cannot change the packet reordering threshold");
  // Comparing doubles exactly works here because 9/8 is 1.125, which binary floating point holds
  // without rounding.
  if (c.time_reorder_threshold != 9.0 / 8.0) return fail("QUIC transport cannot change the time reordering threshold");
  if (c.persistent_congestion_threshold != 3) return fail("QUIC transport cannot change the persistent congestion threshold");
  if (c.min_mtu != 1200) return fail("QUIC transport cannot change the minimum MTU");
  if (c.initial_mtu < 1200) return fail("QUIC transport needs an initial MTU of at least 1200 bytes");
  // For an initial MTU of 1200 the one accepted value is 12000.
  if (c.initial_congestion_window != library_initial_window(c.initial_mtu))
    return fail("QUIC transport cannot change the initial congestion window");
  if (c.ack_frequency) return fail("QUIC transport has no ACK frequency extension");
  if (c.pad_to_mtu) return fail("QUIC transport cannot pad every packet");
  // With a window of zero, room() would return 0 for the life of the connection and write_all()
  // would wait without end.
  if (c.send_window == 0) return fail("QUIC transport needs a send window");
  return {};
}

// ---------------------------------------------------------------------------------------------
// Endpoint

struct Endpoint::Impl {
  explicit Impl(const asio::any_io_executor& ex) : socket(ex) {}
  udp::socket socket;
  // The address read back after binding, so a bind to port 0 shows the port the system picked. It
  // is also the local half of each connection's path.
  udp::endpoint local;
  bool gso = true;     // cleared when the system refuses segmentation offload
  bool mmsg = true;    // cleared when the system has no recvmmsg
  bool sized = false;  // the buffers have been sized for a connection

  SocketBuffers buffers() {
    const int fd = socket.native_handle();
    return SocketBuffers{socket_buffer(fd, SO_RCVBUF), socket_buffer(fd, SO_SNDBUF)};
  }

  // A window's worth of datagrams must fit the receive buffer, or the kernel drops what the
  // peer may rightly send in one burst; the send side gets the same room for our own bursts.
  void size_buffers(std::size_t want) {
    // The first connection on an endpoint decides the size. Later calls return here, even when
    // they ask for more.
    if (sized) return;
    sized = true;
    const int fd = socket.native_handle();
    SocketBuffers got{grow_socket_buffer(fd, SO_RCVBUF, RCVBUF_FORCE, want),
                      grow_socket_buffer(fd, SO_SNDBUF, SNDBUF_FORCE, want)};
    const std::string notice = buffer_notice(got, want);
    // The exchange sets the flag and returns its old value in one step, so two threads that arrive
    // together cannot both print.
    if (!notice.empty() && !buffer_notice_said.exchange(true)) platform::write_stderr(notice);
  }
};

Endpoint::Endpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Endpoint::~Endpoint() = default;

udp::endpoint Endpoint::local_endpoint() const { return impl_->local; }
SocketBuffers Endpoint::socket_buffers() const { return impl_->buffers(); }

Result<std::shared_ptr<Endpoint>> open_quic_endpoint(const asio::any_io_executor& ex, const udp::endpoint& local) {
  auto impl = std::make_unique<Endpoint::Impl>(ex);
  boost::system::error_code ec;
  impl->socket.open(local.protocol(), ec);
  if (!ec) impl->socket.bind(local, ec);
  // send_now() calls sendmsg() without a no-wait flag and relies on EAGAIN to learn that the
  // socket is full. On a blocking socket it would stall the executor thread instead.
  if (!ec) impl->socket.non_blocking(true, ec);
  if (ec) return fail(ec.message());
  impl->local = impl->socket.local_endpoint(ec);
  if (ec) return fail(ec.message());
  return std::make_shared<Endpoint>(std::move(impl));
}

// ---------------------------------------------------------------------------------------------
// Connection state

struct ConnState : std::enable_shared_from_this<ConnState> {
  explicit ConnState(const asio::any_io_executor& e) : ex(e), timer(e), changed(e) {}
  // The ngtcp2 connection goes first because it holds the TLS session as its native handle. The
  // session goes next, and the credentials follow as a member after this body, since the session
  // points at them. Both checks matter when setup failed half way.
  ~ConnState() {
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
  }
  // ngtcp2 and GnuTLS hold pointers to this object, to conn_ref and to the path endpoints, so the
  // state must stay at one address.
  ConnState(const ConnState&) = delete;
  ConnState& operator=(const ConnState&) = delete;

  // The phase moves forward and does not return. Open carries traffic. Closing answers the peer's
  // packets with our close packet. Draining follows the peer's close and stays silent. Stopped
  // ends both loops, which lets go of their references to this state.
  enum class Phase { Open, Closing, Draining, Stopped };

  asio::any_io_executor ex;
  std::shared_ptr<Endpoint> endpoint;
  udp::endpoint remote;
  std::shared_ptr<const TransportConfig> config;
  // Serves both as the limit we announce to the peer and as the size of the buffer offered to
  // ngtcp2 for one outgoing packet.
  std::size_t max_udp_payload = 1200;

  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  GnutlsSessionCredentials session_creds;  // freed after the session, in ~ConnState
  ngtcp2_crypto_conn_ref conn_ref{};
  ngtcp2_path path{};
  udp::endpoint path_local, path_remote;  // storage the path points into

  asio::steady_timer timer;
  // The deadline the timer is set to, or 0 when it has fired and not been set again.
  // update_timer() compares against it to avoid cancelling and restarting a wait for the same
  // point.
  ngtcp2_tstamp armed = 0;
  Signal changed;  // handshake, data, room, end: waiters look for themselves

  Phase phase = Phase::Open;
  bool handshake_done = false;
  bool stateless_reset = false;
  std::optional<ConnectionEnd> end;
  // End of the Closing or Draining phase, on the same clock as now_ts(). It has no meaning while
  // the phase is Open.
  ngtcp2_tstamp linger_until = 0;
  // Kept after the first sending so that on_datagram() can repeat it. It stays empty when ngtcp2
  // had no close packet to write.
  std::vector<std::uint8_t> close_packet;

  // The stream.
  std::int64_t stream_id = -1;
  // The unread bytes run from rx_pos to the end of rx. Reading moves rx_pos, and the space in
  // front is reclaimed later in on_recv_stream_data(), so a small read does not shift the rest.
  std::vector<std::uint8_t> rx;
  std::size_t rx_pos = 0;
  bool rx_fin = false;
  std::optional<std::string> rx_error;
  std::optional<std::string> tx_error;
  struct Chunk {
    std::uint64_t offset;
    std::shared_ptr<const std::vector<std::uint8_t>> owner;  // holds the bytes
    const std::uint8_t* data;
    std::size_t size;
  };
  std::deque<Chunk> tx;       // taken from the application, kept until acknowledged
  std::size_t tx_next = 0;    // index in tx of the chunk holding tx_sent
  // These three offsets keep the order tx_acked <= tx_sent <= tx_taken. The span from acked to
  // taken is what counts against the send window, and the span from sent to taken is what flush()
  // still has to hand over.
  std::uint64_t tx_taken = 0;  // stream offset after the last byte taken
  std::uint64_t tx_sent = 0;   // handed to ngtcp2
  std::uint64_t tx_acked = 0;  // acknowledged without a gap

  // Sending.
  // The batch buffers are left uninitialised: only the pages that packets reach are ever
  // touched, so a link of small messages does not hold all of them.
  std::unique_ptr<std::uint8_t[]> txbuf;
  std::size_t txbuf_size = 0;
  struct Batch {
    std::vector<std::uint8_t> bytes;
    std::size_t seg;
  };
  std::deque<Batch> blocked;  // batches the socket could not take yet
  // True while a wait for a writable socket is pending. flush() writes no packets during that
  // time, so new ones cannot overtake those in blocked.
  bool send_waiting = false;
  bool flush_posted = false;

  // Receiving: one batch of datagrams at a time.
  std::unique_ptr<std::uint8_t[]> rxbuf{new std::uint8_t[RECEIVE_BATCH * RECEIVE_SLOT]};
  std::array<mmsghdr, RECEIVE_BATCH> rxmsgs{};
  std::array<iovec, RECEIVE_BATCH> rxiov{};
  std::array<sockaddr_storage, RECEIVE_BATCH> rxfrom{};

  // -------------------------------------------------------------------------------------------

  udp::socket& socket() { return endpoint->impl().socket; }

  Error lost_error() const {
    return Error("connection lost", Error(end ? end->description : std::string("closed")));
  }

  void set_end(ConnectionEnd e) {
    // The first reason is kept. A later one is usually a consequence of it, such as the "closed"
    // from stop(), and would hide the cause. Waiters are woken in either case.
    if (!end) end = std::move(e);
    changed.notify();
  }

  // Runs when ngtcp2 reports that the peer has ended the connection. A stateless reset is tested
  // first because it carries no close frame, and the fields read from ccerr would say nothing
  // about it. Application closes are kept apart so that callers can read the peer's own reason
  // from the result.
  void end_from_peer() {
    const CloseError ccerr = received_close(conn);
    ConnectionEnd e;
    std::string reason;
    if (ccerr.reason) reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    if (stateless_reset) {
      e.description = "reset by peer";
    } else if (ccerr.type == CLOSE_TYPE_APPLICATION) {
      e.peer_application_close = true;
      e.peer_reason = reason;
      e.description =
          with_reason("closed by peer: application error " + std::to_string(ccerr.error_code), reason);
    } else {
      e.description = with_reason("closed by peer: " + transport_error_text(ccerr.error_code), reason);
    }
    set_end(std::move(e));
  }

  // Prefers the certificate verification result, which says why the chain was refused, over the
  // bare alert, which names just the kind of failure. Without a verification status, the alert
  // number is combined with the crypto error base so that transport_error_text() takes its alert
  // branch.
  std::string tls_failure_text() {
    unsigned status = session ? gnutls_session_get_verify_cert_status(session) : 0;
    if (status != 0) {
      gnutls_datum_t out{};
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
        std::string text(reinterpret_cast<const char*>(out.data), out.size);
        // GnuTLS allocates the printed text and leaves it to the caller to free, so it is copied
        // into the string first.
        gnutls_free(out.data);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
        return "TLS handshake failed: " + text;
      }
    }
    return "TLS handshake failed: " + transport_error_text(NGTCP2_CRYPTO_ERROR | ngtcp2_conn_get_tls_alert(conn));
  }

  // Ends the connection because of an error on this side: tells the peer, then lingers.
  void fail_locally(int liberr, std::string description) {
    CloseError ccerr;
    close_default(&ccerr);
    // For a TLS failure the peer is sent the alert that the handshake raised. Other library errors
    // are translated into a transport error code by close_liberr().
    if (liberr == NGTCP2_ERR_CRYPTO) {
      close_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn));
    } else {
      close_liberr(&ccerr, liberr);
    }
    send_close(ccerr);
    set_end(ConnectionEnd{false, {}, std::move(description)});
  }

  // Writes the close packet once and enters Closing. The phase test makes a second call harmless
  // and keeps a draining connection silent. If ngtcp2 writes nothing, the connection lingers all
  // the same, and on_datagram() finds close_packet empty and sends no answer.
  void send_close(const CloseError& ccerr) {
    if (phase != Phase::Open) return;
    std::vector<std::uint8_t> buf(max_udp_payload);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ts());
    if (n > 0) {
      buf.resize(static_cast<std::size_t>(n));
      close_packet = std::move(buf);
      // The result is ignored: if the socket is full, the next packet from the peer triggers the
      // same close again.
      send_now(close_packet.data(), close_packet.size(), close_packet.size());
    }
    linger(Phase::Closing);
  }

  // Stays reachable for three probe timeouts after the end, so that the peer's last packets
  // find an answer (a repeated close) or are absorbed, then stops.
  void linger(Phase p) {
    if (phase == Phase::Stopped) return;
    phase = p;
    // With a probe timeout of 100 ms the state lingers for 300 ms. The phase must be set before
    // update_timer() runs, because that method picks linger_until over ngtcp2's own expiry by
    // looking at the phase.
    linger_until = now_ts() + 3 * ngtcp2_conn_get_pto(conn);
    update_timer();
  }

  void stop() {
    if (phase == Phase::Stopped) return;
    // Set before the cancellations below. The loops test for Stopped as soon as their wait ends,
    // and the timer loop treats a cancelled wait in another phase as a moved deadline and waits
    // again.
    phase = Phase::Stopped;
    if (!end) set_end(ConnectionEnd{false, {}, "closed"});
    timer.cancel();
    boost::system::error_code ec;
    socket().cancel(ec);
    changed.notify();
  }

  // -------------------------------------------------------------------------------------------
  // Driver

  void start() {
    // Needs the state to be owned by a shared_ptr already. Each loop keeps a reference, so the
    // state outlives the handles and can still send its close and linger. It can be freed once
    // stop() has ended the loops.
    auto self = shared_from_this();
    async::spawn(ex, receive_loop(self), "link", "QUIC receive loop");
    async::spawn(ex, timer_loop(self), "link", "QUIC timer loop");
  }

  static asio::awaitable<void> receive_loop(std::shared_ptr<ConnState> self) {
    for (;;) {
      if (self->phase == Phase::Stopped) co_return;
      // Waits for readiness and reads separately, so the datagrams can be taken in batches by
      // recvmmsg() instead of one for each wait.
      auto [ec] = co_await self->socket().async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (self->phase == Phase::Stopped) co_return;
      if (ec) {
        // A cancelled wait or a closed descriptor means the socket is finished for this
        // connection.
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        continue;
      }
      // Take whatever is there, a batch at a time, before answering, so that one flush answers
      // all of it; a bounded number of batches, so that acknowledgements keep going out.
      for (int round = 0; round < 8 && self->phase != Phase::Stopped; ++round) {
        if (self->receive_batch() < RECEIVE_BATCH) break;
      }
      self->flush();
      // The ngtcp2 callbacks record what they learned and wake nobody. This call wakes connect(),
      // readers and writers after the datagrams have been processed, and they then look at the new
      // state.
      self->changed.notify();
    }
  }

  // Reads up to RECEIVE_BATCH datagrams without waiting and hands each to ngtcp2; the number
  // read (0 when none was there, or on an ICMP report or similar: QUIC recovers by itself).
  std::size_t receive_batch() {
    auto& ep = endpoint->impl();
    const int fd = ep.socket.native_handle();
    const std::size_t most = ep.mmsg ? RECEIVE_BATCH : 1;
    for (std::size_t i = 0; i < most; ++i) {
      rxiov[i] = iovec{rxbuf.get() + i * RECEIVE_SLOT, RECEIVE_SLOT};
      // The headers are filled in again for each batch because the kernel overwrites the address
      // length and the flags. A stale length could cut off the next sender's address.
      rxmsgs[i].msg_hdr = msghdr{};
      rxmsgs[i].msg_hdr.msg_name = &rxfrom[i];
      rxmsgs[i].msg_hdr.msg_namelen = sizeof rxfrom[i];
      rxmsgs[i].msg_hdr.msg_iov = &rxiov[i];
      rxmsgs[i].msg_hdr.msg_iovlen = 1;
      rxmsgs[i].msg_len = 0;
    }
    int got = -1;
    for (;;) {
      if (ep.mmsg) {
        got = ::recvmmsg(fd, rxmsgs.data(), static_cast<unsigned>(most), MSG_DONTWAIT, nullptr);
        if (got < 0 && errno == ENOSYS) {
          // The kernel lacks recvmmsg(). The flag belongs to the endpoint, so later batches go
          // straight to recvmsg(), and this round retries with it at once.
          ep.mmsg = false;
          continue;
        }
      } else {
        ssize_t n = ::recvmsg(fd, &rxmsgs[0].msg_hdr, MSG_DONTWAIT);
        if (n >= 0) rxmsgs[0].msg_len = static_cast<unsigned>(n);
        got = n >= 0 ? 1 : -1;
      }
      if (got < 0 && errno == EINTR) continue;
      break;
    }
    if (got <= 0) return 0;
    // A datagram can stop the connection, for example by a version mismatch, so the rest of the
    // batch is dropped from that point.
    for (int i = 0; i < got && phase != Phase::Stopped; ++i) {
      const msghdr& h = rxmsgs[static_cast<std::size_t>(i)].msg_hdr;
      if (h.msg_flags & MSG_TRUNC) continue;  // larger than any datagram the peer may send us
      udp::endpoint from;
      // Guards the copy below and the resize() after it, which throws for a length beyond the
      // endpoint's capacity.
      if (h.msg_namelen > from.capacity()) continue;
      std::memcpy(from.data(), h.msg_name, h.msg_namelen);
      from.resize(h.msg_namelen);
      on_datagram(from, rxbuf.get() + static_cast<std::size_t>(i) * RECEIVE_SLOT,
                  rxmsgs[static_cast<std::size_t>(i)].msg_len);
    }
    // Counts skipped datagrams too, because receive_loop() uses the number to judge whether the
    // socket has been emptied.
    return static_cast<std::size_t>(got);
  }

  static asio::awaitable<void> timer_loop(std::shared_ptr<ConnState> self) {
    for (;;) {
      if (self->phase == Phase::Stopped) co_return;
      auto [ec] = co_await self->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->phase == Phase::Stopped) co_return;
      if (ec) continue;  // the deadline moved
      // The deadline is used up. Clearing it makes update_timer() set the timer again even if
      // ngtcp2 names the same point; an expired timer left as it is would complete the next wait
      // immediately.
      self->armed = 0;
      self->on_expiry();
    }
  }

  void on_datagram(const udp::endpoint& from, const std::uint8_t* data, std::size_t n) {
    // The socket is not connected to the peer, so datagrams from other addresses arrive as well
    // and are ignored here.
    if (from != remote) return;
    if (phase == Phase::Closing) {
      // In this phase the peer may have missed our close, so its packets are answered with the
      // stored copy and are not passed to ngtcp2.
      if (!close_packet.empty()) send_now(close_packet.data(), close_packet.size(), close_packet.size());
      return;
    }
    if (phase != Phase::Open) return;
    ngtcp2_pkt_info pi{};
    // The callbacks further down run inside this call. When it returns, stream bytes,
    // acknowledgements and the handshake flag are already stored in this object.
    int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, n, now_ts());
    if (rv == 0) return;
    switch (rv) {
      case NGTCP2_ERR_DRAINING:
        // The close details are read while the connection still holds them, then the state lingers
        // in silence, as QUIC asks of the side that received the close.
        end_from_peer();
        linger(Phase::Draining);
        break;
      case NGTCP2_ERR_CRYPTO:
        fail_locally(rv, tls_failure_text());
        break;
      case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
        set_end(ConnectionEnd{false, {}, "version mismatch"});
        // Stops without a close packet or a linger period, since the two sides share no version in
        // which to exchange one.
        stop();
        break;
      case NGTCP2_ERR_DROP_CONN:
        set_end(ConnectionEnd{false, {}, "connection dropped"});
        // ngtcp2 uses this result for a connection that must be dropped silently, so no close is
        // sent.
        stop();
        break;
      case NGTCP2_ERR_CLOSING:
        break;
      default:
        fail_locally(rv, ngtcp2_strerror(rv));
        break;
    }
  }

  void on_expiry() {
    if (phase == Phase::Closing || phase == Phase::Draining) {
      // The timer may fire just ahead of the linger end. In that case it is set again for the
      // remaining time.
      if (now_ts() >= linger_until) stop();
      else update_timer();
      return;
    }
    if (phase != Phase::Open) return;
    int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      // An idle timeout ends the connection without a packet, because the peer is presumed gone or
      // has discarded its state as well.
      set_end(ConnectionEnd{false, {}, "timed out"});
      stop();
      return;
    }
    if (rv != 0) {
      fail_locally(rv, ngtcp2_strerror(rv));
      return;
    }
    // Handling the expiry just marks what is due, such as a probe or a lost packet to repeat.
    // flush() writes it and sets the next deadline.
    flush();
  }

  void update_timer() {
    if (phase == Phase::Stopped) return;
    // Outside Open, ngtcp2's own timers no longer matter and the linger end is the one deadline.
    ngtcp2_tstamp exp = (phase == Phase::Open) ? ngtcp2_conn_get_expiry(conn) : linger_until;
    if (exp == armed) return;
    armed = exp;
    // Setting a new expiry cancels the pending wait. timer_loop() sees an error, finds the phase
    // not Stopped, and waits again on the new deadline.
    timer.expires_at(to_time_point(exp));
  }

  void post_flush() {
    // Joins requests: several take() or consumed() calls before the executor gets to the posted
    // handler cause one flush, so small writes can share packets.
    if (flush_posted) return;
    flush_posted = true;
    asio::post(ex, [self = shared_from_this()] {
      // Cleared before the flush, so that a request made from then on posts a new one.
      self->flush_posted = false;
      self->flush();
    });
  }

  // The unsent stream bytes, as ngtcp2 wants them.
  std::size_t unsent(ngtcp2_vec* v, std::size_t max) {
    std::size_t k = 0;
    for (std::size_t i = tx_next; i < tx.size() && k < max; ++i) {
      const Chunk& c = tx[i];
      std::uint64_t from = std::max(c.offset, tx_sent);
      std::uint64_t endo = c.offset + c.size;
      if (from >= endo) continue;
      // ngtcp2_vec has a non-const base pointer. ngtcp2 does not write through it, so the const of
      // the shared bytes still holds.
      v[k].base = const_cast<std::uint8_t*>(c.data) + (from - c.offset);
      v[k].len = static_cast<std::size_t>(endo - from);
      ++k;
    }
    return k;
  }

  // Moves tx_next past chunks that are fully handed over, but leaves them in tx. ngtcp2 keeps
  // pointers to stream bytes for retransmission, so they must stay in memory until acknowledged.
  void advance_sent(std::uint64_t n) {
    tx_sent += n;
    while (tx_next < tx.size() && tx[tx_next].offset + tx[tx_next].size <= tx_sent) ++tx_next;
  }

  // Writes every packet ngtcp2 has for us now, in batches the socket may segment itself.
  void flush() {
    if (phase != Phase::Open) return;
    if (send_waiting) {  // the socket is full: ngtcp2's timers still run
      update_timer();
      return;
    }
    const std::size_t mtu = max_udp_payload;
    const bool gso = config->segmentation_offload && endpoint->impl().gso;
    std::size_t batch_max = 1;
    // The send quantum is the burst that congestion control allows at once. A quantum of 12000
    // bytes gives 12000 / 1200 = 10 packets in a batch. The upper bound of 64 matches the buffer
    // below, and the lower bound keeps a small quantum from giving zero.
    if (gso) batch_max = std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn) / mtu, 1, 64);
    if (txbuf_size < mtu * 64) {
      txbuf.reset(new std::uint8_t[mtu * 64]);
      txbuf_size = mtu * 64;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    // Worked out anew for each flush, so a stream found blocked in the loop below is tried again
    // next time.
    bool stream_ok = stream_id >= 0 && !tx_error;
    bool wrote = false;
    for (;;) {
      std::uint8_t* p = txbuf.get();
      std::size_t count = 0, seg = 0, carry = 0;
      ngtcp2_tstamp ts = now_ts();
      for (;;) {
        ngtcp2_vec vec[16];
        std::size_t nvec = stream_ok ? unsent(vec, std::size(vec)) : 0;
        ngtcp2_ssize ndatalen = -1;
        // When there are no stream bytes, the stream id is -1 and ngtcp2 writes what else it owes,
        // such as handshake data, acknowledgements or window updates. Each successful call with a
        // positive result yields one finished packet at p.
        auto nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, p, mtu, &ndatalen,
                                                NGTCP2_WRITE_STREAM_FLAG_NONE,
                                                nvec ? stream_id : -1, vec, nvec, ts);
        if (nwrite < 0) {
          if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
              nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
            // The stream cannot take data now, but the connection may still owe control packets.
            // The call is repeated without the stream, for the same place in the buffer.
            stream_ok = false;
            continue;
          }
          fail_locally(static_cast<int>(nwrite), ngtcp2_strerror(static_cast<int>(nwrite)));
          return;
        }
        if (ndatalen > 0) advance_sent(static_cast<std::uint64_t>(ndatalen));
        // Zero means ngtcp2 has nothing to send or that congestion control holds it back. Packets
        // already in this batch still go out below.
        if (nwrite == 0) break;
        const auto size = static_cast<std::size_t>(nwrite);
        // Segments of one batch have the size of the first; only the last may be shorter.
        if (count > 0 && size > seg) {
          // If an 80-byte acknowledgement came first and a 1200-byte packet follows, the kernel
          // would have to cut the second into 80-byte pieces. The batch therefore ends before it.
          // The buffer has room for this extra packet because count is still below batch_max here.
          carry = size;  // it stays at p and goes out on its own
          break;
        }
        if (count == 0) seg = size;
        p += size;
        ++count;
        // A shorter packet must be the last of its batch, since the kernel cuts at fixed steps of
        // seg bytes.
        if (size < seg || count >= batch_max) break;
      }
      if (count == 0) break;
      wrote = true;
      if (!send_now(txbuf.get(), static_cast<std::size_t>(p - txbuf.get()), seg)) {
        // The packets are copied because the next flush reuses txbuf. ngtcp2 already counts them
        // as sent, so throwing them away would look like loss. A carried packet is queued after
        // its batch to keep the order.
        blocked.push_back({std::vector<std::uint8_t>(txbuf.get(), p), seg});
        if (carry) blocked.push_back({std::vector<std::uint8_t>(p, p + carry), carry});
        wait_writable();
        break;
      }
      if (carry) {
        if (!send_now(p, carry, carry)) {
          blocked.push_back({std::vector<std::uint8_t>(p, p + carry), carry});
          wait_writable();
          break;
        }
        continue;
      }
      if (count < batch_max) break;  // ngtcp2 had no more for now
    }
    // Tells ngtcp2 when the burst left, which is the basis for pacing the next one. It comes
    // before update_timer(), so that the expiry read there takes the pacing into account.
    if (wrote) ngtcp2_conn_update_pkt_tx_time(conn, now_ts());
    update_timer();
  }

  // False when the socket would block; other failures count as loss, which QUIC repairs.
  bool send_now(const std::uint8_t* data, std::size_t len, std::size_t seg) {
    auto& ep = endpoint->impl();
    int fd = ep.socket.native_handle();
    sockaddr_storage sa{};
    std::memcpy(&sa, remote.data(), remote.size());
    msghdr msg{};
    iovec iov{const_cast<std::uint8_t*>(data), len};
    msg.msg_name = &sa;
    msg.msg_namelen = static_cast<socklen_t>(remote.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
#ifdef UDP_SEGMENT
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    // A control message is attached when the data holds more than one segment. It tells the kernel
    // to cut the data into datagrams of seg bytes, with the last one possibly shorter.
    if (len > seg && ep.gso) {
      msg.msg_control = cbuf;
      msg.msg_controllen = sizeof cbuf;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      auto s = static_cast<std::uint16_t>(seg);
      std::memcpy(CMSG_DATA(cm), &s, sizeof s);
    }
#endif
    for (;;) {
      ssize_t r = ::sendmsg(fd, &msg, 0);
      if (r >= 0) return true;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      if (msg.msg_control) {
        // Segmentation offload refused (not offered here, or not for this route): send the
        // packets one by one from now on.
        ep.gso = false;
        // With 3000 bytes and a segment of 1200 this sends 1200, 1200 and 600. Each part is no
        // longer than seg, so the inner calls attach no control message and do not come back to
        // this branch.
        for (std::size_t off = 0; off < len; off += seg) {
          if (!send_now(data + off, std::min(seg, len - off), seg)) return false;
        }
        return true;
      }
      // Reported as sent, so that the caller does not queue the packet and wait for a writable
      // socket, which would not cure such an error.
      return true;
    }
  }

  // Sends the batches the socket refused, in order, once it takes more; then carries on.
  void wait_writable() {
    send_waiting = true;
    // The handler holds a reference to the state, so a wait that completes after the handles are
    // gone still finds it.
    socket().async_wait(udp::socket::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
      // Cleared first, because flush() at the end would otherwise return without writing, and a
      // renewed wait_writable() sets it again.
      self->send_waiting = false;
      if (ec || self->phase != Phase::Open) return;
      while (!self->blocked.empty()) {
        auto& b = self->blocked.front();
        if (!self->send_now(b.bytes.data(), b.bytes.size(), b.seg)) {
          self->wait_writable();
          return;
        }
        // Removed after it was sent, so a batch that meets a full socket again stays at the front
        // and keeps its place.
        self->blocked.pop_front();
      }
      self->flush();
    });
  }

  // -------------------------------------------------------------------------------------------
  // Application side

  std::uint64_t room() {
    // How many more bytes write_all() may take now: the smaller of our own send window and the
    // peer's flow control. With a send window of 1000, 800 taken, 300 acknowledged, 600 sent and a
    // credit of 350, the window leaves 500 and flow control 600 + 350 - 800 = 150, so the result
    // is 150.
    if (phase != Phase::Open || stream_id < 0) return 0;
    std::uint64_t in_flight = tx_taken - tx_acked;
    std::uint64_t window_room = config->send_window > in_flight ? config->send_window - in_flight : 0;
    std::uint64_t credit = std::min(ngtcp2_conn_get_max_stream_data_left(conn, stream_id),
                                    ngtcp2_conn_get_max_data_left(conn));
    // The credit counts from what ngtcp2 has been given. Bytes taken but still waiting for a flush
    // will use part of it, so the limit is turned into a stream offset and compared with tx_taken.
    std::uint64_t limit = tx_sent + credit;
    std::uint64_t flow_room = limit > tx_taken ? limit - tx_taken : 0;
    return std::min(window_room, flow_room);
  }

  void take(const std::shared_ptr<const std::vector<std::uint8_t>>& owner, std::span<const std::uint8_t> bytes) {
    // The chunk starts at the current end of the stream, so tx_taken is raised after it is stored.
    // The span must point into memory that owner keeps alive.
    tx.push_back(Chunk{tx_taken, owner, bytes.data(), bytes.size()});
    tx_taken += bytes.size();
    post_flush();
  }

  void acked(std::uint64_t upto) {
    // The maximum keeps the offset from moving backwards. A chunk is freed once its last byte is
    // acknowledged: with chunks ending at 1000 and 1500, an acknowledgement up to 1200 frees the
    // first and keeps the second whole.
    tx_acked = std::max(tx_acked, upto);
    while (!tx.empty() && tx.front().offset + tx.front().size <= tx_acked) {
      tx.pop_front();
      // Removing the front moves the remaining chunks down by one, so the index must follow to
      // name the same chunk.
      if (tx_next > 0) --tx_next;
    }
  }

  // Returns flow control credit for bytes the application has read. QUIC limits the stream and the
  // connection separately, so both must grow or the peer would stall on the other one. The posted
  // flush gives ngtcp2 the chance to send the new limits.
  void consumed(std::size_t n) {
    if (n == 0 || phase != Phase::Open) return;
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, n);
    ngtcp2_conn_extend_max_offset(conn, n);
    post_flush();
  }

  // The server must have chosen one of the protocols offered (QUIC requires ALPN).
  bool alpn_agreed(const std::vector<std::string>& offered) {
    if (offered.empty()) return true;
    gnutls_datum_t d{};
    if (gnutls_alpn_get_selected_protocol(session, &d) < 0) return false;
    std::string chosen(reinterpret_cast<const char*>(d.data), d.size);
    return std::find(offered.begin(), offered.end(), chosen) != offered.end();
  }

  // Leaves end set in every case, which connect() relies on when it reads the description right
  // after the call.
  void refuse_alpn() {
    CloseError ccerr;
    close_default(&ccerr);
    close_tls_alert(&ccerr, GNUTLS_A_NO_APPLICATION_PROTOCOL);
    send_close(ccerr);
    set_end(ConnectionEnd{false, {}, "TLS handshake failed: the server chose no offered application protocol"});
  }

  void abandon() {
    // Used when a handle is dropped. It closes with code 0 and no reason, and does nothing once
    // the connection has begun to end.
    if (phase == Phase::Open && conn) close_app(0, {});
  }

  void close_app(std::uint64_t code, std::string_view reason) {
    // Does nothing after an earlier end, so closing a connection that the peer has already ended
    // keeps the peer's reason. The code and reason go to the peer, while the local end reads
    // "closed".
    if (end || phase != Phase::Open || !conn) return;
    CloseError ccerr;
    close_default(&ccerr);
    close_application(&ccerr, code, reason);
    send_close(ccerr);
    set_end(ConnectionEnd{false, {}, "closed"});
  }

  // -------------------------------------------------------------------------------------------
  // ngtcp2 callbacks

  static ConnState* of(void* user_data) { return static_cast<ConnState*>(user_data); }

  // The callbacks from here on run inside ngtcp2 calls. They store what happened and return 0,
  // since another value would fail the connection. They must not write packets, which ngtcp2
  // forbids from within a callback.
  static int on_handshake_completed(ngtcp2_conn*, void* ud) {
    of(ud)->handshake_done = true;
    return 0;
  }
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t,
                                 const std::uint8_t* data, std::size_t len, void* ud, void*) {
    auto* s = of(ud);
    if (sid != s->stream_id) return 0;
    // Drops the part already read once it makes up at least half of the buffer, so the bytes moved
    // do not exceed the bytes dropped. With 1000 bytes held and 600 read, 400 are moved; with 400
    // read nothing happens yet.
    if (s->rx_pos > 0 && s->rx_pos * 2 >= s->rx.size()) {
      s->rx.erase(s->rx.begin(), s->rx.begin() + static_cast<std::ptrdiff_t>(s->rx_pos));
      s->rx_pos = 0;
    }
    // ngtcp2 delivers stream bytes in order and without gaps, so appending is enough. The peer's
    // credit grows as try_read() takes bytes, so the unread part cannot exceed the receive window.
    s->rx.insert(s->rx.end(), data, data + len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
    return 0;
  }
  static int on_acked_stream_data_offset(ngtcp2_conn*, std::int64_t sid, std::uint64_t offset,
                                         std::uint64_t len, void* ud, void*) {
    auto* s = of(ud);
    // ngtcp2 reports acknowledged ranges in order, so the end of this range is the length of the
    // acknowledged front: offset 1000 with length 200 gives 1200.
    if (sid == s->stream_id) s->acked(offset + len);
    return 0;
  }
  static int on_stream_reset(ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t code, void* ud,
                             void*) {
    auto* s = of(ud);
    // The first error is kept. Bytes that arrived before the reset stay in rx, and try_read()
    // hands them out before it reports the error.
    if (sid == s->stream_id && !s->rx_error) s->rx_error = "stream reset by peer (code " + std::to_string(code) + ")";
    return 0;
  }
  static int on_stream_stop_sending(ngtcp2_conn*, std::int64_t sid, std::uint64_t code, void* ud, void*) {
    auto* s = of(ud);
    // Affects sending alone: flush() offers no more stream bytes and write_all() fails, while the
    // receiving direction goes on.
    if (sid == s->stream_id && !s->tx_error) s->tx_error = "stream stopped by peer (code " + std::to_string(code) + ")";
    return 0;
  }
  static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t code, void* ud,
                             void*) {
    auto* s = of(ud);
    if (sid != s->stream_id) return 0;
    // After a FIN the closing of the stream is the normal end, and the reader learns of it through
    // rx_fin. Without one, a reader would wait for bytes that cannot come, so an error is
    // recorded.
    if (!s->rx_fin && !s->rx_error) {
      s->rx_error = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                        ? "stream closed (code " + std::to_string(code) + ")"
                        : std::string("stream closed");
    }
    return 0;
  }
  static int on_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
    // Just a mark. The read that delivered the reset then reports draining, and end_from_peer()
    // uses the mark to choose its text.
    of(ud)->stateless_reset = true;
    return 0;
  }
  static int on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t*, std::size_t, void*) {
    return 0;  // nothing on the link uses datagrams
  }
  static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { fill_random(dest, len); }
  static int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                      void*) {
    fill_random(cid->data, cidlen);
    cid->datalen = cidlen;
    fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }
  // Lets the crypto helper find the connection from the TLS session. It reads conn when called, so
  // the session can be set up before the connection exists.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnState*>(ref->user_data)->conn; }

  Result<void> init_tls(const TlsClientConfig& tls, const std::string& server_name) {
    // QUIC protects its first packets with AES-128-GCM; settings without it cannot connect.
    gnutls_priority_t prio = nullptr;
    const char* err_pos = nullptr;
    // The settings are parsed into a separate priority object just to list their ciphers. A
    // missing suite is then reported in plain words before a session is created.
    int rv = gnutls_priority_init(&prio, tls.gnutls_priority(), &err_pos);
    if (rv < 0) return fail(std::string("TLS settings refused: ") + gnutls_strerror(rv));
    const unsigned int* ciphers = nullptr;
    int nc = gnutls_priority_cipher_list(prio, &ciphers);
    bool initial_suite = false;
    for (int i = 0; i < nc; ++i) initial_suite = initial_suite || ciphers[i] == GNUTLS_CIPHER_AES_128_GCM;
    gnutls_priority_deinit(prio);
    if (!initial_suite) return fail("TLS settings offer no cipher suite that QUIC can use for its initial packets");

    // QUIC does not use the TLS message that ends early data, so GnuTLS is told to leave it out.
    rv = gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
    if (rv < 0) return fail(gnutls_strerror(rv));
    if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0)
      return fail("TLS session cannot carry QUIC");
    // Priority, credentials, server name, ALPN and the verification of the server's chain
    // against the anchors and `server_name`.
    auto creds = tls.prepare_gnutls(session, server_name.c_str());
    if (!creds) return fail(creds.error());
    // GnuTLS keeps pointers to the credentials instead of copies, so they must live as long as the
    // session.
    session_creds = std::move(*creds);
    conn_ref.get_conn = &ConnState::get_conn;
    conn_ref.user_data = this;
    // The ngtcp2 crypto helper expects the session pointer to name an ngtcp2_crypto_conn_ref, not
    // the state itself.
    gnutls_session_set_ptr(session, &conn_ref);
    return {};
  }
  // Runs after init_tls(), because the finished TLS session is attached to the connection at the
  // end. Nothing is sent here; the first flush() writes the first packet.
  Result<void> init_conn() {
    const TransportConfig& c = *config;
    // Zeroed so that the callbacks not set below are null, which ngtcp2 takes as not provided.
    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = &ConnState::on_rand;
    cb.get_new_connection_id = &ConnState::on_get_new_connection_id;
    cb.handshake_completed = &ConnState::on_handshake_completed;
    cb.recv_stream_data = &ConnState::on_recv_stream_data;
    cb.acked_stream_data_offset = &ConnState::on_acked_stream_data_offset;
    cb.stream_reset = &ConnState::on_stream_reset;
    cb.stream_stop_sending = &ConnState::on_stream_stop_sending;
    cb.stream_close = &ConnState::on_stream_close;
    cb.recv_stateless_reset = &ConnState::on_recv_stateless_reset;
    cb.recv_datagram = &ConnState::on_recv_datagram;
    cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, std::uint64_t, void*) { return 0; };
    cb.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; };

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    // Must come from the same clock as the timestamps passed to later calls, since ngtcp2 measures
    // time from it.
    settings.initial_ts = now_ts();
    settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    settings.initial_rtt = to_duration(c.initial_rtt);
    settings.max_tx_udp_payload_size = c.initial_mtu;
    settings.no_pmtud = c.path_mtu_discovery ? 0 : 1;
    // The idle timeout covers the handshake too; the caller bounds the whole attempt.
    settings.handshake_timeout = UINT64_MAX;
    settings.max_window = 0;  // fixed windows, given back as the application reads
    settings.max_stream_window = 0;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // The windows are limits on what the peer may send to us. This one covers streams that our
    // side opens, which is the kind open_bidi_stream() creates.
    params.initial_max_stream_data_bidi_local = c.stream_receive_window;
    params.initial_max_stream_data_bidi_remote = c.stream_receive_window;
    params.initial_max_stream_data_uni = c.stream_receive_window;
    params.initial_max_data = c.receive_window;
    params.initial_max_streams_bidi = c.max_concurrent_bidi_streams;
    params.initial_max_streams_uni = c.max_concurrent_uni_streams;
    params.max_idle_timeout = to_duration(c.idle_timeout);
    params.max_udp_payload_size = max_udp_payload;
    // Datagrams are accepted (and dropped: nothing reads them) when a receive buffer is set.
    params.max_datagram_frame_size = c.datagram_receive_buffer > 0 ? 65'535 : 0;

    ngtcp2_cid dcid, scid;
    // A client invents the server's first connection id, and QUIC asks for at least 8
    // unpredictable bytes. The server replaces it with one of its own choice during the handshake.
    dcid.datalen = 18;
    fill_random(dcid.data, dcid.datalen);
    scid.datalen = 16;
    fill_random(scid.data, scid.datalen);

    // Copied into members because path stores raw addresses and is used again for every packet
    // read later.
    path_local = endpoint->local_endpoint();
    path_remote = remote;
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(path_local.data());
    path.local.addrlen = static_cast<ngtcp2_socklen>(path_local.size());
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(path_remote.data());
    path.remote.addrlen = static_cast<ngtcp2_socklen>(path_remote.size());

    // The last argument is what the callbacks receive as user data and of() casts back, so it must
    // be the ConnState itself.
    int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                    nullptr, this);
    if (rv != 0) return fail(ngtcp2_strerror(rv));
    ngtcp2_conn_set_tls_native_handle(conn, session);
    ngtcp2_conn_set_keep_alive_timeout(conn, to_duration(c.keep_alive_interval));
    return {};
  }
};

// ---------------------------------------------------------------------------------------------
// Handles

asio::awaitable<Result<void>> SendStream::write_all(std::span<const std::uint8_t> bytes) {
  // Copies the bytes, so the caller's buffer is no longer needed once the call has begun. Chunks
  // may be kept for retransmission well after the write has returned.
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  co_return co_await write_all(owner, std::span<const std::uint8_t>(*owner));
}

asio::awaitable<Result<void>> SendStream::write_all(std::shared_ptr<const std::vector<std::uint8_t>> owner,
                                                    std::span<const std::uint8_t> bytes) {
  // The coroutine holds its own reference, so the state stays valid across the waits even if the
  // handle is moved or destroyed.
  auto s = s_;
  while (!bytes.empty()) {
    // Tested again after each wait, because a wake-up says that something changed but not what. An
    // empty write skips the loop and succeeds even on an ended connection.
    if (s->end) co_return fail(s->lost_error());
    if (s->tx_error) co_return fail(*s->tx_error);
    std::uint64_t r = s->room();
    if (r == 0) {
      // Acknowledgements and new credit from the peer both make room, and receive_loop() notifies
      // after processing them.
      co_await s->changed.wait();
      continue;
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(r, bytes.size()));
    // Success means that the bytes were taken into the send queue, not that the peer has them. A
    // write larger than the room is split into several chunks that share one owner.
    s->take(owner, bytes.first(n));
    bytes = bytes.subspan(n);
  }
  co_return Result<void>{};
}

Result<RecvStream::Poll> RecvStream::try_read(std::span<std::uint8_t> out) {
  ConnState& s = *s_;
  // Buffered bytes come first, then a clean end, then a stream error, then the loss of the
  // connection. Data that arrived before a failure is thus delivered before the failure is
  // reported.
  std::size_t avail = s.rx.size() - s.rx_pos;
  if (avail > 0 && !out.empty()) {
    std::size_t n = std::min(avail, out.size());
    std::memcpy(out.data(), s.rx.data() + s.rx_pos, n);
    s.rx_pos += n;
    if (s.rx_pos == s.rx.size()) {
      s.rx.clear();
      s.rx_pos = 0;
      // A burst that filled the window does not keep its room for the life of the connection.
      if (s.rx.capacity() > RX_KEPT_CAPACITY) std::vector<std::uint8_t>().swap(s.rx);
    }
    // Credit is returned for the bytes handed out and no others, so a slow reader holds the peer
    // back.
    s.consumed(n);
    return Poll{Poll::Kind::Bytes, n};
  }
  if (avail == 0 && s.rx_fin) return Poll{Poll::Kind::Ended, 0};
  if (s.rx_error) return fail(*s.rx_error);
  if (s.end) return fail(s.lost_error());
  return Poll{Poll::Kind::Nothing, 0};
}

asio::awaitable<void> RecvStream::wait_readable() {
  auto s = s_;
  // Wakes on any change of the connection, including ones that bring no bytes, so the caller must
  // call try_read() again and be ready for Nothing.
  co_await s->changed.wait();
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    // The connection held so far is closed before it is replaced, as the destructor would do. The
    // self-assignment test keeps a handle from closing its own connection.
    if (s_) s_->abandon();
    s_ = std::move(o.s_);
  }
  return *this;
}

Connection::~Connection() {
  // The pointer is null after a move, so a moved-from handle closes nothing.
  if (s_) s_->abandon();
}

void Connection::close(std::uint64_t app_code, std::string_view reason) {
  if (s_) s_->close_app(app_code, reason);
}

std::optional<ConnectionEnd> Connection::end() const {
  // A handle without a connection reports an end, so callers that test for one treat it as
  // finished.
  if (!s_) return ConnectionEnd{false, {}, "closed"};
  return s_->end;
}

asio::awaitable<Result<Connection>> Connection::connect(std::shared_ptr<Endpoint> endpoint, udp::endpoint remote,
                                                        std::string server_name, const TlsClientConfig& tls,
                                                        std::shared_ptr<const TransportConfig> config) {
  // The caller must keep tls alive until this coroutine finishes: it is a reference, and its
  // protocol list is read after the handshake.
  CO_TRY_VOID(check_transport_config(*config));
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<ConnState>(ex);
  s->endpoint = std::move(endpoint);
  s->remote = remote;
  s->config = std::move(config);
  CO_TRY_VOID(s->init_tls(tls, server_name));
  CO_TRY_VOID(s->init_conn());
  // The receive window is the largest burst the peer may have under way, so the socket buffers are
  // sized from it. The bound keeps a very large window within what a socket option can hold.
  s->endpoint->impl().size_buffers(static_cast<std::size_t>(std::min<std::uint64_t>(s->config->receive_window, INT_MAX / 2)));
  Connection handle(s);  // closes the attempt if it is abandoned from here on
  // The loops start before the first packet is written, so that there is a reader for the answer
  // and a timer for repeating the packet.
  s->start();
  s->flush();
  for (;;) {
    // Tested before the handshake flag, so a connection that completed its handshake and ended
    // before this coroutine ran again counts as failed.
    if (s->end) co_return fail(Error(s->end->description));
    if (s->handshake_done) {
      if (!s->alpn_agreed(tls.alpn())) {
        s->refuse_alpn();
        co_return fail(Error(s->end->description));
      }
      co_return std::move(handle);
    }
    co_await s->changed.wait();
  }
}

asio::awaitable<Result<std::pair<SendStream, RecvStream>>> Connection::open_bidi_stream() {
  auto s = s_;
  for (;;) {
    if (s->end) co_return fail(s->lost_error());
    std::int64_t sid = -1;
    int rv = ngtcp2_conn_open_bidi_stream(s->conn, &sid, nullptr);
    if (rv == 0) {
      // The state tracks one stream. From here on the callbacks accept events for this id, and
      // both returned handles share the state.
      s->stream_id = sid;
      co_return std::pair<SendStream, RecvStream>(SendStream(s), RecvStream(s));
    }
    // A blocked result means the peer's stream limit does not allow a stream yet. The limit can be
    // raised by a later packet, so the loop waits for a change and tries again; other results are
    // final.
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return fail(ngtcp2_strerror(rv));
    co_await s->changed.wait();
  }
}

}  // namespace tarvek::link::quic
