/*
 * Opens a native connection in stages. The host is resolved and a TCP stream opened within one
 * budget window, then the stream is wrapped in a bounded link. Fixed-size hello packets are
 * exchanged, carrying a fresh identity made for this connection, and the service directory is read
 * to give the route for later view traffic. Each stage returns a Result, and the first failure
 * ends the attempt with no connection. The identity's name and node both come from one random
 * UUID, and the server's node and pid from its answer, so the directory frame must travel between
 * exactly these two processes.
 */
#include "orbits/connection.h"

#include "base/resolve.h"
#include "orbits/views.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <variant>

namespace tessil {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The hello opens with these bytes, and the server's answer must repeat them exactly.
constexpr std::uint8_t kPreamble[5] = {0x00, 0x00, 0x01, 0x04, 0x16};

bool blank(const std::string& s) {
  // Space and tab through carriage return count as blank, so an empty or all-whitespace host is
  // rejected.
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

bool unicast(const asio::ip::address_v4& a) {
  return !a.is_unspecified() && a != asio::ip::address_v4::broadcast() && !a.is_multicast();
}

// Reads `size` bytes at `at` as little-endian. For example, bytes 01 02 with size 2 give 0x0201.
// The caller must keep `at + size` within `b`.
std::uint64_t le_at(const Bytes& b, std::size_t at, std::size_t size) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < size; ++i) v |= std::uint64_t(b[at + i]) << (8 * i);
  return v;
}

// Resolution and TCP connection: the part of connecting that has no link yet.
// The lookup gives up at the end of the phase, or at once when the call is dropped.
asio::awaitable<Result<tcp::socket>> open_stream(std::string host, std::uint16_t port,
                                                 std::optional<asio::ip::address_v4> adapter,
                                                 std::chrono::steady_clock::time_point phase_end) {
  // The adapter is checked before any lookup starts.
  if (adapter && !unicast(*adapter))
    co_return TessilError::configuration("selected Orbits local IPv4 address must be unicast");
  auto addresses = co_await resolve_host(std::move(host), port, phase_end);
  if (!addresses) {
    // A resolver timeout becomes a timeout error; other errors become I/O errors.
    if (addresses.error() == asio::error::timed_out) co_return TessilError::timeout();
    co_return TessilError::io(addresses.error());
  }
  co_return co_await connect_addresses(std::move(*addresses), adapter);
}

}  // namespace

ClientIdentity client_identity_from_uuid(const std::array<std::uint8_t, 16>& uuid, std::uint32_t pid) {
  static constexpr char kHex[] = "0123456789abcdef";
  ClientIdentity id;
  id.name = "QNTessil-";
  for (auto b : uuid) {
    // High nibble, then low, in lowercase hex. Sixteen bytes give 32 digits, so the name is 41
    // characters.
    id.name += kHex[b >> 4];
    id.name += kHex[b & 0xF];
  }
  std::uint64_t node = 0;
  // The first 8 UUID bytes form the node, little-endian. A zero node is replaced by 1.
  for (std::size_t i = 0; i < 8; ++i) node |= std::uint64_t(uuid[i]) << (8 * i);
  id.node = node == 0 ? 1 : node;
  id.pid = pid;
  id.local = kClientViewLocal;
  return id;
}

ClientIdentity new_client_identity() {
  // A generator per call: connections are rare, and no state is shared between threads.
  boost::uuids::random_generator generate;
  const boost::uuids::uuid u = generate();
  std::array<std::uint8_t, 16> bytes{};
  std::copy(u.begin(), u.end(), bytes.begin());
  return client_identity_from_uuid(bytes, current_process_id());
}

std::array<std::uint8_t, kHelloSize> build_hello(const ClientIdentity& identity) {
  // The hello is the preamble (5 bytes), the value 3 (4), the node (8), the pid (4) and up to 64
  // name bytes, zero-padded to 85. A 41-byte name gets 23 bytes of padding.
  Bytes out(std::begin(kPreamble), std::end(kPreamble));
  put_u32(out, 3);
  put_u64(out, identity.node);
  put_u32(out, identity.pid);
  // The name is cut at 64 bytes so the hello never exceeds 85.
  const std::size_t name_bytes = std::min<std::size_t>(identity.name.size(), 64);
  out.insert(out.end(), identity.name.begin(), identity.name.begin() + static_cast<std::ptrdiff_t>(name_bytes));
  out.resize(kHelloSize, 0);
  std::array<std::uint8_t, kHelloSize> hello{};
  std::copy(out.begin(), out.end(), hello.begin());
  return hello;
}

asio::awaitable<Result<tcp::socket>> connect_addresses(std::vector<tcp::endpoint> addresses,
                                                      std::optional<asio::ip::address_v4> adapter) {
  auto ex = co_await asio::this_coro::executor;
  if (!adapter) {
    // An empty list is rejected up front with invalid_argument.
    if (addresses.empty()) co_return TessilError::io(std::make_error_code(std::errc::invalid_argument));
    tcp::socket socket(ex);
    // Without an adapter, asio tries each endpoint in order, of any address family.
    auto [ec, ep] = co_await asio::async_connect(socket, addresses, kTuple);
    if (ec) co_return TessilError::io(ec);
    co_return std::move(socket);
  }
  bool any_v4 = false;
  boost::system::error_code last;
  for (const auto& address : addresses) {
    if (!address.address().is_v4()) continue;
    any_v4 = true;
    tcp::socket socket(ex);
    boost::system::error_code ec;
    socket.open(tcp::v4(), ec);
    // Port 0 lets the system pick the local port. An open or bind failure ends the call without
    // trying further addresses.
    if (!ec) socket.bind(tcp::endpoint(*adapter, 0), ec);
    if (ec) co_return TessilError::io(ec);
    auto [cec] = co_await socket.async_connect(address, kTuple);
    if (!cec) co_return std::move(socket);
    // A connect failure is remembered and the next IPv4 address tried. If none connects, the last
    // error is returned.
    last = cec;
  }
  if (!any_v4) co_return TessilError::configuration("Orbits host has no IPv4 address for the selected adapter");
  co_return TessilError::io(last);
}

asio::awaitable<Result<NativeConnection>> connect_native(std::string host, std::uint16_t port,
                                                         std::optional<asio::ip::address_v4> adapter,
                                                         NativeBounds bounds, SharedLinkMetrics metrics) {
  if (auto ok = validate_native_bounds(bounds); !ok) co_return ok.error();
  if (blank(host) || port == 0) co_return TessilError::configuration("Orbits host and port required");

  const auto phase_end = std::chrono::steady_clock::now() + bounds.window;
  asio::steady_timer limit(co_await asio::this_coro::executor, phase_end);
  // The timer bounds resolution and connection together, and phase_end also goes to the resolver
  // as its own limit.
  auto phase = co_await (open_stream(host, port, adapter, phase_end) || limit.async_wait(asio::use_awaitable));
  if (phase.index() == 1) co_return TessilError::timeout();
  auto stream = std::move(std::get<0>(phase));
  if (!stream) co_return stream.error();

  auto made = new_native_link(std::move(*stream), bounds, std::move(metrics));
  if (!made) co_return made.error();
  NativeLink link = std::move(*made);

  const ClientIdentity identity = new_client_identity();
  const auto hello = build_hello(identity);
  if (auto sent = co_await write_all_bounded(link, hello); !sent) co_return sent.error();

  auto answer = co_await read_exact_bounded(link, kHelloSize);
  if (!answer) co_return answer.error();
  // The answer must begin with the same preamble and carry zero in the next 4 bytes.
  if (!std::equal(std::begin(kPreamble), std::end(kPreamble), answer->begin()) || le_at(*answer, 5, 4) != 0)
    co_return TessilError::protocol("unsupported server preamble");
  // The server node is read from bytes 9 to 16 of the answer, and the pid from bytes 17 to 20.
  const ServerIdentity server{le_at(*answer, 9, 8), static_cast<std::uint32_t>(le_at(*answer, 17, 4))};
  if (server.node == 0 || server.pid == 0) co_return TessilError::protocol("missing server identity");

  const Endpoint client_process{identity.node, identity.pid, 0};
  const Endpoint server_process{server.node, server.pid, 0};
  auto directory = co_await read_raw_frame(link);
  if (!directory) co_return directory.error();
  // The directory must come from the server process to the client process, both with local 0.
  if (directory->opcode != opcode_value(NativeOpcode::ServiceDirectory) || directory->source != server_process ||
      directory->destination != client_process)
    co_return TessilError::protocol("unexpected service directory routing");

  auto result_manager = decode_directory(directory->payload, server);
  if (!result_manager) co_return result_manager.error();
  // View traffic goes from the client endpoint with local kClientViewLocal to the decoded Result
  // Manager.
  SessionRoute route{*result_manager, Endpoint{identity.node, identity.pid, kClientViewLocal}};
  co_return NativeConnection{std::move(link), route};
}

}  // namespace tessil
