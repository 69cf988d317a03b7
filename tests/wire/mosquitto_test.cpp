// The codec against an MQTT 5 implementation we did not write: a mosquitto broker and its
// command-line clients, over plain TCP on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "tarvek-link/src/wire/ids.hpp"
#include "tarvek-link/src/wire/mqtt_stream.hpp"
#include "tarvek-link/src/wire/topic.hpp"
#include "tests/support/helpers.hpp"
#include "tests/support/wire/mosquitto.hpp"

namespace tarvek::link::mqtt {
namespace {

using tarvek::test::BackgroundProgram;
using tarvek::test::Mosquitto;

// A blocking client for one connection. It keeps the same read buffer across calls, so bytes that
// arrive along with one packet but belong to the next wait there for the following receive().
class TcpClient {
 public:
  // A failure to connect throws nothing and only leaves connected_ false, so a test has to check
  // connected() before it sends.
  explicit TcpClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // When socket() fails, && skips connect(), and the negative fd_ later makes the destructor
    // skip close().
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{5, 0};  // a broker that stays silent fails the test instead of hanging it
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~TcpClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return connected_; }

  // An encoding error returns through TRY before any byte is written. The kernel may take less
  // than the offered piece, so advance() gets the count really sent and the loop goes on from
  // there.
  Result<void> send(const Packet& p) {
    TRY(Bytes bytes, encode_packet(p));
    PieceWriter w(std::move(bytes));
    while (!w.done()) {
      auto piece = w.pending();
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
      // would end the whole test program.
      const ssize_t n = ::send(fd_, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n < 0) return fail(std::string("send: ") + std::strerror(errno));
      w.advance(static_cast<std::size_t>(n));
    }
    return {};
  }

  // A read timeout comes back as an error starting with "recv: ", while a connection closed by the
  // broker gives a count of 0, which read_packet reports as "MQTT stream ended".
  Result<Packet> receive() {
    return read_packet(buffer_, [&](std::span<std::uint8_t> into) -> Result<std::size_t> {
      const ssize_t n = ::recv(fd_, into.data(), into.size(), 0);
      if (n < 0) return fail(std::string("recv: ") + std::strerror(errno));
      return static_cast<std::size_t>(n);
    });
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  PacketBuffer buffer_;
};

const std::string SITE = "obs-1";
const std::string CLIENT_ID = "5b0a7f3e-9c1d-4a2b-8e6f-1d2c3b4a5f60";

TEST(WireMosquitto, CodecSpeaksWithARealBroker) {
  Mosquitto broker;
  const std::string port = std::to_string(broker.port());
  TcpClient client(broker.port());
  ASSERT_TRUE(client.connected());

  // Connect as the link does: clean start, keep alive 30 s, user name, no password.
  ASSERT_TRUE(client.send(Connect{CLIENT_ID, true, 30, "station:" + SITE, std::nullopt, std::nullopt, {}}));
  auto connack = client.receive();
  ASSERT_TRUE(connack) << connack.error().message() << "\n" << broker.log();
  ASSERT_TRUE(std::holds_alternative<ConnAck>(*connack)) << describe(*connack);
  EXPECT_EQ(std::get<ConnAck>(*connack).reason_code, 0x00);

  const std::string command_topic = Topic::command(SITE).render();
  // The SUBACK has to be in before mosquitto_pub runs, because the broker does not keep an
  // unretained message for later subscribers. The packet id must not be 0, and the SUBACK repeats
  // it.
  ASSERT_TRUE(client.send(Subscribe{1, {{command_topic, QoS::AtMostOnce, false, false, 0}}, {}}));
  auto suback = client.receive();
  ASSERT_TRUE(suback) << suback.error().message();
  ASSERT_TRUE(std::holds_alternative<SubAck>(*suback)) << describe(*suback);
  EXPECT_EQ(std::get<SubAck>(*suback).packet_id, 1);
  EXPECT_EQ(std::get<SubAck>(*suback).reason_codes, std::vector<std::uint8_t>{0x00});

  // A message published by mosquitto_pub reaches us with topic and payload intact, a small one
  // and one that spans many reads.
  const std::string small = "{\"id\":\"" + CLIENT_ID + "\",\"op\":\"mount.park\",\"args\":{\"name\":\"北\"}}";
  std::string large(100'000, 'x');
  // A full read piece is 16384 bytes, which is 630 * 26 + 4, so losing one would shift the letters
  // after it by four and the comparison below would show it.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  tarvek::test::write_file(broker.folder() / "large.txt", large);
  for (const auto& [payload, args] :
       {std::pair{small, std::vector<std::string>{"-m", small}},
        std::pair{large, std::vector<std::string>{"-f", (broker.folder() / "large.txt").string()}}}) {
    std::vector<std::string> cmd = {"-V", "mqttv5", "-h", "127.0.0.1", "-p", port, "-t", command_topic, "-q", "0"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    auto pub = tarvek::test::run_program("/usr/bin/mosquitto_pub", cmd);
    ASSERT_EQ(pub.exit_code, 0) << pub.err;
    auto msg = client.receive();
    ASSERT_TRUE(msg) << msg.error().message();
    ASSERT_TRUE(std::holds_alternative<Publish>(*msg)) << describe(*msg);
    const auto& p = std::get<Publish>(*msg);
    EXPECT_EQ(p.topic, command_topic);
    EXPECT_EQ(std::string(p.payload.begin(), p.payload.end()), payload);
    auto topic = Topic::parse(p.topic);
    ASSERT_TRUE(topic);
    EXPECT_EQ(*topic, Topic::command(SITE));
  }

  // A message we publish reaches mosquitto_sub. Our publishes before its subscription is in
  // place are dropped by the broker, so we publish until it has one.
  const std::string event_topic = Topic::event(SITE).render();
  const std::string event = "{\"detail\":{},\"kind\":\"started\",\"seq\":1,\"t\":1700000000.5}";
  // With -C 1 the program exits after its first message, so repeated publishes still leave a
  // single line in sub.out. With -W 5 it gives up by itself after five seconds.
  BackgroundProgram sub("/usr/bin/mosquitto_sub",
                        {"-V", "mqttv5", "-h", "127.0.0.1", "-p", port, "-t", event_topic, "-C", "1", "-W", "5"},
                        broker.folder() / "sub.out", broker.folder() / "sub.err");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!sub.poll() && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(client.send(Publish{false, QoS::AtMostOnce, false, event_topic, 0, {}, Bytes(event.begin(), event.end())}));
    sub.wait_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(sub.poll(), 0) << tarvek::test::read_file(broker.folder() / "sub.err");
  // mosquitto_sub ends each printed payload with a newline.
  EXPECT_EQ(tarvek::test::read_file(broker.folder() / "sub.out"), event + "\n");

  ASSERT_TRUE(client.send(PingReq{}));
  // This client subscribed to the command topic alone, so its own event messages do not come back
  // to it and the next packet is the answer to the ping.
  auto pong = client.receive();
  ASSERT_TRUE(pong) << pong.error().message();
  EXPECT_TRUE(std::holds_alternative<PingResp>(*pong)) << describe(*pong);

  // After our DISCONNECT the broker closes the connection.
  ASSERT_TRUE(client.send(Disconnect{}));
  auto end = client.receive();
  ASSERT_FALSE(end);
  // The exact text matters: a broker that kept the connection open would also make receive() fail,
  // but with the timeout's "recv: " error.
  EXPECT_EQ(end.error().message(), "MQTT stream ended");
}

}  // namespace
}  // namespace tarvek::link::mqtt
