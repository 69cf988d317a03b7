#include "tests/pfx/tls_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gnutls/gnutls.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace tarvek::test {
namespace {

// HTTP/1.0 without keep-alive: the server closes after its answer, which is what ends the read
// loops below.
constexpr const char* REQUEST = "GET / HTTP/1.0\r\n\r\n";

class Socket {
 public:
  explicit Socket(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Bounds each blocking send and receive to five seconds, so a silent server cannot hang the
    // test run.
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Socket() { if (fd_ >= 0) close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Empties this thread's OpenSSL error queue, oldest entry first, joined with "; ". A second call
// right after returns an empty string.
std::string openssl_errors() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

}  // namespace

TlsOutcome openssl_exchange(const link::TlsClientConfig& cfg, int port, const std::string& host,
                            ClientOptions options) {
  TlsOutcome out;
  Socket sock(port);
  if (!sock.ok()) {
    out.error = "connect failed";
    return out;
  }
  // Entries left in the queue by earlier calls on this thread would otherwise show up in this
  // exchange's error text.
  ERR_clear_error();
  SSL* ssl = SSL_new(cfg.openssl_ctx());
  if (options.prepare) {
    auto prepared = cfg.prepare_openssl(ssl, host);
    if (!prepared) {
      out.error = error_chain_text(prepared.error());
      SSL_free(ssl);
      return out;
    }
  }
  SSL_set_fd(ssl, sock.fd());
  if (SSL_connect(ssl) != 1) {
    out.error = openssl_errors();
    long v = SSL_get_verify_result(ssl);
    // The queue says only that verification failed; the verify result says why, as in "[verify:
    // unable to get local issuer certificate]". Tests compare this text exactly, so its format
    // matters.
    if (v != X509_V_OK) out.error += " [verify: " + std::string(X509_verify_cert_error_string(v)) + "]";
    SSL_free(ssl);
    return out;
  }
  out.handshake = true;
  out.version = SSL_get_version(ssl);
  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  out.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_len);
  if (SSL_write(ssl, REQUEST, static_cast<int>(std::char_traits<char>::length(REQUEST))) <= 0) {
    out.error = "write: " + openssl_errors();
  } else {
    char buf[16384];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) out.page.append(buf, static_cast<std::size_t>(n));
    // In TLS 1.3 the client finishes its handshake before the server has judged the client
    // certificate, so a refusal can first appear here, with handshake already true.
    if (out.page.empty()) out.error = "read: " + openssl_errors();
  }
  SSL_free(ssl);
  return out;
}

TlsOutcome gnutls_exchange(const link::TlsClientConfig& cfg, int port, const std::string& host,
                           ClientOptions options) {
  TlsOutcome out;
  Socket sock(port);
  if (!sock.ok()) {
    out.error = "connect failed";
    return out;
  }
  gnutls_session_t s = nullptr;
  gnutls_init(&s, GNUTLS_CLIENT);
  link::GnutlsSessionCredentials creds;  // outlives the session: every way out deinits it first
  if (options.prepare) {
    auto prepared = cfg.prepare_gnutls(s, host.c_str());
    if (!prepared) {
      out.error = error_chain_text(prepared.error());
      gnutls_deinit(s);
      return out;
    }
    creds = std::move(*prepared);
  } else {
    gnutls_priority_set_direct(s, cfg.gnutls_priority(), nullptr);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cfg.gnutls_credentials());
  }
  gnutls_transport_set_int(s, sock.fd());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int rc;
  // A receive timeout is not fatal to GnuTLS, so the deadline is what ends the retries against a
  // silent server.
  do {
    rc = gnutls_handshake(s);
  } while (rc < 0 && !gnutls_error_is_fatal(rc) && std::chrono::steady_clock::now() < deadline);
  if (rc < 0) {
    out.error = gnutls_strerror(rc);
    gnutls_deinit(s);
    return out;
  }
  out.handshake = true;
  out.version = gnutls_protocol_get_name(gnutls_protocol_get_version(s));
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(s, &proto) == 0) {
    out.alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  }
  if (gnutls_record_send(s, REQUEST, std::char_traits<char>::length(REQUEST)) < 0) {
    out.error = "send failed";
  } else {
    char buf[16384];
    for (;;) {
      ssize_t n = gnutls_record_recv(s, buf, sizeof buf);
      if (n > 0) {
        out.page.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // Reading may go on until ten seconds after the handshake began. A result of 0 is the peer's
      // orderly close and ends the loop without an error.
      if (n < 0 && !gnutls_error_is_fatal(static_cast<int>(n)) && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(5)) {
        continue;
      }
      if (n < 0 && out.page.empty()) out.error = gnutls_strerror(static_cast<int>(n));
      break;
    }
  }
  gnutls_deinit(s);
  return out;
}

}  // namespace tarvek::test
