// The QUIC test router: ngtcp2 (server side) and GnuTLS on a Boost.Asio thread of its own.
#include "tests/support/quic/router.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "tarvek-link/src/client/quic_clock.hpp"
#include "tarvek-link/src/client/quic_close.hpp"

namespace tarvek::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// Every connection ID the router hands out has this length. A short-header packet does not carry
// the length of its destination ID, so on_datagram() passes the same constant to the decoder; the
// two must stay equal.
constexpr std::size_t SCID_LEN = 16;
// Largest packet built, and the size of one packet's room in txbuf, so raising it changes flush(),
// the transport settings and the buffer together.
constexpr std::size_t MAX_UDP = 1200;
// Datagrams taken from the socket at once, and the room for one.
constexpr std::size_t RX_BATCH = 32;
// A datagram longer than a slot arrives cut short and flagged MSG_TRUNC, and receive_batch() skips
// it.
constexpr std::size_t RX_SLOT = 2048;
// Packets sent in one batch at most.
constexpr std::size_t TX_BATCH = 64;
// Socket buffers with room for the windows of a few connections at once, so that the router
// drops nothing on its side.
constexpr int SOCKET_BUFFER = 16 << 20;

using tarvek::link::quic::CloseError;
using tarvek::link::quic::now_ts;
using tarvek::link::quic::to_time_point;

void rnd(std::uint8_t* p, std::size_t n) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

// Past the system's limit where the process may (CAP_NET_ADMIN), else up to it.
void grow_buffer(int fd, int opt, int force_opt, int want) {
  if (::setsockopt(fd, SOL_SOCKET, force_opt, &want, sizeof want) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, opt, &want, sizeof want);
}

// The MQTT variable byte integer: seven bits a byte, lowest first, the top bit set while more
// follow. 200 becomes 0xC8 0x01 (200 % 128 = 72, plus 0x80, then 1). The do-while makes zero one
// byte and not none.
void put_varint(std::vector<std::uint8_t>& out, std::size_t n) {
  do {
    std::uint8_t b = n % 128;
    n /= 128;
    if (n) b |= 0x80;
    out.push_back(b);
  } while (n);
}

// Length of a whole MQTT packet at the front of `b`: 0 when incomplete.
std::size_t whole_packet(const std::vector<std::uint8_t>& b, std::size_t& header) {
  // Byte 0 holds the packet type, so the length starts at index 1. For 0x30 0xC8 0x01 the loop
  // adds 72 and 1 * 128, giving len 200 and header 3: the packet is whole once 203 bytes are
  // buffered.
  std::size_t mult = 1, len = 0, i = 1;
  for (;; ++i) {
    if (i >= b.size()) return 0;
    len += (b[i] & 0x7f) * mult;
    mult *= 128;
    if (!(b[i] & 0x80)) break;
    if (i >= 4) return 0;
  }
  // The index stands on the last length byte, so one more is where the packet's own content
  // begins; callers get it through `header` and need not decode the length again.
  header = i + 1;
  return b.size() >= header + len ? header + len : 0;
}

// The three bytes counted beside the codes are the two of the packet id and the zero that says
// there are no properties. One code thus gives 0x90 0x04, the id, 0x00 and the code.
std::vector<std::uint8_t> suback(std::uint16_t id, const std::vector<std::uint8_t>& codes) {
  std::vector<std::uint8_t> out{0x90};
  put_varint(out, 3 + codes.size());
  out.push_back(static_cast<std::uint8_t>(id >> 8));
  out.push_back(static_cast<std::uint8_t>(id & 0xff));
  out.push_back(0);
  out.insert(out.end(), codes.begin(), codes.end());
  return out;
}

// The packet id and the number of filters of a SUBSCRIBE.
std::pair<std::uint16_t, std::size_t> subscribe_shape(const std::vector<std::uint8_t>& p, std::size_t header) {
  std::size_t i = header;
  if (p.size() < i + 2) return {0, 0};
  auto id = static_cast<std::uint16_t>(p[i] << 8 | p[i + 1]);
  i += 2;
  // The property block has a variable-length size of its own, which is decoded and stepped over
  // because the filters start right behind it.
  std::size_t mult = 1, plen = 0;
  while (i < p.size()) {
    plen += (p[i] & 0x7f) * mult;
    mult *= 128;
    if (!(p[i++] & 0x80)) break;
  }
  i += plen;
  std::size_t n = 0;
  while (i + 2 <= p.size()) {
    std::size_t l = static_cast<std::size_t>(p[i] << 8 | p[i + 1]);
    // A filter is a two-byte length, the text and one options byte: "a/b" takes 2 + 3 + 1 = 6
    // bytes. One that runs past the end of the packet is not counted.
    i += 2 + l + 1;
    if (i > p.size()) break;
    ++n;
  }
  return {id, n};
}

}  // namespace

// The remaining length is always 3: the session flag, the reason code and an empty property block.
std::vector<std::uint8_t> connack_bytes(std::uint8_t reason_code, bool session_present) {
  return {0x20, 0x03, static_cast<std::uint8_t>(session_present ? 1 : 0), reason_code, 0x00};
}

// Type byte 0x30 means QoS 0, so the packet has no packet id and expects no acknowledgement. The
// topic length goes into two bytes, so a topic must not exceed 65535 bytes.
std::vector<std::uint8_t> publish_bytes(const std::string& topic, const std::string& payload) {
  std::vector<std::uint8_t> body;
  body.push_back(static_cast<std::uint8_t>(topic.size() >> 8));
  body.push_back(static_cast<std::uint8_t>(topic.size() & 0xff));
  body.insert(body.end(), topic.begin(), topic.end());
  body.push_back(0);  // no properties
  body.insert(body.end(), payload.begin(), payload.end());
  std::vector<std::uint8_t> out{0x30};
  put_varint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void sleep_a_little() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

struct SConn;

// State shared by the router's own thread and the test's threads. Once the thread runs,
// connections, maps and socket belong to it, and the public methods get at them through run().
// Exceptions are the atomics, what bytes_mutex guards, and `local`, which is set before the thread
// starts.
struct QuicRouter::Impl {
  RouterOptions options;
  RouterScript script;
  asio::io_context io;
  // Keeps io.run() from returning while no handler is pending; the destructor resets it so that
  // the thread can end.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  udp::socket socket{io};
  udp::endpoint local;
  std::vector<std::uint8_t> rxbuf = std::vector<std::uint8_t>(RX_BATCH * RX_SLOT);
  std::array<mmsghdr, RX_BATCH> rxmsgs{};
  std::array<iovec, RX_BATCH> rxiov{};
  std::array<sockaddr_storage, RX_BATCH> rxfrom{};
  std::vector<std::shared_ptr<SConn>> to_flush;  // connections that received in this batch
  // One buffer serves all connections: flush() runs on the router's thread alone and has handed
  // every packet to the system before it returns.
  std::vector<std::uint8_t> txbuf = std::vector<std::uint8_t>(TX_BATCH * MAX_UDP);
  bool gso = true;  // cleared when the system refuses segmentation offload
  gnutls_certificate_credentials_t cred = nullptr;
  // Several keys lead to one connection: the ID the client made up for its first packet, the
  // router's own first ID, and those issued later through get_new_connection_id.
  std::map<std::string, std::shared_ptr<SConn>> by_cid;
  std::vector<std::shared_ptr<SConn>> conns;
  bool vanished = false;
  std::atomic<int> completed{0}, failed{0}, live{0};
  std::atomic<std::uint64_t> lost{0};
  // Guards last_bytes and peer_close, which the router's thread writes while a test may be reading
  // them.
  mutable std::mutex bytes_mutex;
  std::vector<std::uint8_t> last_bytes;
  std::optional<QuicRouter::PeerClose> peer_close;
  std::thread thread;

  void receive();
  std::size_t receive_batch();
  void on_datagram(const udp::endpoint& from, const std::uint8_t* d, std::size_t n);
  void drop(const std::shared_ptr<SConn>& c);

  // Runs `f` on the router's thread and waits for its result; an exception thrown by `f` comes out
  // here. The task is captured by reference, which works because this frame waits for it. Calling
  // it from the router's thread itself would wait for ever.
  template <class F>
  auto run(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    asio::post(io, [&task] { task(); });
    return fut.get();
  }
};

// One client connection: QUIC and TLS state, the one stream that carries MQTT, and the optional
// TCP link to a broker. Pending handlers hold a shared_ptr to it, so it outlives drop() until the
// last of them has run; hence their checks of `dead`.
struct SConn : std::enable_shared_from_this<SConn> {
  SConn(QuicRouter::Impl& r, RouterScript s) : router(r), timer(r.io), script(std::move(s)) {}
  ~SConn() {
    // The connection goes first because it was given the session as its TLS handle.
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
  }

  QuicRouter::Impl& router;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  // GnuTLS keeps a pointer to this member, and `path` points into `peer` and `local`, so the
  // object must stay at one address; make_shared sees to that.
  ngtcp2_crypto_conn_ref ref{};
  udp::endpoint peer, local;
  ngtcp2_path path{};
  std::vector<std::string> cids;
  asio::steady_timer timer;
  // A copy taken when the connection is accepted: a later set_script() does not change connections
  // that already exist.
  RouterScript script;
  // `closing` means that ngtcp2 is no longer fed or asked to write and only the stored close
  // packet may be repeated. `dead` means that drop() has taken the connection out of the router's
  // tables.
  bool closing = false, dead = false, handshake = false;
  std::vector<std::uint8_t> close_packet;

  std::int64_t sid = -1;
  std::vector<std::uint8_t> from_client;
  // Bytes taken since the last credit. The receive callback only adds them up; on_packet()
  // announces them to the client once ngtcp2_conn_read_pkt() has returned.
  std::size_t consumed = 0;
  bool connect_seen = false, relay = false, stalled = false;

  // Bytes for the client at their absolute offset in the stream. ngtcp2 keeps pointers into them
  // for retransmission, so a chunk must stay unchanged and in place until it is acknowledged; a
  // deque does not move its elements when others are added or removed at the ends.
  struct Chunk {
    std::uint64_t offset;
    std::vector<std::uint8_t> data;
  };
  std::deque<Chunk> tx;
  std::size_t tx_next = 0;  // index in tx of the first chunk not wholly sent
  // Stream totals: tx_taken counts the bytes queued and tx_sent those ngtcp2 has put into packets,
  // so the difference is still to be written.
  std::uint64_t tx_taken = 0, tx_sent = 0;
  bool fin_pending = false, fin_sent = false;

  std::unique_ptr<tcp::socket> broker;
  bool broker_ready = false, broker_writing = false;
  std::deque<std::vector<std::uint8_t>> broker_queue;
  std::array<std::uint8_t, 16384> broker_rx{};

  static SConn* of(void* ud) { return static_cast<SConn*>(ud); }

  // ------------------------------------------------------------------ setup

  bool init(const ngtcp2_pkt_hd& hd) {
    ngtcp2_callbacks cb{};
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](std::uint8_t* d, std::size_t n, const ngtcp2_rand_ctx*) { rnd(d, n); };
    // An ID must be in by_cid as soon as ngtcp2 issues it, or packets that the client sends under
    // it would find no connection. The copy in `cids` lets drop() remove it.
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len,
                                  void* ud) {
      rnd(cid->data, len);
      cid->datalen = len;
      rnd(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      auto* c = of(ud);
      std::string key(reinterpret_cast<char*>(cid->data), len);
      c->cids.push_back(key);
      c->router.by_cid[key] = c->shared_from_this();
      return 0;
    };
    cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
      auto* c = of(ud);
      c->router.by_cid.erase(std::string(reinterpret_cast<const char*>(cid->data), cid->datalen));
      return 0;
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* ud) {
      auto* c = of(ud);
      c->handshake = true;
      ++c->router.completed;
      return 0;
    };
    // The first bidirectional stream that the client opens becomes the MQTT stream; later ones do
    // not replace it.
    cb.stream_open = [](ngtcp2_conn*, std::int64_t id, void* ud) {
      auto* c = of(ud);
      if (c->sid < 0 && ngtcp2_is_bidi_stream(id)) c->sid = id;
      return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* d,
                             std::size_t n, void* ud, void*) {
      auto* c = of(ud);
      if (id != c->sid) {
        c->consumed += n;
        return 0;
      }
      c->from_client.insert(c->from_client.end(), d, d + n);
      {
        // Locked only for the copy that tests read; from_client stays on this thread and needs no
        // lock.
        std::lock_guard lock(c->router.bytes_mutex);
        c->router.last_bytes.insert(c->router.last_bytes.end(), d, d + n);
      }
      c->process();
      // The bytes are ours once buffered: credit them at once, not when their packet is whole, or
      // a packet larger than the credit still unannounced would stall the stream for good. A
      // stalled router takes nothing more, so its window runs out.
      if (!c->stalled) c->consumed += n;
      if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) c->client_finished();
      return 0;
    };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t off, std::uint64_t len, void* ud,
                                     void*) {
      auto* c = of(ud);
      if (id != c->sid) return 0;
      // Frees each chunk that ends at or before the acknowledged offset. With chunks at 0 (5
      // bytes) and 5 (10 bytes), an acknowledgement up to 5 frees the first, while the second ends
      // at 15 and stays. tx_next is an index, so it moves down with each removal.
      while (!c->tx.empty() && c->tx.front().offset + c->tx.front().data.size() <= off + len) {
        c->tx.pop_front();
        if (c->tx_next > 0) --c->tx_next;
      }
      return 0;
    };

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    settings.max_tx_udp_payload_size = MAX_UDP;
    // Without path MTU discovery no larger probe packets are made, and packets keep to MAX_UDP.
    settings.no_pmtud = 1;
    // The library's loss count reaches us only through its event log: each packet that its
    // loss detection gives up on is one "packet_lost" event.
    if (router.options.count_lost_packets) {
      settings.qlog.odcid = hd.dcid;
      // `ud` is the pointer given to ngtcp2_conn_server_new(), the same one the callbacks receive.
      settings.qlog.write = [](void* ud, std::uint32_t, const void* data, std::size_t len) {
        static constexpr char lost[] = "recovery:packet_lost";
        if (::memmem(data, len, lost, sizeof lost - 1)) ++of(ud)->router.lost;
      };
    }

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // The client compares this with the ID it chose for its first packet and gives up the
    // handshake when they differ.
    params.original_dcid = hd.dcid;
#if NGTCP2_VERSION_NUM >= 0x010000
    params.original_dcid_present = 1;  // 1.x sends it only when told
#endif
    params.initial_max_streams_bidi = 4;
    params.initial_max_streams_uni = 0;
    // The stream windows and the connection window start at the same value, so a script with a
    // small window limits how much a client may send before the router credits more.
    params.initial_max_stream_data_bidi_local = script.stream_window;
    params.initial_max_stream_data_bidi_remote = script.stream_window;
    params.initial_max_stream_data_uni = script.stream_window;
    params.initial_max_data = script.stream_window;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(router.options.idle_timeout.count()) * NGTCP2_MILLISECONDS;

    ngtcp2_cid scid;
    scid.datalen = SCID_LEN;
    rnd(scid.data, scid.datalen);

    local = router.local;
    // The path refers to the address members and does not copy them, so both must be filled in
    // before this and must keep their place.
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local.data());
    path.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(peer.data());
    path.remote.addrlen = static_cast<ngtcp2_socklen>(peer.size());

    // The client's source ID becomes the destination of the router's packets, and `scid` is the ID
    // under which the client is to answer. The last argument is what of() turns back into this
    // object.
    if (ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, this) != 0)
      return false;

    if (gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) < 0) return false;
    if (ngtcp2_crypto_gnutls_configure_server_session(session) != 0) return false;
    // QUIC works with TLS 1.3 only and does not allow its middlebox compatibility mode, so both
    // are fixed here.
    if (gnutls_priority_set_direct(session, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr) < 0)
      return false;
    if (gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, router.cred) < 0) return false;
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(router.options.alpn.data()),
                        static_cast<unsigned>(router.options.alpn.size())};
    // With the mandatory flag a client that offers no matching protocol fails the handshake.
    gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    // The client must present a certificate, and the next call has it checked against the trust
    // file loaded in the constructor. The null name means that no host name is compared.
    gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
    gnutls_session_set_verify_cert(session, nullptr, 0);
    ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<SConn*>(r->user_data)->conn; };
    ref.user_data = this;
    gnutls_session_set_ptr(session, &ref);
    ngtcp2_conn_set_tls_native_handle(conn, session);

    // Only noted here; on_datagram() enters it in by_cid after init() has succeeded, so a failed
    // setup leaves no entry behind.
    std::string k(reinterpret_cast<const char*>(scid.data), scid.datalen);
    cids.push_back(k);
    return true;
  }

  // ------------------------------------------------------------------ MQTT side

  void to_client(const std::vector<std::uint8_t>& bytes) {
    // This only queues. Nothing leaves until flush() runs, which callers outside the receive path
    // must do themselves; for received packets the batch loop does it.
    if (bytes.empty()) return;
    tx.push_back(Chunk{tx_taken, bytes});
    tx_taken += bytes.size();
  }

  void process() {
    // One piece of stream data may hold several MQTT packets or part of one, so this takes packets
    // until the rest is incomplete. That rest waits in from_client for more data.
    for (;;) {
      if (stalled || from_client.empty()) return;
      std::size_t header = 0;
      std::size_t total = whole_packet(from_client, header);
      if (total == 0) return;
      std::vector<std::uint8_t> p(from_client.begin(), from_client.begin() + static_cast<std::ptrdiff_t>(total));
      from_client.erase(from_client.begin(), from_client.begin() + static_cast<std::ptrdiff_t>(total));
      handle(p, header);
    }
  }

  void handle(const std::vector<std::uint8_t>& p, std::size_t header) {
    const int type = p[0] >> 4;
    // The first packet on the stream is taken as the CONNECT whatever its type. A scripted reply
    // comes before the broker, and the broker before the built-in success; with a scripted reply
    // `relay` stays false, so later packets do not go to the broker either.
    if (!connect_seen) {
      connect_seen = true;
      if (script.connect_reply) {
        to_client(*script.connect_reply);
      } else if (router.options.broker_port > 0) {
        relay = true;
        to_broker(p);
      } else {
        to_client(connack_bytes(0));
      }
      // Set after the reply has been queued, so the client still gets its answer and only what it
      // sends afterwards is left unread.
      if (script.stall_after_connect) stalled = true;
      return;
    }
    // Type 8 is SUBSCRIBE. A script that swallows or answers it applies even when relaying, and
    // the broker then does not see the subscription.
    if (type == 8 && (script.swallow_subscribe || script.suback_codes || !relay)) {
      if (script.swallow_subscribe) return;
      auto [id, n] = subscribe_shape(p, header);
      // Without scripted codes each filter is answered with 0x00, granted at QoS 0: two filters
      // give two zero bytes.
      to_client(suback(id, script.suback_codes ? *script.suback_codes : std::vector<std::uint8_t>(n, 0x00)));
      return;
    }
    if (relay) {
      to_broker(p);
      return;
    }
    // Type 12 is PINGREQ and 0xD0 0x00 is the PINGRESP. Without a broker, packets of other types
    // get no answer.
    if (type == 12 && script.answer_pings) to_client({0xD0, 0x00});
  }

  void client_finished() {
    if (broker) {
      boost::system::error_code ec;
      broker->shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  void to_broker(std::vector<std::uint8_t> bytes) {
    // The first packet opens the connection to the broker. Until that is up packets gather in the
    // queue, and the connect handler starts both directions.
    broker_queue.push_back(std::move(bytes));
    if (!broker) {
      broker = std::make_unique<tcp::socket>(router.io);
      tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(router.options.broker_port));
      broker->async_connect(ep, [self = shared_from_this()](boost::system::error_code ec) {
        if (self->dead) return;
        if (ec) {
          // When the broker cannot be reached the client sees its stream end, not the whole
          // connection close.
          self->fin_pending = true;
          self->flush();
          return;
        }
        self->broker_ready = true;
        self->read_broker();
        self->write_broker();
      });
      return;
    }
    write_broker();
  }

  void write_broker() {
    // Only one write may be under way, or the bytes of two packets could mix. The packet being
    // written stays at the front of the queue until it is done, since the operation refers to its
    // bytes; adding at the back does not move it.
    if (!broker_ready || broker_writing || broker_queue.empty() || dead) return;
    broker_writing = true;
    asio::async_write(*broker, asio::buffer(broker_queue.front()),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        self->broker_writing = false;
                        if (self->dead || ec) return;
                        self->broker_queue.pop_front();
                        self->write_broker();
                      });
  }

  void read_broker() {
    broker->async_read_some(asio::buffer(broker_rx), [self = shared_from_this()](boost::system::error_code ec,
                                                                               std::size_t n) {
      if (self->dead) return;
      if (ec) {
        self->fin_pending = true;  // the broker hung up: finish the stream
        self->flush();
        return;
      }
      // The bytes are copied out before the next read starts, because that read fills the same
      // buffer.
      self->to_client(std::vector<std::uint8_t>(self->broker_rx.begin(), self->broker_rx.begin() + n));
      self->flush();
      self->read_broker();
    });
  }

  // ------------------------------------------------------------------ QUIC side

  void send(const std::uint8_t* d, std::size_t n) {
    // After vanish() nothing goes out. A send error is ignored like a datagram lost on the way,
    // which QUIC's recovery deals with.
    if (router.vanished) return;
    boost::system::error_code ec;
    router.socket.send_to(asio::buffer(d, n), peer, 0, ec);
  }

  // Reads one datagram; true when the connection has something to send for it (flushed once
  // per batch of datagrams).
  bool on_packet(const std::uint8_t* d, std::size_t n) {
    if (dead) return false;
    // While closing, a packet that still arrives is answered with the same close packet, in case
    // the first was lost. The packet is empty when the client closed first, and then the router
    // stays silent.
    if (closing) {
      if (!close_packet.empty()) send(close_packet.data(), close_packet.size());
      return false;
    }
    ngtcp2_pkt_info pi{};
    // The callbacks run inside this call, so `consumed`, `tx` and `sid` are up to date when it
    // returns.
    int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, d, n, now_ts());
    if (consumed > 0 && sid >= 0) {
      // Credit must be given both for the stream and for the connection: either limit alone would
      // stop the client.
      ngtcp2_conn_extend_max_stream_offset(conn, sid, consumed);
      ngtcp2_conn_extend_max_offset(conn, consumed);
      consumed = 0;
    }
    if (rv == 0) return true;
    // The client has sent its close. The router records it for last_peer_close() and must not send
    // anything more on this connection.
    if (rv == NGTCP2_ERR_DRAINING) {
      const CloseError cc = link::quic::received_close(conn);
      {
        std::lock_guard lock(router.bytes_mutex);
        router.peer_close = QuicRouter::PeerClose{
            cc.type == link::quic::CLOSE_TYPE_APPLICATION, cc.error_code,
            std::string(reinterpret_cast<const char*>(cc.reason), cc.reasonlen)};
      }
      linger();
      return false;
    }
    CloseError ccerr;
    link::quic::close_default(&ccerr);
    if (rv == NGTCP2_ERR_CRYPTO) {
      // Only a TLS error before completion is a failed handshake; a later one closes the
      // connection without being counted.
      if (!handshake) ++router.failed;
      link::quic::close_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn));
    } else {
      link::quic::close_liberr(&ccerr, rv);
    }
    close_with(ccerr);
    return false;
  }

  void close_with(const CloseError& ccerr) {
    if (closing || dead) return;
    std::vector<std::uint8_t> buf(MAX_UDP);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    // The close packet must be written before linger() sets `closing`, and it is kept for
    // repetition.
    auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ts());
    if (n > 0) {
      buf.resize(static_cast<std::size_t>(n));
      close_packet = std::move(buf);
      send(close_packet.data(), close_packet.size());
    }
    linger();
  }

  void linger() {
    // Keeps the connection known for 500 ms so that late packets still find it. Setting a new
    // expiry also cancels the wait made by schedule(), whose handler then gets an error and
    // returns.
    closing = true;
    if (broker) {
      boost::system::error_code ec;
      broker->close(ec);
    }
    timer.expires_after(std::chrono::milliseconds(500));
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->router.drop(self);
    });
  }

  void schedule() {
    if (closing || dead) return;
    // Setting the expiry cancels the earlier wait, so at most one is active. ngtcp2's deadline
    // moves with what is sent and received, which is why flush() ends by calling this.
    timer.expires_at(to_time_point(ngtcp2_conn_get_expiry(conn)));
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->closing || self->dead) return;
      int rv = ngtcp2_conn_handle_expiry(self->conn, now_ts());
      // An idle timeout ends the connection without a close packet, so it is dropped at once and
      // does not linger.
      if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        self->router.drop(self);
        return;
      }
      if (rv != 0) {
        CloseError ccerr;
        link::quic::close_default(&ccerr);
        link::quic::close_liberr(&ccerr, rv);
        self->close_with(ccerr);
        return;
      }
      self->flush();
    });
  }

  // Writes what ngtcp2 has to send, in batches of equal-sized packets that the system segments
  // itself where it can, as a server on a fast path does.
  void flush() {
    if (closing || dead) return;
    std::vector<std::uint8_t>& buf = router.txbuf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    bool stream_ok = sid >= 0;
    // The send quantum is what congestion control lets out in one burst. 12000 bytes allow 10
    // packets; less than 1200 would give 0 and is raised to 1.
    const std::size_t batch_max =
        std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn) / MAX_UDP, 1, TX_BATCH);
    // `used` is the number of bytes waiting in the buffer, `count` the packets among them, and
    // `seg` the size of the first, which the others must match.
    std::size_t used = 0, count = 0, seg = 0;
    for (;;) {
      ngtcp2_vec vec[16];
      std::size_t nvec = 0;
      if (stream_ok) {
        while (tx_next < tx.size() && tx[tx_next].offset + tx[tx_next].data.size() <= tx_sent) ++tx_next;
        for (std::size_t i = tx_next; i < tx.size() && nvec < std::size(vec); ++i) {
          const auto& c = tx[i];
          // Only the unsent part of a chunk is offered. For a chunk at offset 100 with 50 bytes
          // and tx_sent at 120, `from` is 120 and `end` 150, so 30 bytes starting at its byte 20
          // go into the vector.
          std::uint64_t from = std::max(c.offset, tx_sent), end = c.offset + c.data.size();
          if (from >= end) continue;
          vec[nvec].base = const_cast<std::uint8_t*>(c.data.data()) + (from - c.offset);
          vec[nvec].len = static_cast<std::size_t>(end - from);
          ++nvec;
        }
      }
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      const bool fin_now = stream_ok && fin_pending && !fin_sent;
      if (fin_now) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      // Stream -1 asks for a packet without stream data, so acknowledgements and handshake data
      // still go out when there is nothing to send on the stream.
      std::int64_t s = (nvec || fin_now) ? sid : -1;
      ngtcp2_ssize ndatalen = -1;
      auto nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data() + used, MAX_UDP, &ndatalen, flags, s,
                                              vec, nvec, now_ts());
      if (nwrite < 0) {
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
            nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
          // The stream can take nothing now, but the connection may still have other frames. The
          // loop tries again for the same place in the buffer without the stream.
          stream_ok = false;
          continue;
        }
        // Packets already built go out before the close packet, in the order in which ngtcp2
        // numbered them.
        send_batch(buf.data(), used, seg);
        CloseError ccerr;
        link::quic::close_default(&ccerr);
        link::quic::close_liberr(&ccerr, static_cast<int>(nwrite));
        close_with(ccerr);
        return;
      }
      if (ndatalen >= 0) {
        // ngtcp2 may take less than was offered, so the count advances by what it reports; -1
        // means that the packet holds no stream data.
        tx_sent += static_cast<std::uint64_t>(ndatalen);
        if (fin_now && tx_sent == tx_taken) fin_sent = true;
      }
      // Zero means that nothing is left to send or that congestion control allows no more for now;
      // the timer or the next received packet brings the connection back here.
      if (nwrite == 0) break;
      const auto size = static_cast<std::size_t>(nwrite);
      // Segments of one batch have the size of the first; only the last may be shorter.
      if (count > 0 && size > seg) {
        // After a 900-byte packet, one of 1200 cannot join the batch. The 900 bytes are sent, and
        // the new packet moves to the front of the buffer and starts the next batch.
        send_batch(buf.data(), used, seg);
        std::memmove(buf.data(), buf.data() + used, size);
        used = count = 0;
      }
      if (count == 0) seg = size;
      used += size;
      ++count;
      // A shorter packet must be the last of its batch: sizes 1200, 1200 and 300 go out as one
      // send of 2700 bytes with a segment size of 1200.
      if (size < seg || count >= batch_max) {
        send_batch(buf.data(), used, seg);
        used = count = 0;
      }
    }
    send_batch(buf.data(), used, seg);
    // Tells ngtcp2 when the burst went out, for pacing. It comes before schedule() because it can
    // move the deadline read there.
    ngtcp2_conn_update_pkt_tx_time(conn, now_ts());
    schedule();
  }

  void send_batch(const std::uint8_t* d, std::size_t len, std::size_t seg) {
    // The check for an empty batch also covers a flush that built no packet, where `seg` is still
    // 0 and the loop below could not advance.
    if (len == 0 || router.vanished) return;
    if (len <= seg || !router.gso) {
      for (std::size_t off = 0; off < len; off += seg) send(d + off, std::min(seg, len - off));
      return;
    }
    msghdr msg{};
    iovec iov{const_cast<std::uint8_t*>(d), len};
    msg.msg_name = peer.data();
    msg.msg_namelen = static_cast<socklen_t>(peer.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msg.msg_control = cbuf;
    msg.msg_controllen = sizeof cbuf;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    // The control message gives the segment size as a 16-bit number; the kernel cuts the buffer
    // into datagrams of that size, the last one taking the rest.
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto s = static_cast<std::uint16_t>(seg);
    std::memcpy(CMSG_DATA(cm), &s, sizeof s);
    ssize_t r;
    do {
      r = ::sendmsg(router.socket.native_handle(), &msg, 0);  // the socket blocks: nothing is dropped here
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      // Any failure switches segmentation off for the whole router. The repeated call then takes
      // the path above that sends one packet at a time, so it does not recurse again.
      router.gso = false;  // not offered here: one by one from now on
      send_batch(d, len, seg);
    }
  }

  void close_app(std::uint64_t code, const std::string& reason) {
    CloseError ccerr;
    link::quic::close_default(&ccerr);
    link::quic::close_application(&ccerr, code, reason);
    close_with(ccerr);
  }
};

void QuicRouter::Impl::drop(const std::shared_ptr<SConn>& c) {
  // Drop may be reached from the idle timer, the linger timer and the destructor; the flag makes a
  // second call do nothing.
  if (c->dead) return;
  c->dead = true;
  c->timer.cancel();
  if (c->broker) {
    boost::system::error_code ec;
    c->broker->close(ec);
  }
  for (const auto& k : c->cids) by_cid.erase(k);
  // The sweep removes whatever entry still points to this connection, since one left over would
  // keep the object alive. `c` must be the caller's own pointer and not an element of `conns`,
  // because the erase below shifts those elements.
  for (auto it = by_cid.begin(); it != by_cid.end();) it = (it->second == c) ? by_cid.erase(it) : std::next(it);
  conns.erase(std::remove(conns.begin(), conns.end(), c), conns.end());
  live = static_cast<int>(conns.size());
}

void QuicRouter::Impl::receive() {
  // Asio only reports that the socket is readable; the reading is done by recvmmsg() in
  // receive_batch(). Closing the socket aborts the wait, which ends the chain.
  socket.async_wait(udp::socket::wait_read, [this](boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
    // Everything that is there, a batch at a time, then one flush per connection.
    for (int round = 0; round < 8; ++round) {
      // A batch that is not full means that the socket is drained. The limit of 8 rounds, 256
      // datagrams, makes sure that connections get to send even under a steady inflow.
      if (receive_batch() < RX_BATCH) break;
    }
    for (auto& c : to_flush) c->flush();
    to_flush.clear();
    receive();
  });
}

std::size_t QuicRouter::Impl::receive_batch() {
  for (std::size_t i = 0; i < RX_BATCH; ++i) {
    rxiov[i] = iovec{rxbuf.data() + i * RX_SLOT, RX_SLOT};
    // Set up anew for every call, because the system overwrites the address length and the flags.
    rxmsgs[i].msg_hdr = msghdr{};
    rxmsgs[i].msg_hdr.msg_name = &rxfrom[i];
    rxmsgs[i].msg_hdr.msg_namelen = sizeof rxfrom[i];
    rxmsgs[i].msg_hdr.msg_iov = &rxiov[i];
    rxmsgs[i].msg_hdr.msg_iovlen = 1;
  }
  int got;
  do {
    got = ::recvmmsg(socket.native_handle(), rxmsgs.data(), RX_BATCH, MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  // After vanish() datagrams are still taken from the socket but thrown away. The count is
  // returned all the same, so that receive() goes on draining.
  if (got <= 0 || vanished) return got < 0 ? 0 : static_cast<std::size_t>(got);
  for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
    const msghdr& h = rxmsgs[i].msg_hdr;
    udp::endpoint from;
    if ((h.msg_flags & MSG_TRUNC) || h.msg_namelen > from.capacity()) continue;
    std::memcpy(from.data(), h.msg_name, h.msg_namelen);
    from.resize(h.msg_namelen);
    on_datagram(from, rxbuf.data() + i * RX_SLOT, rxmsgs[i].msg_len);
  }
  return static_cast<std::size_t>(got);
}

void QuicRouter::Impl::on_datagram(const udp::endpoint& from, const std::uint8_t* d, std::size_t n) {
  ngtcp2_version_cid vc;
  // Packets that cannot be parsed, and those of a version that would need negotiation, are dropped
  // without an answer.
  if (ngtcp2_pkt_decode_version_cid(&vc, d, n, SCID_LEN) != 0) return;
  std::string key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  auto it = by_cid.find(key);
  if (it != by_cid.end()) {
    auto c = it->second;
    // A known ID from another address is ignored, so a client cannot move to a new address or
    // port. A connection enters to_flush once, however many datagrams it got in the batch.
    if (c->peer == from && c->on_packet(d, n) &&
        std::find(to_flush.begin(), to_flush.end(), c) == to_flush.end())
      to_flush.push_back(c);
    return;
  }
  ngtcp2_pkt_hd hd;
  // Only a packet that can open a connection passes; stray ones for connections already dropped
  // end here.
  if (ngtcp2_accept(&hd, d, n) != 0) return;
  auto c = std::make_shared<SConn>(*this, script);
  c->peer = from;
  if (!c->init(hd)) return;
  // The client goes on using the ID it made up until it has learnt the router's, so its first
  // packets need this entry too. It joins `cids` so that drop() removes it.
  by_cid[key] = c;
  for (const auto& k : c->cids) by_cid[k] = c;
  c->cids.push_back(key);
  conns.push_back(c);
  live = static_cast<int>(conns.size());
  {
    // The record starts afresh with each new connection. An older one that is still live adds to
    // the same buffer.
    std::lock_guard lock(bytes_mutex);
    last_bytes.clear();
  }
  if (c->on_packet(d, n)) to_flush.push_back(c);
}

// Sets up everything on the calling thread and starts the router's thread last, so none of this
// needs a lock. A certificate or CA file that cannot be loaded is reported by an exception with
// GnuTLS's text.
QuicRouter::QuicRouter(RouterOptions options, RouterScript script) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->script = std::move(script);
  auto& o = impl_->options;
  if (gnutls_certificate_allocate_credentials(&impl_->cred) < 0) throw std::runtime_error("gnutls credentials");
  int rv = gnutls_certificate_set_x509_key_file(impl_->cred, o.cert_chain_pem.c_str(), o.key_pem.c_str(),
                                                GNUTLS_X509_FMT_PEM);
  if (rv < 0) throw std::runtime_error(std::string("router certificate: ") + gnutls_strerror(rv));
  rv = gnutls_certificate_set_x509_trust_file(impl_->cred, o.client_ca_pem.c_str(), GNUTLS_X509_FMT_PEM);
  if (rv < 0) throw std::runtime_error(std::string("router client CA: ") + gnutls_strerror(rv));

  impl_->socket.open(udp::v4());
  grow_buffer(impl_->socket.native_handle(), SO_RCVBUF, SO_RCVBUFFORCE, SOCKET_BUFFER);
  grow_buffer(impl_->socket.native_handle(), SO_SNDBUF, SO_SNDBUFFORCE, SOCKET_BUFFER);
  // Port 0 lets the system pick a free port; reading the endpoint back is how port() knows it.
  impl_->socket.bind(udp::endpoint(asio::ip::make_address_v4(o.address), 0));
  impl_->local = impl_->socket.local_endpoint();
  impl_->receive();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

QuicRouter::~QuicRouter() {
  asio::post(impl_->io, [this] {
    // Works on a copy because drop() takes each connection out of `conns`.
    for (auto& c : std::vector<std::shared_ptr<SConn>>(impl_->conns)) impl_->drop(c);
    boost::system::error_code ec;
    impl_->socket.close(ec);
    // With the guard gone, io.run() returns once the cancelled handlers have run, and the join
    // below can finish.
    impl_->work.reset();
  });
  impl_->thread.join();
  // The remaining connections go before the credentials, which their TLS sessions refer to.
  impl_->by_cid.clear();
  impl_->conns.clear();
  gnutls_certificate_free_credentials(impl_->cred);
}

int QuicRouter::port() const { return impl_->local.port(); }

void QuicRouter::set_script(RouterScript script) {
  impl_->run([&] { impl_->script = script; });
}

// The bytes go into the stream as they are, with no check that they form an MQTT packet, so tests
// can send broken or partial ones. Connections whose stream is not open yet keep them queued.
void QuicRouter::inject(std::vector<std::uint8_t> bytes) {
  impl_->run([&] {
    for (auto& c : impl_->conns) {
      c->to_client(bytes);
      c->flush();
    }
  });
}

// A connection without a stream keeps the request pending, and a flush after the stream has opened
// carries it out.
void QuicRouter::finish_streams() {
  impl_->run([&] {
    for (auto& c : impl_->conns) {
      c->fin_pending = true;
      c->flush();
    }
  });
}

void QuicRouter::close_all(std::uint64_t code, const std::string& reason) {
  impl_->run([&] {
    // An application close carries the given code and reason to the client, and each connection
    // then lingers before it is dropped.
    for (auto& c : std::vector<std::shared_ptr<SConn>>(impl_->conns)) c->close_app(code, reason);
  });
}

void QuicRouter::vanish() {
  impl_->run([&] {
    // No close packet is sent, so to the client the router looks like a host that went silent. The
    // connections stay in the tables, and live_connections() does not fall because of this call.
    impl_->vanished = true;
    for (auto& c : impl_->conns) c->timer.cancel();
  });
}

int QuicRouter::handshakes_completed() const { return impl_->completed; }
int QuicRouter::handshakes_failed() const { return impl_->failed; }
int QuicRouter::live_connections() const { return impl_->live; }
std::uint64_t QuicRouter::packets_lost() const { return impl_->lost; }

// The latest close received from any client; a new connection does not clear it.
std::optional<QuicRouter::PeerClose> QuicRouter::last_peer_close() const {
  std::lock_guard lock(impl_->bytes_mutex);
  return impl_->peer_close;
}

std::vector<std::uint8_t> QuicRouter::last_client_bytes() const {
  std::lock_guard lock(impl_->bytes_mutex);
  return impl_->last_bytes;
}

}  // namespace tarvek::test
