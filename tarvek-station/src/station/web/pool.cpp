/*
 * Keeps client connections for reuse, one entry per pool key, next to the counters used by the
 * status report. An HTTP/1.1 connection leaves the map when taken and must be put back to be found
 * again, while an HTTP/2 connection stays listed and is shared by its takers. Staleness is judged
 * on take, so a closed or expired entry stays in the map until its key is taken, replaced or
 * forgotten. One mutex guards the map, and removed entries are destroyed after it is released.
 */
#include "tarvek-station/src/station/web/pool.hpp"

#include "tarvek-station/src/station/web/timing.hpp"

namespace tarvek::station::web {

namespace {

ConnectionPool::Clock::duration idle_time(ConnectionPool::Clock::time_point since,
                                          ConnectionPool::Clock::time_point now) {
  // Without this clamp a negative idle time would become a huge idle_seconds in rows(), which
  // casts the count to unsigned.
  if (since >= now) return ConnectionPool::Clock::duration::zero();
  return now - since;
}

}  // namespace

ConnectionPool::ConnectionPool(std::function<Clock::time_point()> now,
                               std::chrono::milliseconds max_idle)
    : now_(std::move(now)), max_idle_(max_idle) {}

// Nothing is swept here; entries already kept meet the new limit at their next take().
void ConnectionPool::set_max_idle(std::chrono::milliseconds max_idle) {
  std::lock_guard lock(m_);
  max_idle_ = max_idle;
}

void ConnectionPool::put(const PoolKey& key, PooledConnection conn) {
  std::optional<Entry> replaced;  // ends after the lock is released
  std::lock_guard lock(m_);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    replaced = std::move(it->second);
    it->second = Entry{std::move(conn), now_()};
  } else {
    entries_.emplace(key, Entry{std::move(conn), now_()});
  }
}

std::optional<PooledConnection> ConnectionPool::take(const PoolKey& key) {
  std::optional<Entry> dropped;  // destroyed after the lock is released
  std::lock_guard lock(m_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  dropped = std::move(it->second);
  entries_.erase(it);
  Entry& e = *dropped;
  if (!e.conn.sender || e.conn.sender->is_closed()) return std::nullopt;
  // Fresh up to and including the limit; a time in the future counts as no idle time.
  if (idle_time(e.since, now_()) > max_idle_) return std::nullopt;
  // The entry goes back with its old time, so taking it does not extend its life: with a limit of
  // 600 s, a connection put at 0 s is given out at 600 s but dropped at 601 s unless put() renewed
  // it. The copy must precede the move below, which empties e.conn.
  if (e.conn.protocol == Protocol::Http2) entries_.emplace(key, Entry{e.conn, e.since});
  PooledConnection out = std::move(e.conn);
  return out;
}

void ConnectionPool::forget(const PoolKey& key, bool is_h2) {
  // take() already removed the HTTP/1.1 connection, so an entry now under this key would be a
  // different one.
  if (!is_h2) return;
  std::optional<Entry> dropped;
  std::lock_guard lock(m_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  dropped = std::move(it->second);
  entries_.erase(it);
}

void ConnectionPool::forget_if(const PoolKey& key, const std::shared_ptr<ConnectionSender>& sender) {
  std::optional<Entry> dropped;
  std::lock_guard lock(m_);
  auto it = entries_.find(key);
  // Comparing pointers spares a newer connection that was put under the same key in the meantime.
  if (it == entries_.end() || it->second.conn.sender != sender) return;
  dropped = std::move(it->second);
  entries_.erase(it);
}

nlohmann::json ConnectionPool::rows() const {
  nlohmann::json out = nlohmann::json::array();
  std::lock_guard lock(m_);
  auto now = now_();
  for (const auto& [key, e] : entries_) {
    if (!e.conn.sender || e.conn.sender->is_closed()) continue;
    // Rounds down: 59.9 s is reported as 59.
    auto idle = std::chrono::duration_cast<std::chrono::seconds>(idle_time(e.since, now));
    out.push_back({{"host", key.host + ":" + std::to_string(key.port)},
                   {"idle_seconds", static_cast<std::uint64_t>(idle.count())},
                   {"protocol", e.conn.protocol == Protocol::Http2 ? "h2" : "http/1.1"}});
  }
  return out;
}

std::size_t ConnectionPool::size() const {
  std::lock_guard lock(m_);
  return entries_.size();
}

void HttpsCounters::add(Which w) {
  std::lock_guard lock(m_);
  switch (w) {
    case Which::OpenedH2: ++v_.opened_h2; break;
    case Which::OpenedHttp1: ++v_.opened_http1; break;
    case Which::Reused: ++v_.reused; break;
    case Which::Resent: ++v_.resent; break;
  }
}

CounterValues HttpsCounters::read() const {
  std::lock_guard lock(m_);
  return v_;
}

// Both live until the process ends (never destroyed, so exit cannot race the runtime thread).
ConnectionPool& connection_pool() {
  // The configured limit is read once, on the first call; later changes go through set_max_idle().
  static auto* pool = new ConnectionPool(ConnectionPool::Clock::now, https_timing().pool_max_idle);
  return *pool;
}

HttpsCounters& https_counters() {
  static auto* c = new HttpsCounters;
  return *c;
}

void put_connection(const PoolKey& key, PooledConnection conn) { connection_pool().put(key, std::move(conn)); }
std::optional<PooledConnection> take_connection(const PoolKey& key) { return connection_pool().take(key); }
void forget_connection(const PoolKey& key, bool is_h2) { connection_pool().forget(key, is_h2); }
nlohmann::json pool_rows() { return connection_pool().rows(); }

nlohmann::json pool_status() {
  nlohmann::json kept = pool_rows();  // the pool's mutex is released before the counters are read
  CounterValues c = https_counters().read();
  return {{"kept", std::move(kept)},
          {"opened", {{"h2", c.opened_h2}, {"http/1.1", c.opened_http1}}},
          {"resent", c.resent},
          {"reused", c.reused}};
}

}  // namespace tarvek::station::web
