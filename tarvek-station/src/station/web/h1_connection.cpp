/*
 * Speaks HTTP/1.1 over one TLS stream, using Beast's parser for the answers. A request goes
 * through send(), which writes it and reads the answer head, and then through next_piece() until
 * that reports End or Failed. The parser and the busy flag carry the state between these calls,
 * and End clears both so that the next request can start. Between requests a watch on the raw
 * socket notices a server that closes or speaks unasked. The closed flag is not reset, so a
 * connection that failed once refuses further requests.
 */
#include "tarvek-station/src/station/web/h1_connection.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>

namespace tarvek::station::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t PIECE_SIZE = 64 * 1024;
constexpr std::uint32_t HEADER_LIMIT = 64 * 1024;
constexpr std::size_t SMALL_BODY = 16 * 1024;

// Methods whose requests go without a length when their body is empty.
bool bodiless_method(const std::string& m) {
  return m == "GET" || m == "HEAD" || m == "DELETE" || m == "OPTIONS" || m == "CONNECT" || m == "TRACE";
}

Error layer_error(const boost::system::error_code& ec) { return Error(ec.message()); }

}  // namespace

H1Connection::H1Connection(TlsStream stream) : stream_(std::move(stream)) {
  // Reads are as large as the buffer's free room: without this they would be 512 bytes.
  buffer_.reserve(PIECE_SIZE);
}

H1Connection::~H1Connection() = default;

void H1Connection::watch_while_idle() {
  if (watching_ || closed_) return;
  watching_ = true;
  const std::uint64_t gen = ++watch_gen_;
  // A weak reference, so that a pending watch does not keep an otherwise dropped connection alive.
  std::weak_ptr<H1Connection> weak = weak_from_this();
  stream_.next_layer().socket().async_wait(
      asio::ip::tcp::socket::wait_read, [weak, gen](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (!self || gen != self->watch_gen_) return;  // a watch that was stopped
        self->watching_ = false;
        if (!ec) self->mark_closed();
      });
}

void H1Connection::stop_watching() {
  if (!watching_) return;
  watching_ = false;
  // Cancelling cannot recall a handler that is already queued with success. The new number makes
  // it stale: a watch started as 1 and stopped moves the count to 2, the next watch is 3, and a
  // late handler carrying 1 does nothing.
  ++watch_gen_;
  boost::system::error_code ignored;
  stream_.next_layer().socket().cancel(ignored);
}

asio::awaitable<expected<AnswerHead, SendFailure>> H1Connection::send(std::chrono::seconds limit,
                                                                     const RequestHead& head,
                                                                     const Bytes& body) {
  using Out = expected<AnswerHead, SendFailure>;
  auto failed = [this](const boost::system::error_code& ec) {
    mark_closed();
    return Out(unexpected<SendFailure>(SendFailure{layer_error(ec), ec == beast::error::timeout}));
  };
  // busy_ stays set from here until next_piece() has reported End, so a second request cannot
  // start while an answer is still being read.
  if (closed_ || busy_) co_return unexpected<SendFailure>(SendFailure{Error("connection closed"), false});
  stop_watching();
  busy_ = true;
  auto& tcp = stream_.next_layer();
  // Set once for the write and the head reads together; informational answers do not extend it.
  tcp.expires_after(limit);

  std::string text = head.method + " " + head.target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : head.headers) text += name + ": " + value + "\r\n";
  // An empty POST sends "content-length: 0", an empty GET sends no length, and a GET with a body
  // does send one.
  if (!body.empty() || !bodiless_method(head.method))
    text += "content-length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  // A small body travels in the head's write: written apart, it could wait for the peer's
  // delayed acknowledgement of the head.
  const bool together = body.size() <= SMALL_BODY;
  if (together) text.append(body.begin(), body.end());
  std::array<asio::const_buffer, 2> bufs{asio::buffer(text), together ? asio::const_buffer() : asio::buffer(body)};
  auto [wec, wn] = co_await asio::async_write(stream_, bufs, nothrow);
  (void)wn;
  if (wec) co_return failed(wec);

  for (;;) {
    // A parser reads a single message, so each informational answer needs a fresh one. Beast's
    // default body limit is lifted because the body is passed on in pieces.
    parser_.emplace();
    parser_->body_limit(boost::none);
    parser_->header_limit(HEADER_LIMIT);
    // An answer to HEAD may state a length but has no body; without this the parser would wait for
    // bytes that do not come.
    if (head.method == "HEAD") parser_->skip(true);
    auto [rec, rn] = co_await http::async_read_header(stream_, buffer_, *parser_, nothrow);
    (void)rn;
    if (rec) co_return failed(rec);
    unsigned status = parser_->get().result_int();
    // Informational answers come before the real one and are passed over.
    if (status >= 100 && status < 200 && status != 101) continue;
    AnswerHead out;
    out.status = static_cast<std::uint16_t>(status);
    for (const auto& f : parser_->get()) {
      if (beast::iequals(f.name_string(), "content-length")) {
        out.content_length = parse_content_length(std::string_view(f.value().data(), f.value().size()));
        break;
      }
    }
    co_return out;
  }
}

// Needs a send() that returned a head, since that leaves the parser in place. The end is tested
// before reading, so an answer without a body gives End at once.
asio::awaitable<H1Connection::BodyPiece> H1Connection::next_piece(std::chrono::milliseconds limit) {
  auto& tcp = stream_.next_layer();
  auto& p = *parser_;
  for (;;) {
    if (p.is_done()) {
      // Another request may follow only on a kept-alive connection with nothing left unread.
      if (!p.keep_alive() || buffer_.size() != 0) mark_closed();
      tcp.expires_never();
      parser_.reset();
      busy_ = false;
      co_return BodyPiece{Piece::End, {}, {}, false};
    }
    // The parser writes straight into piece_ and lowers body().size to the room left: 65536
    // offered and 61440 left means 4096 bytes received.
    piece_.resize(PIECE_SIZE);
    p.get().body().data = piece_.data();
    p.get().body().size = piece_.size();
    p.get().body().more = true;
    tcp.expires_after(limit);
    auto [ec, n] = co_await http::async_read_some(stream_, buffer_, p, nothrow);
    (void)n;
    // This code reports that piece_ is full, not that the answer is broken.
    if (ec == http::error::need_buffer) ec = {};
    std::size_t got = piece_.size() - p.get().body().size;
    if (ec) {
      mark_closed();
      // Bytes that came with the failure are lost with it: the answer is broken anyway.
      co_return BodyPiece{Piece::Failed, {}, layer_error(ec), ec == beast::error::timeout};
    }
    // A read may bring framing but no body bytes; the loop then reads again with a fresh limit
    // instead of returning an empty piece.
    if (got > 0) co_return BodyPiece{Piece::Data, Bytes(piece_.begin(), piece_.begin() + static_cast<long>(got)), {}, false};
  }
}

}  // namespace tarvek::station::web
