// An HTTP/1.1 test server over TLS (Boost.Beast on OpenSSL) on 127.0.0.1, a port the system
// picks. It requires a client certificate signed by the given CA (unless told to take requests
// without one) and runs on a thread of its own.
//
// Paths:
//   /echo            200; body: "client SUBJECT\n" (the client certificate's subject in the
//                    one-line form), "METHOD TARGET\n", each request header "Name: value\n" as
//                    received, "\n", then the request body.
//   /bytes/N         200 with N bytes of a fixed pattern (pattern_byte) and their Content-Length
//   /status/N        status N, body "status N"
//   /files/NAME      200 with the file NAME of the document folder
//   /short/N         Content-Length N, N/2 bytes, then the connection is closed
//   /badlength       "Content-Length: abc"
//   /nolength/N      N bytes without a length, ended by closing the connection
//   /stall-head      the request is read and never answered
//   /stall-body/N    Content-Length N, N/2 bytes, then nothing more
// Modes (whole server): drop_reused: on every connection the first request is answered and the
// next one read and met with a silent close; close_after_answer: the connection is closed right
// after each answer (without "Connection: close"); announce_close: the same, announced with
// "Connection: close" in each answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace tarvek::test::https {

struct ServerOptions {
  std::filesystem::path cert_chain_pem;  // server leaf first
  std::filesystem::path key_pem;
  std::filesystem::path client_ca_pem;   // client certificates must chain to it
  bool offer_alpn = true;                // answer ALPN with "http/1.1"; false: agree on none
  bool require_client_certificate = true;  // false: asked for but optional (downloads go without)
  std::filesystem::path docroot;         // for /files/NAME
};

unsigned char pattern_byte(std::uint64_t i);

class HttpsServer {
 public:
  explicit HttpsServer(ServerOptions options);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  void set_drop_reused(bool on) { drop_reused_ = on; }
  void set_close_after_answer(bool on) { close_after_answer_ = on; }
  void set_announce_close(bool on) { announce_close_ = on; }
  int connections() const { return connections_; }  // TLS handshakes completed
  int requests() const { return requests_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<bool> drop_reused_{false};
  std::atomic<bool> close_after_answer_{false};
  std::atomic<bool> announce_close_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::thread thread_;
  friend struct Impl;
};

}  // namespace tarvek::test::https
