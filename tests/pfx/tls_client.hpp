// Minimal blocking TLS clients over TCP on loopback, one per TLS library, built from our
// settings the way the HTTPS client (OpenSSL) and the QUIC link (GnuTLS) use them.
#pragma once

#include <string>

#include "tarvek-link/src/pfx/tls_config.hpp"

namespace tarvek::test {

struct TlsOutcome {
  bool handshake = false;  // the handshake completed
  std::string error;       // why it, or the exchange after it, failed
  std::string version;     // "TLSv1.3", "TLSv1.2"
  std::string alpn;        // the protocol the server chose, if any
  std::string page;        // the server's answer to "GET / HTTP/1.0"
};

struct ClientOptions {
  bool prepare = true;     // call prepare_openssl / prepare_gnutls (the safe use)
};

// Connects to 127.0.0.1:port, verifying the server as `host`, and fetches "/".
TlsOutcome openssl_exchange(const link::TlsClientConfig& cfg, int port, const std::string& host,
                            ClientOptions options = {});
TlsOutcome gnutls_exchange(const link::TlsClientConfig& cfg, int port, const std::string& host,
                           ClientOptions options = {});

}  // namespace tarvek::test
