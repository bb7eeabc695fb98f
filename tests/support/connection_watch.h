#pragma once

// A loopback listener that takes every connection, notes its first bytes and
// closes it: for tests that prove a program opens no connection at all. It listens
// on 127.0.0.1 and, when the system has it, on ::1, at the same port.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessil::test {

class ConnectionWatch {
 public:
  ConnectionWatch();
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;
  ~ConnectionWatch();

  bool listening() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }

  std::size_t connections() const;
  // True once a connection came, waiting at most `bound` for one.
  bool wait_for_connection(std::chrono::milliseconds bound) const;
  // The first bytes each connection sent (at most a line's worth), as they came.
  std::vector<std::string> first_bytes() const;

 private:
  void serve();

  std::uint16_t port_ = 0;
  std::vector<int> listeners_;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<std::string> seen_;
  std::thread thread_;
};

}  // namespace tessil::test
