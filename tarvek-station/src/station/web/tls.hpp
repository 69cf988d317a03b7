// TLS over the runtime's TCP sockets, with the web settings of one request.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "common/error.hpp"
#include "tarvek-link/src/pfx/tls_config.hpp"

namespace tarvek::station::web {

using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

// The request's TLS settings with the protocol names that HTTPS offers.
struct WebTls {
  link::TlsClientConfigPtr config;
  std::vector<std::string> alpn;  // in order of preference
};
using WebTlsPtr = std::shared_ptr<const WebTls>;

// True for a DNS name or an IP address, the forms a TLS server name can take.
bool valid_server_name(const std::string& host);
bool is_ip_address(const std::string& host);

// A TLS client session for `host` over the socket: SNI (DNS names only), the peer name check and
// the ALPN list. The stream owns the session.
Result<TlsStream> make_tls_stream(boost::beast::tcp_stream tcp, const WebTls& tls,
                                  const std::string& host);

// The TLS client's account of a failed handshake or record.
std::string tls_error_text(const boost::system::error_code& ec, SSL* ssl);

}  // namespace tarvek::station::web
