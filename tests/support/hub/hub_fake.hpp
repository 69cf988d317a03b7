// The hub's night-log endpoint for the tests: HTTP/1.1 over TLS on 127.0.0.1 (a port the system
// picks), client certificate required and checked against the given CA. It records every
// request and answers each with the next scripted status (200 when the script is empty).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvek::station::test {

struct HubRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lowercase
  std::string body;
  std::string client_subject;  // one-line form, e.g. "/CN=site-test"
};

struct HubAnswer {
  int status = 200;
  std::string body = "ok";
};

class FakeHub {
 public:
  // Listens on `address` (an IPv4 loopback address) at `port`, 0 for one the system picks.
  FakeHub(const std::filesystem::path& cert_chain_pem, const std::filesystem::path& key_pem,
          const std::filesystem::path& client_ca_pem, const std::string& address = "127.0.0.1",
          std::uint16_t port = 0);
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  // "localhost:PORT", as the night log's host.
  std::string host() const;
  std::uint16_t port() const { return port_; }
  void script(std::vector<HubAnswer> answers);
  std::vector<HubRequest> requests();

 private:
  void accept_loop();
  void serve(int fd);

  struct Tls;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::deque<HubAnswer> script_;
  std::vector<HubRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace tarvek::station::test
