// Carrying one prepared HTTPS request over a pooled or new connection, on the HTTPS runtime.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "platform/name_lookup.hpp"
#include "platform/tcp_socket.hpp"
#include "tarvek-station/src/station/web/answer_queue.hpp"
#include "tarvek-station/src/station/web/pool.hpp"
#include "tarvek-station/src/station/web/request_head.hpp"
#include "tarvek-station/src/station/web/timing.hpp"
#include "tarvek-station/src/station/web/tls.hpp"

namespace tarvek::station::web {

struct PreparedRequest {
  PoolKey key;
  std::string method;
  std::string path;     // begins with "/"
  HeaderList headers;   // valid names (lowercase) and values, in the caller's order
  std::shared_ptr<const Bytes> body;  // shared by both attempts
  WebTlsPtr tls;
};

// Seconds allowed for the answer head: 20 on a pooled connection, 60 on a new one, plus one
// per 50000 bytes of request body (with the default timing).
std::uint64_t answer_timeout_seconds(std::uint64_t body_len, bool from_pool, const HttpsTiming& t);

// The head of one attempt: method, target, "user-agent" first, then the caller's headers.
// HTTP/1.1 adds "host" (with ":port" unless the port is 443); HTTP/2 uses the absolute
// target "https://host:port/path" and refuses connection-specific headers.
Result<RequestHead> build_request_head(const PreparedRequest& req, bool is_h2);

// Name resolution: the addresses of (host, port) in the resolver's order, or its failure.
using Resolver =
    std::function<Result<std::vector<platform::SocketAddress>>(const std::string&, std::uint16_t)>;
// The system's resolver, for stream sockets.
Result<std::vector<platform::SocketAddress>> system_resolve(const std::string& host, std::uint16_t port);

// Blocking: resolves and connects, retrying passes until the deadline; a refused connection
// on the last address of a pass fails at once.
Result<platform::SocketHandle> connect_with_retry(const std::string& host, std::uint16_t port,
                                                  const HttpsTiming& timing,
                                                  const Resolver& resolve = system_resolve);

boost::asio::awaitable<Result<PooledConnection>> open_connection(const PoolKey& key, const WebTls& tls,
                                                                 const HttpsTiming& timing);

boost::asio::awaitable<Result<void>> perform_request(AnswerSender& out, const PreparedRequest& req);

// The task of one request: runs it and puts its failure, if any, last on the queue.
boost::asio::awaitable<void> request_task(PreparedRequest req, AnswerSender out);

}  // namespace tarvek::station::web
