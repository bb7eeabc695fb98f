/*
 * Gives transport tests both ends of one loopback TCP connection, plus blocking send and bounded
 * receive helpers for the peer end, whose receive goes straight to the socket's native handle.
 */
#include "support/tcp_peer.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>

namespace tessil::test {

namespace asio = boost::asio;
using asio::ip::tcp;

// Port 0 lets the kernel choose a free port; connect completes against the listen backlog before
// accept runs, and the acceptor closes on return, so no further connection can arrive.
TcpPair connect_loopback(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket peer = acceptor.accept();
  return TcpPair{std::move(client), std::move(peer)};
}

void peer_send(tcp::socket& peer, std::span<const std::uint8_t> bytes) {
  asio::write(peer, asio::buffer(bytes.data(), bytes.size()));
}

// One deadline bounds the whole call, not each read. The loop stops early on time-out, poll
// failure, peer close or recv error, then shrinks the result to the bytes that arrived.
Bytes peer_receive(tcp::socket& peer, std::size_t n, std::chrono::milliseconds wait) {
  Bytes out(n);
  std::size_t got = 0;
  const auto until = std::chrono::steady_clock::now() + wait;
  while (got < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{peer.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    const auto k = ::recv(peer.native_handle(), out.data() + got, n - got, 0);
    if (k <= 0) break;
    got += static_cast<std::size_t>(k);
  }
  out.resize(got);
  return out;
}

}  // namespace tessil::test
