#pragma once

// A raw TCP peer over loopback for transport tests: one connected pair of sockets,
// the client side driven by the code under test on an io_context, the peer side
// written and read with plain blocking calls bounded by a receive time-out.

#include "orbits/endpoint.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace tessil::test {

struct TcpPair {
  boost::asio::ip::tcp::socket client;
  boost::asio::ip::tcp::socket peer;
};

// A connected pair on 127.0.0.1, both sockets bound to `io`.
TcpPair connect_loopback(boost::asio::io_context& io);

// Blocking send of all bytes from the peer side.
void peer_send(boost::asio::ip::tcp::socket& peer, std::span<const std::uint8_t> bytes);
// Up to `n` bytes that arrived at the peer within `wait` (fewer when the client sent fewer).
Bytes peer_receive(boost::asio::ip::tcp::socket& peer, std::size_t n,
                   std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

// Runs `task` on `io` until it and all work it started are done, at most `limit`.
// Returns nothing when the limit passed first (a hang), so tests fail instead of hanging.
template <class T>
std::optional<T> run_task(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                          std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  io.run_for(limit);
  if (!io.stopped()) return std::nullopt;
  return future.get();
}

}  // namespace tessil::test
