// One HTTP/1.1 client connection over TLS: one request at a time, owned by whoever holds it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "tarvek-station/src/station/web/pool.hpp"
#include "tarvek-station/src/station/web/request_head.hpp"
#include "tarvek-station/src/station/web/tls.hpp"

namespace tarvek::station::web {

struct SendFailure {
  Error error;
  bool timed_out = false;
};

class H1Connection : public ConnectionSender, public std::enable_shared_from_this<H1Connection> {
 public:
  explicit H1Connection(TlsStream stream);
  ~H1Connection() override;

  bool is_closed() const override { return closed_.load(); }

  // While the connection waits in the pool, anything the server sends (its close, mostly)
  // means the connection cannot serve another request: it is marked closed.
  void watch_while_idle();
  void stop_watching();

  // The answer head, or the failure of the send stage. One limit covers the wait for the
  // connection, the request and the answer head.
  boost::asio::awaitable<expected<AnswerHead, SendFailure>> send(std::chrono::seconds limit,
                                                                  const RequestHead& head,
                                                                  const Bytes& body);

  enum class Piece { Data, End, Failed };
  struct BodyPiece {
    Piece kind = Piece::End;
    Bytes bytes;
    Error error;
    bool timed_out = false;
  };
  // The next piece of the answer body, waiting at most `limit` for it.
  boost::asio::awaitable<BodyPiece> next_piece(std::chrono::milliseconds limit);

 private:
  void mark_closed() { closed_.store(true); }

  TlsStream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::response_parser<boost::beast::http::buffer_body>> parser_;
  Bytes piece_;
  std::atomic<bool> closed_{false};
  bool busy_ = false;
  bool watching_ = false;
  std::uint64_t watch_gen_ = 0;
};

}  // namespace tarvek::station::web
