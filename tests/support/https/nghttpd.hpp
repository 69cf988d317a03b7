// nghttpd (the nghttp2 project's HTTP/2 server) on 127.0.0.1 as a test peer: TLS with a
// required client certificate, serving a document folder. Started on a port chosen at run
// time; stopped and reaped when the object goes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tarvek::test::https {

struct NghttpdOptions {
  std::filesystem::path cert_chain_pem;
  std::filesystem::path key_pem;
  std::filesystem::path docroot;
  bool verbose = false;          // frames and headers go to the output file
  bool require_client_certificate = true;  // false for requests made without the identity
  std::vector<std::string> extra;  // more options, e.g. "--echo-upload"
};

class Nghttpd {
 public:
  explicit Nghttpd(NghttpdOptions options);
  ~Nghttpd();
  Nghttpd(const Nghttpd&) = delete;
  Nghttpd& operator=(const Nghttpd&) = delete;

  std::uint16_t port() const { return port_; }
  std::string output() const;  // what the server printed

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::filesystem::path out_;
};

// A TCP relay from 127.0.0.1 (a port of its own) to a loopback port. freeze() stops it passing
// anything from the server to the client (the bytes are held back), as a peer that fell silent.
class TcpRelay {
 public:
  explicit TcpRelay(std::uint16_t target);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;
  std::uint16_t port() const { return port_; }
  void freeze();

  struct Impl;

 private:
  Impl* impl_;
  std::uint16_t port_ = 0;
};

// Whether a program can be found (tests skip when a peer is missing).
bool have_program(const std::string& path);

}  // namespace tarvek::test::https
