/*
 * Takes one HTTPS request from finding a connection to queueing its answer. The first attempt asks
 * the pool; without a pooled connection the code resolves, connects and shakes hands, and ALPN
 * decides between HTTP/2 and HTTP/1.1. The request head is built for each attempt because the two
 * protocols write the target differently. A pooled connection that fails before the answer head
 * leads to one more attempt on a new connection, but once a head has been queued the request is
 * not sent again. Name lookup and connecting block, so they run on the blocking pool while the
 * rest runs in coroutines.
 */
#include "tarvek-station/src/station/web/execution.hpp"

#include <sys/socket.h>

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>

#include "async/spawn.hpp"
#include "platform/fs.hpp"
#include "tarvek-station/src/station/web/h1_connection.hpp"
#include "tarvek-station/src/station/web/h2_connection.hpp"
#include "tarvek-station/src/station/web/runtime.hpp"

namespace tarvek::station::web {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// Awaited operations return their error code in a tuple instead of throwing, so a timeout can be
// told from other failures.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

bool connection_specific(const std::string& name, const std::string& value) {
  // `te` may pass with the exact value "trailers"; with another value it counts as
  // connection-specific.
  if (name == "te") return value != "trailers";
  return name == "connection" || name == "proxy-connection" || name == "keep-alive" ||
         name == "transfer-encoding" || name == "upgrade";
}

}  // namespace

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  for (unsigned char c : value)
    if (!((c >= 32 && c <= 126) || c == '\t')) return std::nullopt;
  // One leading plus sign is accepted: "+12" gives 12, while "+" alone and "++1" give none.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n = 1844674407370955161, a next digit of 5 still
    // fits and gives the largest 64-bit value, while 6 lowers the bound to 1844674407370955160 and
    // the value is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::uint64_t answer_timeout_seconds(std::uint64_t body_len, bool from_pool, const HttpsTiming& t) {
  // The division drops the remainder: at 50000 bytes per second a body of 120000 bytes adds 2 s,
  // so 22 s on a pooled connection and 62 s on a new one.
  return body_len / t.body_bytes_per_second + (from_pool ? t.answer_pooled_seconds : t.answer_new_seconds);
}

// The head carries no content-length; the send path of each protocol adds it from the body.
Result<RequestHead> build_request_head(const PreparedRequest& req, bool is_h2) {
  RequestHead h;
  h.method = req.method;
  h.headers.emplace_back("user-agent", "tarvek-station");
  const std::string port = std::to_string(req.key.port);
  if (is_h2) {
    h.target = "https://" + req.key.host + ":" + port + req.path;
  } else {
    h.target = req.path;
    // A bare host on another port would name another origin (and virtual host).
    h.headers.emplace_back("host", req.key.port == 443 ? req.key.host : req.key.host + ":" + port);
  }
  for (const auto& [name, value] : req.headers) {
    if (is_h2 && connection_specific(name, value))
      return fail("connection-specific header `" + name + "` not allowed in HTTP/2");
    h.headers.emplace_back(name, value);
  }
  return h;
}

Result<std::vector<platform::SocketAddress>> system_resolve(const std::string& host, std::uint16_t port) {
  return platform::lookup_host(host, port, platform::SocketType::Stream);
}

Result<platform::SocketHandle> connect_with_retry(const std::string& host, std::uint16_t port,
                                                  const HttpsTiming& timing, const Resolver& resolve) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timing.connect_deadline;
  for (;;) {
    Error pass_error("the host name has no address");
    // Overwritten by each address, so the last one decides: refused and then timed out leads to
    // another pass, timed out and then refused ends the search.
    bool refused = false;
    auto addresses = resolve(host, port);
    if (!addresses) {
      pass_error = addresses.error();
    } else {
      for (const auto& a : *addresses) {
        auto s = platform::connect_socket(a.get(), a.len,
                                          timing.connect_attempt);
        if (s) return *s;
        pass_error = s.error().error;
        refused = s.error().refused;
      }
    }
    if (refused) return fail(pass_error);
    // Tested after a pass, so at least one pass is made however short the deadline is. A failed
    // lookup gets here too and is retried like a failed connect.
    if (Clock::now() >= deadline) return fail(pass_error);
    std::this_thread::sleep_for(timing.connect_pause);
  }
}

asio::awaitable<Result<PooledConnection>> open_connection(const PoolKey& key, const WebTls& tls,
                                                          const HttpsTiming& timing) {
  std::string host = key.host;
  std::uint16_t port = key.port;
  // g++ 12 mishandles temporaries with destructors inside a co_await expression (it may
  // destroy them twice), so awaited operations are built as named objects first.
  std::move_only_function<Result<platform::SocketHandle>()> job = [host, port, timing]() {
    return connect_with_retry(host, port, timing);
  };
  auto connecting = on_blocking_pool<Result<platform::SocketHandle>>(std::move(job));
  CO_TRY(platform::SocketHandle fd, co_await std::move(connecting));

  if (platform::enable_keepalive(fd))
    (void)platform::set_keepalive_values(fd, timing.keepalive_idle, timing.keepalive_interval);
  // Until the asio socket has taken the descriptor over, nothing else closes it, so both failure
  // paths before that point do it by hand.
  if (auto nb = platform::set_nonblocking(fd); !nb) {
    platform::close_socket(fd);
    co_return fail(nb.error());
  }
  // assign() must be told the address family, and the descriptor alone does not show whether an
  // IPv4 or IPv6 address won.
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  boost::system::error_code ec;
  sock.assign(local.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    platform::close_socket(fd);
    co_return fail(ec.message());
  }

  CO_TRY(TlsStream stream, make_tls_stream(beast::tcp_stream(std::move(sock)), tls, key.host));
  stream.next_layer().expires_after(timing.tls_handshake);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, nothrow);
  // The stream's timer covers later operations too, so the handshake limit has to be lifted before
  // the connection is used for requests.
  stream.next_layer().expires_never();
  if (hec == beast::error::timeout) co_return fail("TLS handshake timed out");
  if (hec) co_return fail(tls_error_text(hec, stream.native_handle()));

  const unsigned char* proto = nullptr;
  unsigned proto_len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &proto, &proto_len);
  // A server that selects no protocol leaves the length at 0, which means HTTP/1.1.
  bool h2 = proto_len == 2 && std::memcmp(proto, "h2", 2) == 0;
  https_counters().add(h2 ? HttpsCounters::Which::OpenedH2 : HttpsCounters::Which::OpenedHttp1);

  if (h2) {
    auto session = std::make_shared<H2Session>(
        std::move(stream), H2Settings{timing.h2_ping_interval, timing.h2_ping_timeout});
    // Creates the nghttp2 session that both the connection task and the first request work on, so
    // it has to come before them.
    CO_TRY_VOID(session->handshake());
    async::spawn(ex, drive_h2_connection(session), "https", "HTTP/2 connection task");
    co_return PooledConnection{Protocol::Http2, std::make_shared<H2Sender>(session)};
  }
  co_return PooledConnection{Protocol::Http1, std::make_shared<H1Connection>(std::move(stream))};
}

asio::awaitable<Result<void>> perform_request(AnswerSender& out, const PreparedRequest& req) {
  using Piece = H1Connection::Piece;
  const HttpsTiming timing = https_timing();
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<PooledConnection> conn;
    if (attempt == 0) conn = take_connection(req.key);
    // Decides both the length of the answer limit and whether a failure may be followed by a
    // second attempt.
    const bool from_pool = conn.has_value();
    if (!conn) {
      CO_TRY(conn, co_await open_connection(req.key, *req.tls, timing));
    }
    const bool is_h2 = conn->protocol == Protocol::Http2;
    CO_TRY(const RequestHead head, build_request_head(req, is_h2));
    const std::uint64_t answer_timeout = answer_timeout_seconds(req.body->size(), from_pool, timing);
    const std::chrono::seconds limit(answer_timeout);

    // The send stage, then the answer's head and a way to read its body.
    std::optional<AnswerHead> answer;
    std::optional<SendFailure> failure;
    std::optional<H2Exchange> h2_exchange;
    std::shared_ptr<H1Connection> h1;
    if (is_h2) {
      auto sender = std::static_pointer_cast<H2Sender>(conn->sender);
      // Offered to other requests as soon as this one leaves, and kept fresh.
      put_connection(req.key, *conn);
      auto sending = send_h2_with_timeout(limit, *sender, head, req.body);
      auto r = co_await std::move(sending);
      if (r) {
        answer = r->head;
        h2_exchange.emplace(std::move(r->exchange));
      } else {
        failure = std::move(r.error());
      }
    } else {
      h1 = std::static_pointer_cast<H1Connection>(conn->sender);
      // The idle watch takes incoming data for a sign that the connection is finished, so it must
      // end before the request can draw an answer.
      h1->stop_watching();
      auto r = co_await h1->send(limit, head, *req.body);
      if (r) answer = *r;
      else failure = std::move(r.error());
    }
    if (from_pool) https_counters().add(HttpsCounters::Which::Reused);

    if (failure) {
      // A pooled connection may have died while idle, so a failure on it, a timeout included, says
      // little about the server. The second attempt skips the pool and therefore cannot come
      // through here again.
      if (from_pool) {
        forget_connection(req.key, is_h2);
        https_counters().add(HttpsCounters::Which::Resent);
        continue;
      }
      // A new HTTP/2 connection that failed its first request is not offered to others.
      if (is_h2) connection_pool().forget_if(req.key, conn->sender);
      if (failure->timed_out) co_return fail("no answer within " + std::to_string(answer_timeout) + " s");
      co_return fail(std::move(failure->error));
    }

    // A false result means that nobody waits for the answer any more, which is not reported as a
    // failure. Leaving destroys the HTTP/2 exchange, which cancels its stream; an HTTP/1.1
    // connection is not put back, as its answer is still partly unread.
    if (!out.send(*answer)) co_return Result<void>{};
    for (;;) {
      H1Connection::BodyPiece piece;
      if (is_h2) piece = co_await h2_exchange->next_piece(timing.body_frame);
      else piece = co_await h1->next_piece(timing.body_frame);
      switch (piece.kind) {
        case Piece::Data:
          if (!out.send(AnswerData{std::move(piece.bytes)})) co_return Result<void>{};
          break;
        case Piece::End:
          if (!is_h2) {
            // The watch is set before the connection is offered, because another request may take
            // it from the pool at once and must find a watch that it can stop.
            h1->watch_while_idle();
            put_connection(req.key, *conn);
          }
          co_return Result<void>{};
        case Piece::Failed:
          if (piece.timed_out) co_return fail("the answer stopped");
          co_return fail(std::move(piece.error));
      }
    }
  }
  co_return Result<void>{};  // not reached: attempt 1 never continues
}

// Both parameters are held by value, so they outlive the references that perform_request keeps
// across its waits. A successful answer has no closing part: the receiver learns of its end when
// `out` is destroyed with this coroutine.
asio::awaitable<void> request_task(PreparedRequest req, AnswerSender out) {
  auto r = co_await perform_request(out, req);
  if (!r) out.send(AnswerError{std::move(r.error())});
}

}  // namespace tarvek::station::web
