#include "service/http/connection.h"

#include "service/http/service_route.h"
#include "service/http/tls.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include <vector>

namespace tessil {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using Endpoints = std::vector<tcp::endpoint>;

// Host-name resolution runs on a helper thread that cannot be interrupted, so
// its answer is awaited beside the deadline: a slow resolver costs no more than
// the connect time-out, and its late answer is dropped.
asio::awaitable<Result<Endpoints>> resolve_before(asio::any_io_executor executor, const Origin& origin,
                                                  HttpConnection::Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  std::string host = origin.bare_host();
  if (const ServiceRoute* route = installed_service_route();
      route && origin.tls && origin.host == route->host && origin.port == route->port) {
    co_return Endpoints{route->address};
  }
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) co_return Endpoints{tcp::endpoint(address, origin.port)};

  using Answer = asio::experimental::concurrent_channel<void(error_code, Endpoints)>;
  auto answer = std::make_shared<Answer>(executor, 1);
  auto resolver = std::make_shared<tcp::resolver>(executor);
  resolver->async_resolve(host, std::to_string(origin.port),
                          [answer, resolver](error_code ec, const tcp::resolver::results_type& results) {
                            Endpoints endpoints;
                            for (const auto& entry : results) endpoints.push_back(entry.endpoint());
                            answer->try_send(ec, std::move(endpoints));
                          });
  asio::steady_timer timer(executor, deadline);
  auto outcome = co_await (answer->async_receive(use_tuple) || timer.async_wait(use_tuple));
  if (outcome.index() == 1) {
    resolver->cancel();
    auto [wait_ec] = std::get<1>(outcome);
    if (wait_ec) co_return http_failure("request cancelled", asio::error::operation_aborted);
    co_return TessilError::http({"resolving " + host + " timed out", nullptr});
  }
  auto [resolve_ec, endpoints] = std::move(std::get<0>(outcome));
  if (resolve_ec == asio::experimental::channel_errc::channel_cancelled ||
      resolve_ec == asio::error::operation_aborted) {
    co_return http_failure("request cancelled", asio::error::operation_aborted);
  }
  if (resolve_ec) co_return http_failure("could not resolve " + host, resolve_ec);
  if (endpoints.empty()) co_return TessilError::http({"no address for " + host, nullptr});
  co_return endpoints;
}

}  // namespace

std::string Origin::key() const {
  return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(port);
}

std::string Origin::bare_host() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

TessilError http_failure(std::string_view what, error_code ec) {
  std::string text(what);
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
  auto endpoints = co_await resolve_before(executor, origin, deadline);
  if (!endpoints) co_return endpoints.error();

  std::unique_ptr<HttpConnection> connection(new HttpConnection());
  if (origin.tls) {
    connection->tls_.emplace(executor, *tls);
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
  tcp.socket().set_option(tcp::no_delay(true), connect_ec);

  if (origin.tls) {
    tcp.expires_at(deadline);
    auto [handshake_ec] = co_await connection->tls_->async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (handshake_ec) co_return http_failure("TLS handshake with " + origin.host + " failed", handshake_ec);
  }
  tcp.expires_never();
  co_return connection;
}

bool HttpConnection::reusable() {
  if (buffer_.size() != 0) return false;
  auto& socket = tcp().socket();
  if (!socket.is_open()) return false;
  error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return false;
  char byte;
  std::size_t n = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  error_code restore_ec;
  socket.non_blocking(false, restore_ec);
  // Nothing to read means the peer still holds the connection open and quiet.
  return n == 0 && ec == asio::error::would_block && !restore_ec;
}

}  // namespace tessil
