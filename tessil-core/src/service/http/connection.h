#pragma once

#include "base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tessil {

// Where a connection goes: scheme, host and port. Connections are reused only
// for the same origin.
struct Origin {
  bool tls = false;
  std::string host;  // as written in a URL: "example.com", "127.0.0.1", "[::1]"
  std::uint16_t port = 0;

  std::string key() const;
  // The host without the brackets of an IPv6 address, for resolution and TLS checks.
  std::string bare_host() const;
};

// One open HTTP/1.1 connection, plain or TLS, with the bytes read past the last answer.
class HttpConnection {
 public:
  using Clock = std::chrono::steady_clock;
  using TcpStream = boost::beast::tcp_stream;
  using TlsStream = boost::asio::ssl::stream<TcpStream>;

  // Resolves, connects and (for https) completes the TLS handshake, all before `deadline`.
  static boost::asio::awaitable<Result<std::unique_ptr<HttpConnection>>> open(
      boost::asio::any_io_executor executor, Origin origin, boost::asio::ssl::context* tls,
      Clock::time_point deadline);

  TcpStream& tcp() { return tls_ ? tls_->next_layer() : *plain_; }

  // Calls `f` with the stream that carries HTTP: the TLS stream or the TCP stream.
  template <class F>
  decltype(auto) with_stream(F&& f) {
    return tls_ ? f(*tls_) : f(*plain_);
  }

  // Whether an idle connection can carry another request: the peer has not
  // closed it and sent nothing unasked.
  bool reusable();

  boost::beast::flat_buffer& buffer() { return buffer_; }
  Clock::time_point idle_since() const { return idle_since_; }
  void mark_idle() { idle_since_ = Clock::now(); }

 private:
  HttpConnection() = default;

  std::optional<TcpStream> plain_;
  std::optional<TlsStream> tls_;
  boost::beast::flat_buffer buffer_{64 * 1024 + 16 * 1024};
  Clock::time_point idle_since_{};
};

// Names a transport failure in an Http error.
TessilError http_failure(std::string_view what, boost::system::error_code ec);

}  // namespace tessil
