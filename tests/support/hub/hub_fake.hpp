// The hub's HTTPS interface for the tests: HTTP/1.1 over TLS on 127.0.0.1 (a port the system
// picks). It records every request with the subject of the client certificate that came with
// it, and answers, in this order of precedence:
//   1. a route for the request's method and path (the target without its query);
//   2. a GET under a download prefix: the file of that name in the download folder, with its
//      Content-Length (404 when there is none);
//   3. the next scripted answer;
//   4. 200 "ok".
// Client certificates: the three-path constructor requires one that chains to the given CA; with
// HubOptions a certificate is asked for only when a CA is named, and required only when
// require_client_certificate is set.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvek::station::test {

struct HubRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lowercase
  std::string body;
  std::string client_subject;  // one-line form, e.g. "/CN=site-test"; empty without a certificate
};

struct HubAnswer {
  int status = 200;
  std::string body = "ok";
};

struct HubOptions {
  std::filesystem::path client_ca_pem;      // empty: no client certificate is asked for
  bool require_client_certificate = false;  // a handshake without one fails
  std::string address = "127.0.0.1";        // the IPv4 loopback address it listens on
  std::uint16_t port = 0;                   // 0: one the system picks
};

class FakeHub {
 public:
  using Handler = std::function<HubAnswer(const HubRequest&)>;

  FakeHub(const std::filesystem::path& cert_chain_pem, const std::filesystem::path& key_pem,
          const std::filesystem::path& client_ca_pem);
  FakeHub(const std::filesystem::path& cert_chain_pem, const std::filesystem::path& key_pem, HubOptions options);
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  // "localhost:PORT", as the night log's host.
  std::string host() const;
  // "https://localhost:PORT", as the installer's hub origin.
  std::string origin() const;
  std::uint16_t port() const { return port_; }

  void script(std::vector<HubAnswer> answers);
  // Every request for method and path is answered by the handler (a later route for the same
  // pair replaces it). The handler runs on the connection's thread.
  void route(const std::string& method, const std::string& path, Handler handler);
  // The answers in turn; the last one is repeated once the others are used.
  void route(const std::string& method, const std::string& path, std::vector<HubAnswer> answers);
  // GET prefix + NAME serves dir / NAME. The prefix begins and ends with "/"; names with an
  // empty, "." or ".." segment are not served.
  void serve_downloads(const std::string& prefix, const std::filesystem::path& dir);

  std::vector<HubRequest> requests();

 private:
  void start(const std::filesystem::path& cert_chain_pem, const std::filesystem::path& key_pem,
             const HubOptions& options);
  void accept_loop();
  void serve(int fd);

  struct Tls;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::deque<HubAnswer> script_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<std::pair<std::string, std::filesystem::path>> downloads_;
  std::vector<HubRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace tarvek::station::test
