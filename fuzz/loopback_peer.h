#pragma once

// A scripted peer on 127.0.0.1 for targets whose reader only reads from a socket:
// the real client connects to it, and it answers with the fuzz input. Both sides
// run as coroutines on one io_context, so an input is replayed byte for byte.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

namespace asio = boost::asio;
using asio::ip::tcp;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Listens on an ephemeral loopback port for the whole run.
inline tcp::acceptor loopback_acceptor(asio::io_context& io) {
  return tcp::acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
}

// Reads until `got` holds `end` or `cap` bytes; false on end of stream or error.
inline asio::awaitable<bool> read_until_text(tcp::socket& socket, std::string& got, std::string_view end,
                                             std::size_t cap) {
  std::array<char, 4096> piece;
  while (got.find(end) == std::string::npos) {
    if (got.size() >= cap) co_return false;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(piece), kTuple);
    if (ec || n == 0) co_return false;
    got.append(piece.data(), n);
  }
  co_return true;
}

// Fills `out`; false on end of stream or error.
inline asio::awaitable<bool> read_exactly(tcp::socket& socket, std::span<std::uint8_t> out) {
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(out.data(), out.size()), kTuple);
  co_return !ec && n == out.size();
}

// Writes `copies` copies of `tail` from one reused buffer, so that a large
// answer costs no large allocation; false when the client stopped taking them.
inline asio::awaitable<bool> write_copies(tcp::socket& socket, std::span<const std::uint8_t> tail, std::size_t copies) {
  if (tail.empty() || copies == 0) co_return true;
  const std::size_t per_buffer = std::max<std::size_t>(1, 65536 / tail.size());
  std::vector<std::uint8_t> buffer;
  for (std::size_t i = 0; i < std::min(per_buffer, copies); ++i) buffer.insert(buffer.end(), tail.begin(), tail.end());
  while (copies > 0) {
    const std::size_t now = std::min(per_buffer, copies);
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(buffer.data(), now * tail.size()), kTuple);
    if (ec) co_return false;
    copies -= now;
  }
  co_return true;
}

// Sends `bytes` and then `copies` more copies of `tail`, ends the sending side,
// then waits for the client to close (so that the client, not the peer, keeps the
// closed connection's TIME_WAIT, and no reset throws away what the client has
// not read yet).
inline asio::awaitable<void> answer_and_close(tcp::socket& socket, std::span<const std::uint8_t> bytes,
                                              std::span<const std::uint8_t> tail = {}, std::size_t copies = 0) {
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kTuple);
  (void)written;
  boost::system::error_code ignored;
  if (!write_ec && co_await write_copies(socket, tail, copies)) socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 4096> drain;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(drain), kTuple);
    if (ec || n == 0) break;
  }
  socket.close(ignored);
}

}  // namespace fuzz
