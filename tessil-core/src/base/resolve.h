#pragma once

// Host-name resolution that its caller can give up at any moment.
//
// The system resolver cannot be interrupted once it runs, and the runtime's own
// resolver runs every lookup on one shared thread that the event loop joins
// when it ends: a slow name server would hold up every later lookup, every time
// limit and every stop. Here each lookup runs on a thread of its own that
// nobody waits for: the caller leaves at its deadline or when it is cancelled,
// and the late answer is dropped without touching the caller's event loop.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessil {

using ResolvedAddresses = std::vector<boost::asio::ip::tcp::endpoint>;

// Lookups that may run at once, abandoned ones included. A further lookup waits,
// without a thread, until one of them ends; lookups waiting take their turns in order.
inline constexpr std::size_t kMaxRunningLookups = 16;

// The addresses of `host` (a name or an address without brackets) and `port`,
// in the resolver's order. An address is taken as it is, without a lookup.
// Fails with the resolver's error, with `boost::asio::error::timed_out` when
// `deadline` passes first, or with `boost::asio::error::operation_aborted` when
// the await is cancelled; either way it returns at once, whether it was still
// waiting for its turn or its lookup runs, which is then left to finish unwatched.
boost::asio::awaitable<boost::system::result<ResolvedAddresses>> resolve_host(
    std::string host, std::uint16_t port, std::chrono::steady_clock::time_point deadline);

}  // namespace tessil
