#pragma once

#include "service/http/connection.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tessil {

// Idle keep-alive connections by origin, bounded per origin and in origins.
// Thread-safe; a connection is either here or owned by exactly one request.
class ConnectionPool {
 public:
  ConnectionPool(std::size_t max_per_origin, std::chrono::milliseconds max_idle_time)
      : max_per_origin_(max_per_origin), max_idle_time_(max_idle_time) {}

  // The most recently used idle connection to `origin_key` that can still carry a
  // request; stale ones found on the way are closed.
  std::unique_ptr<HttpConnection> take(const std::string& origin_key);
  // Keeps a connection whose last answer was read to its end.
  void put(const std::string& origin_key, std::unique_ptr<HttpConnection> connection);
  std::size_t size() const;

  static constexpr std::size_t kMaxOrigins = 8;

 private:
  std::size_t max_per_origin_;
  std::chrono::milliseconds max_idle_time_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<std::unique_ptr<HttpConnection>>> idle_;
};

}  // namespace tessil
