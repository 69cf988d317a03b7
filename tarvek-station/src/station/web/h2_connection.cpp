/*
 * Runs many requests over one TLS connection, with nghttp2 doing the HTTP/2 framing. submit() and
 * the other calls merely queue frames and wake the writing loop, which fetches the bytes from
 * nghttp2 and sends them. The reading loop feeds received bytes to nghttp2, whose callbacks fill
 * in the H2Stream concerned and wake the coroutine waiting on it. A third loop pings the server to
 * detect a dead connection. handshake() must succeed before the loops or a request start. Nothing
 * here locks the nghttp2 session, so all work on it has to stay on the connection's executor.
 */
#include "tarvek-station/src/station/web/h2_connection.hpp"

#include <cstring>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "async/spawn.hpp"

namespace tarvek::station::web {

namespace asio = boost::asio;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t IO_SIZE = 64 * 1024;
constexpr std::int32_t STREAM_WINDOW = 2 * 1024 * 1024;
constexpr std::int32_t CONNECTION_WINDOW = 5 * 1024 * 1024;

// nghttp2 does not write through these pointers. With no flags set it copies name and value during
// the submit call, so the strings may be temporary.
nghttp2_nv make_nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

H2Session::H2Session(TlsStream stream, H2Settings settings)
    : stream_(std::move(stream)),
      settings_(settings),
      write_wake_(stream_.get_executor()),
      ping_wake_(stream_.get_executor()) {}

H2Session::~H2Session() {
  if (ng_) nghttp2_session_del(ng_);
}

// Sets up the session and queues the first SETTINGS; nothing reaches the server until write_loop()
// runs. `this` is stored as the callbacks' user pointer, so the session must stay at its address.
Result<void> H2Session::handshake() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (int rv = nghttp2_session_callbacks_new(&cbs); rv != 0) return fail(nghttp2_strerror(rv));
  nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Session::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Session::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Session::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Session::on_stream_close);
  int rv = nghttp2_session_client_new(&ng_, cbs, this);
  // nghttp2 has copied the callback table into the session by now, so it is freed on success and
  // failure alike.
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return fail(nghttp2_strerror(rv));
  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                 {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, STREAM_WINDOW}};
  rv = nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, iv, sizeof iv / sizeof iv[0]);
  // The SETTINGS value above governs single streams; the window of the whole connection is stream
  // 0 and has to be raised separately.
  if (rv == 0) rv = nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, CONNECTION_WINDOW);
  if (rv != 0) return fail(nghttp2_strerror(rv));
  return {};
}

std::shared_ptr<H2Stream> H2Session::find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<H2Stream>> H2Session::submit(const RequestHead& head,
                                                    std::shared_ptr<const Bytes> body) {
  if (is_closed()) return fail("HTTP/2 connection closed");
  // The target is "https://authority/path".
  std::string rest = head.target.substr(std::string("https://").size());
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  static const std::string k_method = ":method", k_scheme = ":scheme", k_authority = ":authority",
                           k_path = ":path", scheme = "https", k_length = "content-length";
  std::vector<nghttp2_nv> nva;
  // HTTP/2 requires the names that begin with a colon to come before the ordinary headers.
  nva.push_back(make_nv(k_method, head.method));
  nva.push_back(make_nv(k_scheme, scheme));
  nva.push_back(make_nv(k_authority, authority));
  nva.push_back(make_nv(k_path, path));
  for (const auto& [n, v] : head.headers) nva.push_back(make_nv(n, v));
  std::string length = std::to_string(body->size());
  if (!body->empty()) nva.push_back(make_nv(k_length, length));

  auto st = std::make_shared<H2Stream>(executor());
  st->body = std::move(body);
  nghttp2_data_provider prd{};
  // nghttp2 keeps this bare pointer while it sends the body. The entry made in streams_ below
  // keeps the stream alive until its close is reported or the whole connection is closed.
  prd.source.ptr = st.get();
  prd.read_callback = &H2Session::read_body;
  // Without a data provider nghttp2 ends the request with its headers, which is how an empty body
  // is sent.
  std::int32_t id = nghttp2_submit_request(ng_, nullptr, nva.data(), nva.size(),
                                           st->body->empty() ? nullptr : &prd, nullptr);
  if (id < 0) return fail(nghttp2_strerror(id));
  st->id = id;
  streams_[id] = st;
  wake_writer();
  return st;
}

// The stream stays in streams_ until nghttp2 reports its closing through on_stream_close().
void H2Session::cancel_stream(const H2Stream& st) {
  if (closed_ || st.closed || st.id < 0) return;
  nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
  wake_writer();
}

// Queues a GOAWAY. Once it is out, nghttp2 wants neither to read nor to write, and write_loop()
// takes that as its cue to close the socket.
void H2Session::finish() {
  if (closed_) return;
  nghttp2_session_terminate_session(ng_, NGHTTP2_NO_ERROR);
  wake_writer();
}

void H2Session::close(Error why) {
  // The loops can each notice the same breakdown; the first one to get here sets the reason and
  // later calls change nothing.
  if (closed_.exchange(true)) return;
  boost::system::error_code ignored;
  stream_.next_layer().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream_.next_layer().socket().close(ignored);
  // Both loops may be asleep on these and have to wake up to see closed_ and end.
  write_wake_.notify();
  ping_wake_.notify();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : streams) {
    // A stream with an error of its own keeps it; the other open ones take the connection's
    // reason. Waiters are woken in either case.
    if (!st->closed) {
      st->closed = true;
      if (!st->error) st->error = why;
    }
    st->wake.notify();
  }
}

asio::awaitable<void> H2Session::read_loop() {
  std::vector<std::uint8_t> buf(IO_SIZE);
  while (!closed_) {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf), nothrow);
    // Closing the socket elsewhere also ends this read with an error, but the true reason has been
    // recorded by then.
    if (closed_) break;
    if (ec) {
      close(Error(ec == asio::error::eof ? std::string("HTTP/2 connection closed by the server") : ec.message()));
      break;
    }
    // The callbacks further down run inside this call, so streams are already updated and their
    // waiters notified when it returns.
    auto rv = nghttp2_session_mem_recv(ng_, buf.data(), n);
    if (rv < 0) {
      close(Error(std::string("HTTP/2 protocol error: ") + nghttp2_strerror(static_cast<int>(rv))));
      break;
    }
    // Received frames can make nghttp2 queue replies, such as acknowledgements and window updates,
    // which would otherwise wait for the next request.
    wake_writer();
  }
}

asio::awaitable<void> H2Session::write_loop() {
  std::vector<std::uint8_t> out;
  while (!closed_) {
    out.clear();
    // Small frames are gathered into one TLS write. The size is tested before a frame is added, so
    // the buffer may pass 64 KiB: at 65000 bytes another frame of 16393 is still taken, giving
    // 81393.
    while (out.size() < IO_SIZE) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(ng_, &data);
      if (n < 0) {
        close(Error(std::string("HTTP/2 protocol error: ") + nghttp2_strerror(static_cast<int>(n))));
        co_return;
      }
      if (n == 0) break;
      // The bytes belong to nghttp2 and are valid until its next send call, hence the copy.
      out.insert(out.end(), data, data + n);
    }
    if (out.empty()) {
      if (!nghttp2_session_want_read(ng_) && !nghttp2_session_want_write(ng_)) {
        close(Error("HTTP/2 connection finished"));
        co_return;
      }
      // Reached after nghttp2 was found to have nothing to send, so frames queued during the
      // previous write have already been picked up.
      co_await write_wake_.wait();
      continue;
    }
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out), nothrow);
    (void)n;
    if (ec) {
      close(Error(ec.message()));
      co_return;
    }
  }
}

asio::awaitable<void> H2Session::ping_loop() {
  using Clock = std::chrono::steady_clock;
  while (!closed_) {
    // The interval starts anew after each answered ping. A wait may end early on a notification,
    // so the clock is tested again before going on.
    auto next = Clock::now() + settings_.ping_interval;
    while (!closed_ && Clock::now() < next) co_await ping_wake_.wait_until(next);
    if (closed_) break;
    // Cleared before the ping is queued, so that an earlier acknowledgement does not count for
    // this one.
    ping_answered_ = false;
    if (nghttp2_submit_ping(ng_, NGHTTP2_FLAG_NONE, nullptr) != 0) break;
    wake_writer();
    auto deadline = Clock::now() + settings_.ping_timeout;
    while (!closed_ && !ping_answered_ && Clock::now() < deadline) co_await ping_wake_.wait_until(deadline);
    if (!closed_ && !ping_answered_) close(Error("HTTP/2 keep-alive ping timed out"));
  }
}

// The reading loop runs in this coroutine beside the two spawned ones, and each has its own
// reference to the session, so it does not depend on an H2Sender staying alive.
asio::awaitable<void> drive_h2_connection(std::shared_ptr<H2Session> s) {
  auto ex = s->executor();
  async::spawn(ex, [s]() -> asio::awaitable<void> { co_await s->write_loop(); }, "https", "HTTP/2 task");
  async::spawn(ex, [s]() -> asio::awaitable<void> { co_await s->ping_loop(); }, "https", "HTTP/2 task");
  co_await s->read_loop();
}

int H2Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                         std::uint8_t, void* user) {
  auto* self = static_cast<H2Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto st = self->find(frame->hd.stream_id);
  // Once the head is complete, further headers on the stream are trailers. Returning 0 lets the
  // session go on; an error here would end it for its other streams as well.
  if (!st || st->head_done) return 0;  // trailers are not used
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    unsigned s = 0;
    // "204" is built up as 2, 20, 204.
    for (char c : v) s = s * 10 + static_cast<unsigned>(c - '0');  // three digits, checked by nghttp2
    st->status = static_cast<std::uint16_t>(s);
  } else if (n == "content-length" && !st->content_length_seen) {
    st->content_length_seen = true;
    st->content_length.assign(v);
  }
  return 0;
}

int H2Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Session*>(user);
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      auto st = self->find(frame->hd.stream_id);
      // Called when a header block is complete, so the status and length gathered by on_header()
      // can now be judged.
      if (!st || st->head_done || st->status == 0) break;
      if (st->status >= 100 && st->status < 200) {  // informational: the real head follows
        // A 103 followed by a 200 must leave nothing behind: with the status back at 0 and the
        // length forgotten, the next block is read as a first one.
        st->status = 0;
        st->content_length_seen = false;
        st->content_length.clear();
        break;
      }
      st->head_done = true;
      st->wake.notify();
      break;
    }
    case NGHTTP2_PING:
      if (frame->hd.flags & NGHTTP2_FLAG_ACK) {
        self->ping_answered_ = true;
        self->ping_wake_.notify();
      }
      break;
    case NGHTTP2_GOAWAY:
      self->goaway_ = true;
      break;
    default:
      break;
  }
  return 0;
}

int H2Session::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                             std::size_t len, void* user) {
  auto* self = static_cast<H2Session*>(user);
  auto st = self->find(id);
  if (!st) return 0;
  // `data` points into nghttp2's input and is valid during the callback alone. Each chunk later
  // becomes one piece of the answer body.
  st->data.emplace_back(data, data + len);
  st->wake.notify();
  return 0;
}

int H2Session::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
  auto* self = static_cast<H2Session*>(user);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  auto st = it->second;
  self->streams_.erase(it);
  // Chunks still queued stay with the stream, and next_piece() hands them out before it looks at
  // this flag.
  st->closed = true;
  if (code != NGHTTP2_NO_ERROR)
    st->error = Error(std::string("HTTP/2 stream reset: ") + nghttp2_http2_strerror(code));
  else if (!st->head_done)
    st->error = Error("HTTP/2 stream closed without an answer");
  st->wake.notify();
  return 0;
}

// Called by nghttp2 when it has room for body bytes. With 16384 bytes per call, a body of 20000
// goes out as 16384 and then 3616, and the end flag is set together with the last bytes.
ssize_t H2Session::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* st = static_cast<H2Stream*>(source->ptr);
  std::size_t left = st->body->size() - st->body_offset;
  std::size_t n = std::min(length, left);
  if (n) std::memcpy(buf, st->body->data() + st->body_offset, n);
  st->body_offset += n;
  if (st->body_offset == st->body->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

H2Sender::~H2Sender() {
  auto s = std::move(s_);
  auto ex = s->executor();
  // The sender may be dropped away from the connection's executor, so finish() is posted there
  // instead of being called. The posted handler owns the session until it has run.
  asio::post(ex, [s = std::move(s)] { s->finish(); });
}

H2Exchange::~H2Exchange() {
  // Covers a caller that leaves before the end of the answer; the null tests cover an exchange
  // that was moved from.
  if (s_ && st_ && !st_->closed) s_->cancel_stream(*st_);
}

asio::awaitable<H1Connection::BodyPiece> H2Exchange::next_piece(std::chrono::milliseconds limit) {
  using Piece = H1Connection::Piece;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The order matters: queued data goes first, then the stream's outcome, then the limit, so
    // bytes that arrived before a reset or just in time are still delivered.
    if (!st_->data.empty()) {
      Bytes b = std::move(st_->data.front());
      st_->data.pop_front();
      co_return H1Connection::BodyPiece{Piece::Data, std::move(b), {}, false};
    }
    if (st_->closed) {
      if (st_->error) co_return H1Connection::BodyPiece{Piece::Failed, {}, *st_->error, false};
      co_return H1Connection::BodyPiece{Piece::End, {}, {}, false};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      s_->cancel_stream(*st_);
      co_return H1Connection::BodyPiece{Piece::Failed, {}, Error("timed out"), true};
    }
    co_await st_->wake.wait_until(deadline);
  }
}

asio::awaitable<expected<H2Answer, SendFailure>> send_h2_with_timeout(std::chrono::seconds limit,
                                                                      const H2Sender& sender,
                                                                      const RequestHead& head,
                                                                      std::shared_ptr<const Bytes> body) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto s = sender.session();
  auto st = s->submit(head, std::move(body));
  if (!st) co_return unexpected<SendFailure>(SendFailure{st.error(), false});
  // Owns the stream from here on, so that returning on a timeout also cancels it through the
  // destructor.
  H2Exchange ex(s, *st);
  auto& stream = ex.stream();
  while (!stream.head_done && !stream.closed) {
    if (std::chrono::steady_clock::now() >= deadline)
      co_return unexpected<SendFailure>(SendFailure{Error("timed out"), true});
    co_await stream.wake.wait_until(deadline);
  }
  // A stream that closed after its head arrived still counts as answered; an error in its body
  // shows up later in next_piece().
  if (!stream.head_done)
    co_return unexpected<SendFailure>(SendFailure{stream.error.value_or(Error("HTTP/2 stream closed")), false});
  AnswerHead h;
  h.status = stream.status;
  if (stream.content_length_seen) h.content_length = parse_content_length(stream.content_length);
  co_return H2Answer{h, std::move(ex)};
}

}  // namespace tarvek::station::web
