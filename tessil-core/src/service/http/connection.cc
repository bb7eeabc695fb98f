/*
 * Opens HTTP connections to an origin and names transport failures. open resolves the host, or
 * uses an installed route's fixed address for a matching https origin, builds a plain or TLS
 * stream, sets the expected TLS peer, connects and handshakes before one deadline. reusable lets
 * the pool check, without blocking, that an idle connection is still open and quiet.
 */
#include "service/http/connection.h"

#include "base/resolve.h"
#include "service/http/service_route.h"
#include "service/http/tls.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include <vector>

namespace tessil {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using Endpoints = ResolvedAddresses;

// A slow resolver costs no more than the connect time-out: its late answer is dropped.
asio::awaitable<Result<Endpoints>> resolve_before(const Origin& origin, HttpConnection::Clock::time_point deadline) {
  std::string host = origin.bare_host();
  // A route applies only to https with the same host string and port; plain http to that host
  // resolves normally.
  if (const ServiceRoute* route = installed_service_route();
      route && origin.tls && origin.host == route->host && origin.port == route->port) {
    co_return Endpoints{route->address};
  }
  auto resolved = co_await resolve_host(host, origin.port, deadline);
  if (!resolved) {
    const error_code ec = resolved.error();
    // Cancellation gets no cause text, as in http_failure.
    if (ec == asio::error::operation_aborted) co_return http_failure("request cancelled", ec);
    if (ec == asio::error::timed_out) co_return TessilError::http({"resolving " + host + " timed out", nullptr});
    co_return http_failure("could not resolve " + host, ec);
  }
  // An empty answer fails here, so async_connect always gets at least one address.
  if (resolved->empty()) co_return TessilError::http({"no address for " + host, nullptr});
  co_return std::move(*resolved);
}

}  // namespace

std::string Origin::key() const {
  return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(port);
}

std::string Origin::bare_host() const {
  // "[::1]" becomes "::1"; any other host is returned unchanged.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

TessilError http_failure(std::string_view what, error_code ec) {
  std::string text(what);
  // The code a tcp_stream expiry gives, from the deadlines set on every operation.
  if (ec == boost::beast::error::timeout) {
    text += ": timed out";
  } else if (ec == asio::error::operation_aborted) {
    // The request was abandoned by its caller; the cause says nothing more.
  } else if (ec) {
    text += ": " + ec.message();
  }
  return TessilError::http({std::move(text), nullptr});
}

asio::awaitable<Result<std::unique_ptr<HttpConnection>>> HttpConnection::open(asio::any_io_executor executor,
                                                                      Origin origin, asio::ssl::context* tls,
                                                                      Clock::time_point deadline) {
  auto endpoints = co_await resolve_before(origin, deadline);
  if (!endpoints) co_return endpoints.error();

  std::unique_ptr<HttpConnection> connection(new HttpConnection());
  if (origin.tls) {
    // tls is dereferenced only for https origins, which need a non-null context.
    connection->tls_.emplace(executor, *tls);
    // Set before the handshake, so verification checks the certificate against this host.
    if (auto peer = expect_tls_peer(connection->tls_->native_handle(), origin.bare_host()); !peer) {
      co_return peer.error();
    }
  } else {
    connection->plain_.emplace(executor);
  }
  TcpStream& tcp = connection->tcp();
  tcp.expires_at(deadline);
  auto [connect_ec, endpoint] = co_await tcp.async_connect(*endpoints, use_tuple);
  if (connect_ec) co_return http_failure("could not connect to " + origin.host + ":" + std::to_string(origin.port), connect_ec);
  // A failure to set no-delay is ignored; connect_ec was already checked.
  tcp.socket().set_option(tcp::no_delay(true), connect_ec);

  if (origin.tls) {
    tcp.expires_at(deadline);
    auto [handshake_ec] = co_await connection->tls_->async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (handshake_ec) co_return http_failure("TLS handshake with " + origin.host + " failed", handshake_ec);
  }
  // Cleared so an idle pooled connection is not cut by a leftover timer; every later operation
  // sets its own expiry.
  tcp.expires_never();
  co_return connection;
}

bool HttpConnection::reusable() {
  // Bytes left after the last answer were sent unasked.
  if (buffer_.size() != 0) return false;
  auto& socket = tcp().socket();
  if (!socket.is_open()) return false;
  error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return false;
  char byte;
  // A non-blocking peek: would_block with nothing read means open and quiet; end of file or data
  // means unusable.
  std::size_t n = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  error_code restore_ec;
  // Blocking mode is restored before returning; if that fails the connection is treated as
  // unusable.
  socket.non_blocking(false, restore_ec);
  // Nothing to read means the peer still holds the connection open and quiet.
  return n == 0 && ec == asio::error::would_block && !restore_ec;
}

}  // namespace tessil
