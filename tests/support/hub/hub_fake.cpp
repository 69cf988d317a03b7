/*
 * Serves scripted HTTPS answers to a client under test and keeps a record of what it asked.
 * start() sets up TLS and the listener and launches the accept thread, which gives every
 * connection a worker thread running serve(). A worker reads requests in turn from its connection,
 * picks the source of the answer and records the request under mu_, then sends the answer without
 * the lock. The same lock guards the script, routes and downloads, so tests can change answers
 * while connections are open. Workers shut their sockets down, but the destructor closes them,
 * after all threads have ended.
 */
#include "tests/support/hub/hub_fake.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>
#include <csignal>
#include <stdexcept>

namespace tarvek::station::test {

// Owns the context. tls_ is built before the constructor body calls start(), so a throw from there
// still frees it.
struct FakeHub::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

FakeHub::FakeHub(const std::filesystem::path& cert_chain_pem, const std::filesystem::path& key_pem,
                 const std::filesystem::path& client_ca_pem)
    : tls_(std::make_unique<Tls>()) {
  start(cert_chain_pem, key_pem, HubOptions{client_ca_pem, true});
}

FakeHub::FakeHub(const std::filesystem::path& cert_chain_pem, const std::filesystem::path& key_pem,
                 HubOptions options)
    : tls_(std::make_unique<Tls>()) {
  start(cert_chain_pem, key_pem, options);
}

void FakeHub::start(const std::filesystem::path& cert_chain_pem, const std::filesystem::path& key_pem,
                    const HubOptions& options) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that went away must not end the test process
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  // The chain file goes first: loading the key then checks it against the certificate already in
  // the context, and a mismatch fails.
  if (!tls_->ctx || SSL_CTX_use_certificate_chain_file(tls_->ctx, cert_chain_pem.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls_->ctx, key_pem.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("fake hub: TLS setup failed");
  }
  SSL_CTX_set_min_proto_version(tls_->ctx, TLS1_2_VERSION);
  if (!options.client_ca_pem.empty()) {
    if (SSL_CTX_load_verify_locations(tls_->ctx, options.client_ca_pem.c_str(), nullptr) != 1) {
      throw std::runtime_error("fake hub: cannot read the client CA");
    }
    // SSL_VERIFY_PEER alone asks for a certificate and lets a client without one through; the
    // second flag fails that handshake. A certificate that is sent must chain to the CA either
    // way.
    int mode = SSL_VERIFY_PEER | (options.require_client_certificate ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0);
    SSL_CTX_set_verify(tls_->ctx, mode, nullptr);
    SSL_CTX_set_verify_depth(tls_->ctx, 4);
  } else if (options.require_client_certificate) {
    throw std::runtime_error("fake hub: a required client certificate needs a CA");
  }

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options.port);
  if (::inet_pton(AF_INET, options.address.c_str(), &addr.sin_addr) != 1) {
    throw std::runtime_error("fake hub: bad address " + options.address);
  }
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("fake hub: cannot listen on " + options.address + ":" + std::to_string(options.port) +
                             ": " + std::strerror(err));
  }
  port_ = ntohs(addr.sin_port);
  // Started last, since accept_loop() and the workers use the context and listener set up above.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: the shutdown of the listener wakes accept4, and the acceptor's join ends the
// growth of open_fds_ and workers_. Shutting the connections down then ends reads that workers
// block in. The joins run without mu_, which a worker may still need to finish its request.
FakeHub::~FakeHub() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  for (int fd : open_fds_) ::close(fd);
}

std::string FakeHub::host() const { return "localhost:" + std::to_string(port_); }

std::string FakeHub::origin() const { return "https://" + host(); }

void FakeHub::script(std::vector<HubAnswer> answers) {
  std::lock_guard lock(mu_);
  script_.assign(answers.begin(), answers.end());
}

void FakeHub::route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[{method, path}] = std::move(handler);
}

void FakeHub::route(const std::string& method, const std::string& path, std::vector<HubAnswer> answers) {
  if (answers.empty()) throw std::invalid_argument("fake hub: a route needs an answer");
  // The queue sits behind a shared pointer because serve() calls a copy of the handler, and all
  // copies must draw from one queue.
  auto queue = std::make_shared<std::deque<HubAnswer>>(answers.begin(), answers.end());
  // Handlers run on connection threads; the queue has its own lock.
  auto queue_mu = std::make_shared<std::mutex>();
  route(method, path, [queue, queue_mu](const HubRequest&) {
    std::lock_guard lock(*queue_mu);
    HubAnswer a = queue->front();
    // With answers 503 and 200, the first request takes 503 and leaves one entry; every later one
    // gets 200.
    if (queue->size() > 1) queue->pop_front();
    return a;
  });
}

void FakeHub::serve_downloads(const std::string& prefix, const std::filesystem::path& dir) {
  if (prefix.empty() || prefix.front() != '/' || prefix.back() != '/') {
    throw std::invalid_argument("fake hub: a download prefix begins and ends with /");
  }
  std::lock_guard lock(mu_);
  downloads_.emplace_back(prefix, dir);
}

// Returns a copy taken under the lock, so the caller can read it while workers go on recording.
std::vector<HubRequest> FakeHub::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeHub::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t");
  auto e = s.find_last_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

bool write_all(SSL* ssl, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A download name that stays inside its folder: segments neither empty nor "." nor "..".
bool safe_download_name(std::string_view name) {
  if (name.empty()) return false;
  std::size_t pos = 0;
  for (;;) {
    std::size_t slash = name.find('/', pos);
    std::string_view seg = name.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    // "a/b" passes as segments a and b; "a/" fails on the empty one after the slash, and "/a" on
    // the empty one before it.
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    pos = slash + 1;
  }
}

std::string head_text(int status, std::uint64_t length) {
  return "HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Length: " + std::to_string(length) +
         "\r\nContent-Type: text/plain\r\n\r\n";
}

// The head and the file in pieces; false when the client went away. A file that cannot be
// opened is answered 404.
bool send_file(SSL* ssl, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::error_code ec;
  // 9 is the length of "not found". The regular-file test also brings the name of a folder here.
  if (!in || !std::filesystem::is_regular_file(file, ec)) return write_all(ssl, head_text(404, 9) + "not found");
  std::uint64_t size = std::filesystem::file_size(file, ec);
  if (ec) return write_all(ssl, head_text(404, 9) + "not found");
  if (!write_all(ssl, head_text(200, size))) return false;
  std::vector<char> buf(1 << 20);
  std::uint64_t left = size;
  while (left > 0) {
    // Never asks for more than the announced size, even if the file grows meanwhile: 2.5 MiB goes
    // out as 1, 1 and 0.5 MiB.
    in.read(buf.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(left, buf.size())));
    auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) return false;  // the file shrank: end the connection rather than lie about the length
    if (!write_all(ssl, std::string_view(buf.data(), got))) return false;
    left -= got;
  }
  return true;
}

}  // namespace

void FakeHub::serve(int fd) {
  SSL* ssl = SSL_new(tls_->ctx);
  SSL_set_fd(ssl, fd);
  std::string subject;
  if (SSL_accept(ssl) == 1) {
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      char buf[512];
      X509_NAME_oneline(X509_get_subject_name(peer), buf, sizeof buf);
      subject = buf;
      X509_free(peer);
    }
    // Outlives each request: a read may bring bytes beyond the current one, and they begin the
    // next.
    std::string in;
    char buf[16384];
    for (bool open = true; open;) {
      // One request: the head, then Content-Length bytes of body.
      std::size_t head_end;
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) {
          open = false;
          break;
        }
        in.append(buf, static_cast<std::size_t>(n));
      }
      if (!open) break;
      HubRequest req;
      req.client_subject = subject;
      std::string head = in.substr(0, head_end);
      in.erase(0, head_end + 4);
      std::size_t line_end = head.find("\r\n");
      std::string request_line = head.substr(0, line_end);
      auto sp1 = request_line.find(' ');
      auto sp2 = request_line.find(' ', sp1 + 1);
      req.method = request_line.substr(0, sp1);
      // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
      // from 4 on, and path below becomes "/a".
      req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        auto e = head.find("\r\n", pos);
        // The last header line has no line end, as head stops before the blank line; pos then
        // lands past the end and the loop stops.
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) req.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
        pos = e + 2;
      }
      std::size_t length = req.headers.contains("content-length") ? std::stoul(req.headers["content-length"]) : 0;
      while (in.size() < length) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) {
          open = false;
          break;
        }
        in.append(buf, static_cast<std::size_t>(n));
      }
      if (!open) break;
      req.body = in.substr(0, length);
      in.erase(0, length);
      std::string path = req.target.substr(0, req.target.find('?'));
      const std::string method = req.method;
      Handler handler;
      std::filesystem::path file;
      bool is_download = false;
      HubAnswer answer;
      {
        // One lock covers choice and record, so two connections cannot take the same scripted
        // answer, and the request is on record before its answer goes out. The handler is copied
        // for use after the lock is released.
        std::lock_guard lock(mu_);
        if (auto it = routes_.find({method, path}); it != routes_.end()) {
          handler = it->second;
        } else if (method == "GET") {
          for (const auto& [prefix, dir] : downloads_) {
            if (path.starts_with(prefix)) {
              // Set even when the name is refused and file stays empty: that is answered 404 and
              // does not use up a scripted answer. The first matching prefix wins, in the order of
              // registration.
              is_download = true;
              std::string name = path.substr(prefix.size());
              if (safe_download_name(name)) file = dir / name;
              break;
            }
          }
        }
        if (!handler && !is_download && !script_.empty()) {
          answer = script_.front();
          script_.pop_front();
        }
        requests_.push_back(req);
      }
      bool sent;
      if (handler) {
        // Called without mu_, so a handler may itself call requests(), script() or route() on the
        // hub without a deadlock.
        answer = handler(req);
        sent = write_all(ssl, head_text(answer.status, answer.body.size()) + answer.body);
      } else if (is_download) {
        sent = file.empty() ? write_all(ssl, head_text(404, 9) + "not found") : send_file(ssl, file);
      } else {
        sent = write_all(ssl, head_text(answer.status, answer.body.size()) + answer.body);
      }
      if (!sent) break;
    }
  }
  SSL_shutdown(ssl);
  // SSL_set_fd leaves the descriptor to the caller, so this does not close fd.
  SSL_free(ssl);
  ::shutdown(fd, SHUT_RDWR);  // closed with the others when the hub goes, so no number is reused meanwhile
}

}  // namespace tarvek::station::test
