#pragma once

// Opening one Orbits Remote connection: TCP (bound to the chosen adapter), the
// 85-byte hello and answer, and the service directory that names the Result
// Manager all view traffic is addressed to.

#include "base/error.h"
#include "orbits/metrics.h"
#include "service/native_bounds.h"
#include "orbits/endpoint.h"
#include "orbits/link.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessil {

inline constexpr std::size_t kHelloSize = 85;
inline constexpr std::uint16_t kClientViewLocal = 56;

// Who this client says it is; made anew for every connection.
struct ClientIdentity {
  std::string name;  // "QNTessil-" and a version-4 UUID in its 32-digit simple form
  std::uint64_t node = 1;
  std::uint32_t pid = 0;
  std::uint16_t local = kClientViewLocal;
};

// Where the session's requests go and where their answers come back to.
struct SessionRoute {
  Endpoint result_manager;
  Endpoint client;  // {node, pid, 56}

  friend bool operator==(const SessionRoute&, const SessionRoute&) = default;
};

struct NativeConnection {
  NativeLink link;
  SessionRoute route;
};

// The identifier of the running process (operating-system specific).
std::uint32_t current_process_id();

ClientIdentity new_client_identity();
// The identity for one UUID (in its text order); a node of 0 becomes 1.
ClientIdentity client_identity_from_uuid(const std::array<std::uint8_t, 16>& uuid, std::uint32_t pid);

std::array<std::uint8_t, kHelloSize> build_hello(const ClientIdentity& identity);

// The TCP connection alone: with an adapter, only IPv4 addresses are tried, each
// from a socket bound to the adapter; without one, every address in the order given.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_addresses(
    std::vector<boost::asio::ip::tcp::endpoint> addresses, std::optional<boost::asio::ip::address_v4> adapter);

// Connects, says hello, checks the answer and reads the directory. The
// resolution and TCP connection together are limited to one budget window.
boost::asio::awaitable<Result<NativeConnection>> connect_native(std::string host, std::uint16_t port,
                                                                std::optional<boost::asio::ip::address_v4> adapter,
                                                                NativeBounds bounds, SharedLinkMetrics metrics);

}  // namespace tessil
