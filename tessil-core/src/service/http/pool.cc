/*
 * Keeps idle connections per origin key in deques, newest at the back. take pops from the back,
 * setting aside expired or unusable ones, so the most recently used good one is returned. put
 * stamps the idle time and appends, dropping the oldest past the per-origin limit and a whole
 * origin once kMaxOrigins keys exist.
 */
#include "service/http/pool.h"

#include <vector>

namespace tessil {

std::unique_ptr<HttpConnection> ConnectionPool::take(const std::string& origin_key) {
  std::vector<std::unique_ptr<HttpConnection>> stale;  // closed outside the lock
  std::unique_ptr<HttpConnection> found;
  {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(origin_key);
    if (it == idle_.end()) return nullptr;
    auto& queue = it->second;
    auto oldest_allowed = HttpConnection::Clock::now() - max_idle_time_;
    while (!queue.empty()) {
      std::unique_ptr<HttpConnection> candidate = std::move(queue.back());
      queue.pop_back();
      if (candidate->idle_since() >= oldest_allowed && candidate->reusable()) {
        found = std::move(candidate);
        break;
      }
      stale.push_back(std::move(candidate));
    }
    // Empty origins are removed, so put's origin count stays exact and its back() calls never meet
    // an empty deque.
    if (queue.empty()) idle_.erase(it);
  }
  return found;
}

void ConnectionPool::put(const std::string& origin_key, std::unique_ptr<HttpConnection> connection) {
  // A limit of zero disables pooling: the connection is destroyed on return.
  if (max_per_origin_ == 0) return;
  // Declared before the lock, so an evicted connection is closed after the lock is released.
  std::unique_ptr<HttpConnection> evicted;
  std::lock_guard lock(mutex_);
  if (!idle_.contains(origin_key) && idle_.size() >= kMaxOrigins) {
    // Make room by dropping the origin whose newest connection idled longest.
    auto victim = idle_.begin();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->second.back()->idle_since() < victim->second.back()->idle_since()) victim = it;
    }
    idle_.erase(victim);
  }
  auto& queue = idle_[origin_key];
  connection->mark_idle();
  queue.push_back(std::move(connection));
  if (queue.size() > max_per_origin_) {
    // With a limit of 4, the fifth put drops the connection idle longest.
    evicted = std::move(queue.front());
    queue.pop_front();
  }
}

std::size_t ConnectionPool::size() const {
  std::lock_guard lock(mutex_);
  std::size_t total = 0;
  for (const auto& [key, queue] : idle_) total += queue.size();
  return total;
}

}  // namespace tessil
