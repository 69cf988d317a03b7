// The process-wide pool of client connections and the HTTPS counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvek::station::web {

using Bytes = std::vector<unsigned char>;

struct PoolKey {
  std::string host;
  std::uint16_t port = 443;
  std::optional<Bytes> client_certificate;  // DER of the identity's leaf certificate
  auto operator<=>(const PoolKey&) const = default;
};

enum class Protocol { Http1, Http2 };

// The request sender of one client connection. HTTP/2 senders are shared (all copies send on
// the same connection); an HTTP/1.1 sender has one holder at a time. Dropping the last holder
// ends the connection.
class ConnectionSender {
 public:
  virtual ~ConnectionSender() = default;
  // The connection's task has ended (closed by the server, an unanswered ping, an error).
  // Answers from local state, without network traffic; safe from any thread.
  virtual bool is_closed() const = 0;
};

struct PooledConnection {
  Protocol protocol = Protocol::Http1;
  std::shared_ptr<ConnectionSender> sender;
};

class ConnectionPool {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ConnectionPool(std::function<Clock::time_point()> now = Clock::now,
                          std::chrono::milliseconds max_idle = std::chrono::seconds(600));

  void set_max_idle(std::chrono::milliseconds max_idle);
  void put(const PoolKey& key, PooledConnection conn);
  std::optional<PooledConnection> take(const PoolKey& key);
  void forget(const PoolKey& key, bool is_h2);
  // Removes the key's entry only when it holds this very sender.
  void forget_if(const PoolKey& key, const std::shared_ptr<ConnectionSender>& sender);
  nlohmann::json rows() const;
  std::size_t size() const;  // entries held, closed ones included

 private:
  struct Entry {
    PooledConnection conn;
    Clock::time_point since;
  };
  std::function<Clock::time_point()> now_;
  mutable std::mutex m_;
  std::chrono::milliseconds max_idle_;
  std::map<PoolKey, Entry> entries_;
};

struct CounterValues {
  std::uint64_t opened_h2 = 0;
  std::uint64_t opened_http1 = 0;
  std::uint64_t reused = 0;
  std::uint64_t resent = 0;
};

// Process-wide counters under their own mutex; they only grow.
class HttpsCounters {
 public:
  enum class Which { OpenedH2, OpenedHttp1, Reused, Resent };
  void add(Which w);
  CounterValues read() const;

 private:
  mutable std::mutex m_;
  CounterValues v_;
};

ConnectionPool& connection_pool();
HttpsCounters& https_counters();

void put_connection(const PoolKey& key, PooledConnection conn);
std::optional<PooledConnection> take_connection(const PoolKey& key);
void forget_connection(const PoolKey& key, bool is_h2);
nlohmann::json pool_rows();
// {"kept":[{"host","idle_seconds","protocol"}...],"opened":{"h2","http/1.1"},"resent","reused"}
nlohmann::json pool_status();

}  // namespace tarvek::station::web
