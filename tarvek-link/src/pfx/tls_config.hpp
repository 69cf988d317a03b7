// Immutable TLS client settings for the hub link (QUIC, GnuTLS) and HTTPS (OpenSSL).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <openssl/ssl.h>

#include "common/error.hpp"
#include "tarvek-link/src/pfx/identity.hpp"

namespace tarvek::link {

using TrustAnchors = std::vector<Der>;  // DER certificates that may sign a server's chain

// The built-in public web roots (a fresh list on every call).
TrustAnchors builtin_trust_anchors();

// What one GnuTLS session was given by prepare_gnutls (its own credentials, which receive the
// anchors that its server's chain can lead to). It must outlive the session.
class GnutlsSessionCredentials {
 public:
  struct State;
  GnutlsSessionCredentials();
  explicit GnutlsSessionCredentials(std::unique_ptr<State> state);
  GnutlsSessionCredentials(GnutlsSessionCredentials&&) noexcept;
  GnutlsSessionCredentials& operator=(GnutlsSessionCredentials&&) noexcept;
  ~GnutlsSessionCredentials();
  gnutls_certificate_credentials_t get() const;

 private:
  std::unique_ptr<State> state_;
};

class TlsClientConfig {
 public:
  enum class Use { Link, Web };
  virtual ~TlsClientConfig() = default;

  virtual Use use() const = 0;
  virtual const std::vector<std::string>& alpn() const = 0;  // names offered, in order
  virtual bool has_client_certificate() const = 0;

  // OpenSSL client context (TLS 1.3 and 1.2 for Web; 1.3 only for Link): verifies the peer
  // against the anchors. Callers set the host name check and SNI per connection with
  // prepare_openssl, and may replace the ALPN list (SSL_set_alpn_protos).
  virtual SSL_CTX* openssl_ctx() const = 0;

  // GnuTLS credentials (client certificate, no anchors) and the priority string (TLS 1.3
  // only). Only the link settings carry credentials (HTTPS runs on OpenSSL): nullptr for Web.
  // The client certificate is handed out by a retrieve callback, so it is sent whatever CA
  // names the server hints. A server is verified only through prepare_gnutls, whose session
  // credentials get the anchors. Sessions must not outlive the settings they were prepared from.
  virtual gnutls_certificate_credentials_t gnutls_credentials() const = 0;
  virtual const char* gnutls_priority() const = 0;

  // Per connection: SNI (for a DNS name) and the DNS name or IP address that the server's
  // certificate must carry. A handshake on a context whose host was never set is refused.
  Result<void> prepare_openssl(SSL* ssl, const std::string& host) const;
  // Per session: priority, credentials of its own, SNI, the ALPN list and verification of the
  // server against the anchors and `host`. GnuTLS keeps `host` by pointer: it must stay valid
  // for the session's lifetime, as must the returned credentials. A session given
  // gnutls_credentials() without a name to verify fails its handshake.
  // The anchors are kept in their compact form; when the server's certificates have arrived,
  // the session's trust list receives the anchors whose names the chain can lead to (a parsed
  // GnuTLS certificate costs some 25 KB, and the built-in list is long).
  Result<GnutlsSessionCredentials> prepare_gnutls(gnutls_session_t session, const char* host) const;
};

using TlsClientConfigPtr = std::shared_ptr<const TlsClientConfig>;

// Link: TLS 1.3 only, ALPN "mqtt"; anchors are the caller's when given, else the built-in ones.
Result<TlsClientConfigPtr> link_tls_config(std::optional<TrustAnchors> anchors,
                                           std::optional<SiteIdentity> identity);
// Web: TLS 1.3 then 1.2, ALPN "http/1.1", always the built-in anchors.
Result<TlsClientConfigPtr> web_tls_config(std::optional<SiteIdentity> identity);

}  // namespace tarvek::link
