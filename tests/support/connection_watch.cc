/*
 * Runs a loopback TCP listener on a background thread that accepts each connection, keeps up to
 * 256 bytes of whatever it sends within 200 ms, and closes it at once. The constructor opens the
 * sockets and a wake pipe, then starts serve(). serve() polls the listeners and the pipe's read
 * end, and appends each connection's first bytes to seen_ under mutex_. The query methods read
 * seen_ under that same mutex. The destructor writes to the pipe to end the loop before it joins
 * the thread and closes every descriptor.
 */
#include "support/connection_watch.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessil::test {
namespace {

// Returns a listening socket on the loopback address of `family`, or -1 with the socket closed if
// bind or listen fails; port 0 lets the system choose a free port. For IPv6, IPV6_V6ONLY keeps the
// socket off IPv4, so it does not clash with the IPv4 socket already bound to the same port.
int listen_on(int family, std::uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int bound = -1;
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (bound != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads the port as an IPv4 address, which fits the only socket passed here; on failure it returns
// 0, which listening() reports as not listening.
std::uint16_t port_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

}  // namespace

ConnectionWatch::ConnectionWatch() {
  int v4 = listen_on(AF_INET, 0);
  // Without the IPv4 socket, port_ stays 0 and no thread starts; the IPv6 socket is optional and
  // skipped if it fails.
  if (v4 < 0) return;
  listeners_.push_back(v4);
  port_ = port_of(v4);
  // The same port on ::1, so that a name resolving to either address is covered.
  if (int v6 = listen_on(AF_INET6, port_); v6 >= 0) listeners_.push_back(v6);
  // With no wake pipe the thread could never be stopped, so none is started and port_ is reset to
  // 0; the open listeners are still closed by the destructor.
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    port_ = 0;
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

ConnectionWatch::~ConnectionWatch() {
  // The single byte makes the wake descriptor readable, which is what ends serve(); the join must
  // come before the descriptors are closed.
  if (thread_.joinable()) {
    char byte = 1;
    (void)::write(wake_[1], &byte, 1);
    thread_.join();
  }
  for (int fd : listeners_) ::close(fd);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void ConnectionWatch::serve() {
  std::vector<pollfd> fds;
  for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
  fds.push_back({wake_[0], POLLIN, 0});
  for (;;) {
    for (auto& p : fds) p.revents = 0;
    // Any poll error other than an interrupted call ends the thread, and the recorded connections
    // stay as they were.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The wake pipe is the last entry, so any event on it, including a hang-up, stops serving
    // before more connections are accepted.
    if (fds.back().revents != 0) break;
    for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      int peer = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      // What the connection says first, when it says it at once; never waited for long.
      pollfd ready{peer, POLLIN, 0};
      std::string first;
      if (::poll(&ready, 1, 200) > 0) {
        char buffer[256];
        ssize_t n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
        // A connection that sent nothing in time, or that closed, is still counted and recorded as
        // an empty string.
        if (n > 0) first.assign(buffer, static_cast<std::size_t>(n));
      }
      // Turned away at once, so that whatever opened it learns so without waiting.
      ::close(peer);
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(first));
      arrived_.notify_all();
    }
  }
}

std::size_t ConnectionWatch::connections() const {
  std::lock_guard lock(mutex_);
  return seen_.size();
}

bool ConnectionWatch::wait_for_connection(std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  // Returns true at once if a connection was already seen; otherwise it waits until serve()
  // notifies or `bound` passes.
  return arrived_.wait_for(lock, bound, [this] { return !seen_.empty(); });
}

std::vector<std::string> ConnectionWatch::first_bytes() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

}  // namespace tessil::test
