// `openssl s_server` on 127.0.0.1 as a TLS test peer: started on a port the system picks,
// stopped and reaped when the object goes.
//
//   OpensslServer s({"-www", "-cert", pki.server().cert_pem, "-key", pki.server().key_pem,
//                    "-Verify", "1", "-CAfile", pki.root().cert_pem});
//   connect to 127.0.0.1:s.port()
//
// With "-www" a client that sends "GET / HTTP/1.0\r\n\r\n" gets a status page back; it names
// the client certificate the server received ("Client certificate" and its PEM).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvek::test::pki {

class OpensslServer {
 public:
  explicit OpensslServer(const std::vector<std::string>& args,
                         std::chrono::milliseconds start_timeout = std::chrono::seconds(10));
  ~OpensslServer();
  OpensslServer(const OpensslServer&) = delete;
  OpensslServer& operator=(const OpensslServer&) = delete;

  int port() const { return port_; }
  // What the server printed so far (standard output and standard error together).
  std::string output();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int in_fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::string output_;
  std::thread reader_;
};

}  // namespace tarvek::test::pki
