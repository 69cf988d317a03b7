#include "tests/support/https/https_server.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fstream>
#include <stdexcept>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tarvek::test::https {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
// Makes awaited operations return their error code in a tuple instead of throwing, so a client
// that disconnects is an ordinary result to test.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
using Stream = ssl::stream<tcp::socket>;


bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// Parsing stops at the first non-digit, so "/bytes/1000?a=1" gives 1000; with no digits at all,
// stoull throws.
std::uint64_t number_after(const std::string& s, const std::string& p) {
  return std::stoull(s.substr(p.size()));
}

}  // namespace

// The i / 251 term keeps the data from repeating every 256 bytes: byte 0 is 0, while byte 256 is
// (1792 + 1) & 0xFF = 1. A block delivered at the wrong offset can thus be noticed.
unsigned char pattern_byte(std::uint64_t i) { return static_cast<unsigned char>((i * 7 + i / 251) & 0xFF); }

struct HttpsServer::Impl {
  HttpsServer& owner;
  ServerOptions options;
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io{1};
  ssl::context ctx{ssl::context::tls_server};
  tcp::acceptor acceptor{io};

  Impl(HttpsServer& o, ServerOptions opt) : owner(o), options(std::move(opt)) {
    ctx.use_certificate_chain_file(options.cert_chain_pem.string());
    ctx.use_private_key_file(options.key_pem.string(), ssl::context::pem);
    ctx.load_verify_file(options.client_ca_pem.string());
    // With verify_peer alone a client may come without a certificate, but one it does present must
    // verify against the client CA. The added flag makes the handshake fail when none is sent.
    ctx.set_verify_mode(options.require_client_certificate ? ssl::verify_peer | ssl::verify_fail_if_no_peer_cert
                                                           : ssl::verify_peer);
    if (options.offer_alpn) {
      SSL_CTX_set_alpn_select_cb(
          ctx.native_handle(),
          [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
             unsigned inlen, void*) -> int {
            // ALPN wire form: a length byte, then the name. It is static because the selected
            // pointer can refer to it after the callback returns.
            static const unsigned char mine[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
            unsigned char* sel = nullptr;
            // With no protocol in common, NOACK lets the handshake continue without ALPN rather
            // than failing it.
            if (SSL_select_next_proto(&sel, outlen, mine, sizeof mine, in, inlen) != OPENSSL_NPN_NEGOTIATED)
              return SSL_TLSEXT_ERR_NOACK;
            *out = sel;
            return SSL_TLSEXT_ERR_OK;
          },
          nullptr);
    }
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    // Listening starts during construction, so a client may connect before the accept loop has
    // run; the connection waits in the backlog.
    acceptor.listen();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(nothrow);
      if (ec) co_return;
      boost::system::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);  // heads and bodies go out as written
      // Each connection gets its own coroutine, so one that hangs does not hold up the others.
      asio::co_spawn(io, session(std::move(sock)), asio::detached);
    }
  }

  // Each header in extra must bring its own CRLF; the final one here ends the head. A 404 with
  // extra "Content-Length: 0\r\n" becomes "HTTP/1.1 404 X\r\nContent-Length: 0\r\n\r\n", plus a
  // close header when that switch is on.
  std::string head_text(unsigned status, const std::string& extra) {
    std::string close = owner.announce_close_ ? "Connection: close\r\n" : "";
    return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + extra + close + "\r\n";
  }

  // The text is not copied, so the caller must keep it alive until the await finishes. False means
  // the write failed.
  asio::awaitable<bool> send(Stream& s, const std::string& text) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(text), nothrow);
    (void)n;
    co_return !ec;
  }

  asio::awaitable<bool> send_pattern(Stream& s, std::uint64_t n) {
    std::vector<unsigned char> buf;
    std::uint64_t i = 0;
    while (i < n) {
      // Blocks are at most 64 KiB, and i carries the position across them: 100000 bytes go out as
      // 65536 and 34464, with the pattern unbroken at the seam.
      std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(n - i, 64 * 1024));
      buf.resize(len);
      for (std::size_t k = 0; k < len; ++k) buf[k] = pattern_byte(i + k);
      auto [ec, w] = co_await asio::async_write(s, asio::buffer(buf), nothrow);
      (void)w;
      if (ec) co_return false;
      i += len;
    }
    co_return true;
  }

  // Holds the connection open until the client goes.
  asio::awaitable<void> hang(Stream& s) {
    char b[256];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(b), nothrow);
      (void)n;
      if (ec) co_return;
    }
  }

  std::string subject(Stream& s) {
    // get1 hands over a reference, which X509_free below must release. Without a client
    // certificate the subject is empty.
    X509* peer = SSL_get1_peer_certificate(s.native_handle());
    if (!peer) return "";
    char buf[512];
    X509_NAME_oneline(X509_get_subject_name(peer), buf, sizeof buf);
    X509_free(peer);
    return buf;
  }

  // Answers one request; false when the connection must end. (Awaited calls get named
  // arguments: g++ 12 mishandles temporaries inside co_await expressions.)
  asio::awaitable<bool> answer(Stream& s, const http::request<http::string_body>& req) {
    std::string target(req.target());
    std::string msg;
    // The query is cut off for the comparison only; the echoed request line keeps it.
    if (target.substr(0, target.find('?')) == "/echo") {
      std::string body = "client " + subject(s) + "\n" + std::string(req.method_string()) + " " + target + "\n";
      for (const auto& f : req) body += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
      body += "\n" + req.body();
      msg = head_text(200, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
      co_return co_await send(s, msg);
    }
    if (starts_with(target, "/bytes/")) {
      std::uint64_t n = number_after(target, "/bytes/");
      msg = head_text(200, "Content-Length: " + std::to_string(n) + "\r\n");
      bool ok = co_await send(s, msg);
      if (ok) ok = co_await send_pattern(s, n);
      co_return ok;
    }
    if (starts_with(target, "/status/")) {
      unsigned st = static_cast<unsigned>(number_after(target, "/status/"));
      std::string body = "status " + std::to_string(st);
      msg = head_text(st, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
      co_return co_await send(s, msg);
    }
    if (starts_with(target, "/files/")) {
      // Seven is the length of "/files/", so "/files/a/b.bin" opens a/b.bin under docroot.
      auto path = options.docroot / target.substr(7);
      std::ifstream f(path, std::ios::binary);
      if (!f) {
        msg = head_text(404, "Content-Length: 0\r\n");
        co_return co_await send(s, msg);
      }
      auto size = std::filesystem::file_size(path);
      msg = head_text(200, "Content-Length: " + std::to_string(size) + "\r\n");
      if (!co_await send(s, msg)) co_return false;
      std::vector<char> buf(256 * 1024);
      while (f) {
        f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        // The last read usually comes up short and sets the stream's fail state, yet its bytes
        // still have to be sent: 300 KiB goes out as 256 and 44. A size that is an exact multiple
        // ends with a read of 0.
        auto got = static_cast<std::size_t>(f.gcount());
        if (got == 0) break;
        auto [ec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), got), nothrow);
        (void)w;
        if (ec) co_return false;
      }
      co_return true;
    }
    if (starts_with(target, "/short/")) {
      std::uint64_t n = number_after(target, "/short/");
      msg = head_text(200, "Content-Length: " + std::to_string(n) + "\r\n");
      // Promises n bytes but sends half, rounded down (1001 gives 500); returning false then
      // closes the connection in mid-body.
      if (co_await send(s, msg)) co_await send_pattern(s, n / 2);
      co_return false;
    }
    if (target == "/badlength") {
      msg = head_text(200, "Content-Length: abc\r\n") + "abc";
      co_await send(s, msg);
      co_return false;
    }
    if (starts_with(target, "/nolength/")) {
      std::uint64_t n = number_after(target, "/nolength/");
      // With no length given, only the closing of the connection marks the end of the body, so
      // this must return false even on success.
      msg = head_text(200, "");
      if (co_await send(s, msg)) co_await send_pattern(s, n);
      co_return false;
    }
    if (target == "/stall-head") {
      co_await hang(s);
      co_return false;
    }
    if (starts_with(target, "/stall-body/")) {
      std::uint64_t n = number_after(target, "/stall-body/");
      msg = head_text(200, "Content-Length: " + std::to_string(n) + "\r\n");
      bool ok = co_await send(s, msg);
      if (ok) ok = co_await send_pattern(s, n / 2);
      // Half the body has arrived and the connection stays open but silent, so the client has to
      // give up by itself.
      if (ok) co_await hang(s);
      co_return false;
    }
    msg = head_text(404, "Content-Length: 0\r\n");
    co_return co_await send(s, msg);
  }

  asio::awaitable<void> session(tcp::socket sock) {
    Stream s(std::move(sock), ctx);
    auto [hec] = co_await s.async_handshake(ssl::stream_base::server, nothrow);
    if (hec) co_return;
    // Counted after the handshake, so refused clients do not show up in connections_.
    ++owner.connections_;
    // Lives outside the loop because a read may take in bytes of the following request; the
    // parser, by contrast, serves one message and is made anew.
    boost::beast::flat_buffer buf;
    for (int on_connection = 0;; ++on_connection) {
      http::request_parser<http::string_body> p;
      // A request body above 64 MiB makes the read fail, which ends the connection without an
      // answer.
      p.body_limit(64 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(s, buf, p, nothrow);
      (void)n;
      if (ec) break;
      ++owner.requests_;
      // A second request on a connection is read and counted, then dropped unanswered, as when a
      // kept-alive connection goes stale.
      if (owner.drop_reused_ && on_connection > 0) break;
      if (!co_await answer(s, p.get())) break;
      if (owner.close_after_answer_ || owner.announce_close_) break;
    }
    boost::system::error_code ignored;
    // The TCP socket is shut down directly, so the client gets no TLS close_notify before the end
    // of the stream.
    s.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    s.lowest_layer().close(ignored);
  }
};

HttpsServer::HttpsServer(ServerOptions options) : impl_(std::make_unique<Impl>(*this, std::move(options))) {
  port_ = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, since run() would return at once if it found no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  thread_ = std::thread([this] { impl_->io.run(); });
}

HttpsServer::~HttpsServer() {
  // stop() makes run() return even while sessions are suspended, for example in hang; without it
  // the join could wait forever.
  impl_->io.stop();
  thread_.join();
}

}  // namespace tarvek::test::https
