// HTTP/2 client connections over TLS on nghttp2. One session per connection, run by its own
// tasks on the HTTPS runtime; requests are streams on it and may run at the same time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nghttp2/nghttp2.h>

#include <boost/asio/awaitable.hpp>

#include "async/signal.hpp"
#include "tarvek-station/src/station/web/h1_connection.hpp"
#include "tarvek-station/src/station/web/pool.hpp"
#include "tarvek-station/src/station/web/request_head.hpp"
#include "tarvek-station/src/station/web/tls.hpp"

namespace tarvek::station::web {

struct H2Settings {
  std::chrono::milliseconds ping_interval{std::chrono::seconds(20)};
  std::chrono::milliseconds ping_timeout{std::chrono::seconds(10)};  // no answer: connection closed
};

// One request stream as the session fills it.
struct H2Stream {
  explicit H2Stream(const boost::asio::any_io_executor& ex) : wake(ex) {}
  std::int32_t id = -1;
  std::shared_ptr<const Bytes> body;
  std::size_t body_offset = 0;
  bool head_done = false;
  std::uint16_t status = 0;
  bool content_length_seen = false;
  std::string content_length;  // the first "content-length" value of the answer head
  std::deque<Bytes> data;
  bool closed = false;
  std::optional<Error> error;  // why the stream ended early
  async::Signal wake;
};

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(TlsStream stream, H2Settings settings);
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // The connection preface and our SETTINGS; the session's tasks start with drive_h2_connection.
  Result<void> handshake();
  bool is_closed() const { return closed_.load() || goaway_.load(); }
  boost::asio::any_io_executor executor() { return stream_.get_executor(); }

  Result<std::shared_ptr<H2Stream>> submit(const RequestHead& head, std::shared_ptr<const Bytes> body);
  void cancel_stream(const H2Stream& st);
  // Every sender is gone: say goodbye and end the connection.
  void finish();

  friend boost::asio::awaitable<void> drive_h2_connection(std::shared_ptr<H2Session> s);

 private:
  boost::asio::awaitable<void> read_loop();
  boost::asio::awaitable<void> write_loop();
  boost::asio::awaitable<void> ping_loop();
  void close(Error why);
  void wake_writer() { write_wake_.notify(); }
  std::shared_ptr<H2Stream> find(std::int32_t id);

  static int on_header(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*, std::size_t,
                       const std::uint8_t*, std::size_t, std::uint8_t, void*);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*,
                           std::size_t, void*);
  static int on_stream_close(nghttp2_session*, std::int32_t, std::uint32_t, void*);
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t,
                           std::uint32_t*, nghttp2_data_source*, void*);

  TlsStream stream_;
  H2Settings settings_;
  nghttp2_session* ng_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  async::Signal write_wake_;
  async::Signal ping_wake_;
  bool ping_answered_ = false;
  std::atomic<bool> closed_{false};
  std::atomic<bool> goaway_{false};
};

// The runtime tasks of one connection; they end when the connection ends, silently.
boost::asio::awaitable<void> drive_h2_connection(std::shared_ptr<H2Session> s);

// The shared sender of one HTTP/2 connection: copies of the pointer are its clones. When the
// last one is dropped the connection ends.
class H2Sender : public ConnectionSender {
 public:
  explicit H2Sender(std::shared_ptr<H2Session> s) : s_(std::move(s)) {}
  ~H2Sender() override;
  bool is_closed() const override { return s_->is_closed(); }
  const std::shared_ptr<H2Session>& session() const { return s_; }

 private:
  std::shared_ptr<H2Session> s_;
};

// One request on a session: resets its stream when dropped before the answer ended.
class H2Exchange {
 public:
  H2Exchange(std::shared_ptr<H2Session> s, std::shared_ptr<H2Stream> st)
      : s_(std::move(s)), st_(std::move(st)) {}
  H2Exchange(H2Exchange&&) = default;
  H2Exchange& operator=(H2Exchange&&) = default;
  ~H2Exchange();

  boost::asio::awaitable<H1Connection::BodyPiece> next_piece(std::chrono::milliseconds limit);
  H2Stream& stream() { return *st_; }

 private:
  std::shared_ptr<H2Session> s_;
  std::shared_ptr<H2Stream> st_;
};

struct H2Answer {
  AnswerHead head;
  H2Exchange exchange;
};

// The send stage on HTTP/2: hand the request over and wait for the answer head, all within
// `limit`.
boost::asio::awaitable<expected<H2Answer, SendFailure>> send_h2_with_timeout(
    std::chrono::seconds limit, const H2Sender& sender, const RequestHead& head,
    std::shared_ptr<const Bytes> body);

}  // namespace tarvek::station::web
