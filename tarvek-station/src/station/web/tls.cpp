/*
 * Turns a host and the request's TLS settings into a client session ready for the handshake, and
 * puts a failed handshake into words. make_tls_stream() checks the host's form first, then sets
 * ALPN and the peer check that fits a DNS name or an IP address. The session is freed here if a
 * setting is refused and belongs to the returned stream otherwise.
 */
#include "tarvek-station/src/station/web/tls.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cctype>

namespace tarvek::station::web {

bool is_ip_address(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool valid_server_name(const std::string& host) {
  if (is_ip_address(host)) return true;
  std::string name = host;
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  // The <= lets a name that still ends in a dot reach its empty last label: "a.." loses one dot
  // above, and "a." then fails with len 0.
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string::npos) end = name.size();
    std::size_t len = end - start;
    if (len == 0 || len > 63) return false;
    if (name[start] == '-' || name[end - 1] == '-') return false;
    for (std::size_t i = start; i < end; ++i) {
      unsigned char c = static_cast<unsigned char>(name[i]);
      if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
    }
    start = end + 1;
  }
  return true;
}

Result<TlsStream> make_tls_stream(boost::beast::tcp_stream tcp, const WebTls& tls,
                                  const std::string& host) {
  if (!valid_server_name(host)) return fail("invalid DNS name");
  SSL* ssl = SSL_new(tls.config->openssl_ctx());
  if (!ssl) return fail(std::string("TLS session: ") + ERR_reason_error_string(ERR_get_error()));
  // ALPN wants each name behind a length byte, so "h2" becomes 02 68 32. SSL_set_alpn_protos()
  // returns 0 on success, unlike the calls below, which return 1.
  std::string wire;
  for (const auto& p : tls.alpn) {
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  bool ok = SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) == 0;
  if (is_ip_address(host)) {
    ok = ok && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    ok = ok && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!ok) {
    SSL_free(ssl);
    return fail("TLS session settings refused");
  }
  return TlsStream(std::move(tcp), ssl);  // the stream takes the session over
}

std::string tls_error_text(const boost::system::error_code& ec, SSL* ssl) {
  std::string text = ec.message();
  if (ssl) {
    // The error code alone says little about a rejected certificate; the verify result adds the
    // reason.
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(v));
  }
  return text;
}

}  // namespace tarvek::station::web
