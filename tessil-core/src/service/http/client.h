#pragma once

#include "base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace tessil {

class Url;
class HttpConnection;
class ConnectionPool;

struct HttpClientOptions {
  // Resolving the host, connecting and the TLS handshake together.
  std::chrono::milliseconds connect_timeout{5000};
  // One request, from connecting to the end of the answer's body.
  std::chrono::milliseconds total_timeout{20000};
  // Sent with every request that does not set the same header itself.
  std::vector<std::pair<std::string, std::string>> default_headers;
  // Idle keep-alive connections kept per origin, and how long one may idle.
  std::size_t max_idle_per_origin = 4;
  std::chrono::milliseconds max_idle_time{50'000};
  // Only for tests, which make their own certificate authority: roots in PEM
  // trusted beside the built-in ones.
  std::string extra_root_pem;
};

struct HttpRequest {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  bool tls = true;
  std::string host;  // as written in a URL: "example.com", "127.0.0.1", "[::1]"
  std::uint16_t port = 443;
  std::string target = "/";  // path and query
  boost::beast::http::fields headers;
  std::optional<std::string> body;

  // The request line and origin of an http or https URL; its fragment is not sent.
  static HttpRequest to(boost::beast::http::verb method, const Url& url);
};

// The answer to one request: its head at once, its body piece by piece, so the
// reader can stop before a piece would pass its own limit. Dropping an answer
// before the end of its body closes the connection.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  unsigned status() const;
  const boost::beast::http::fields& headers() const;

  // The next piece of the body, valid until the next call; empty at the end of
  // the body. Fails with Http on a transport failure or the end of the total time.
  boost::asio::awaitable<Result<std::string_view>> next_chunk();

  struct State;

 private:
  friend class HttpClient;
  explicit HttpResponse(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// An HTTP/1.1 client for http and https with time limits, no redirects and
// keep-alive connections per origin. Safe to share between tasks.
class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  static Result<std::shared_ptr<HttpClient>> create(boost::asio::any_io_executor executor, HttpClientOptions options);
  ~HttpClient();

  // Sends the request and reads the head of the answer. Every status is an
  // answer, redirects included; only transport failures and time-outs fail (Http).
  // When a kept-alive connection turns out closed, the request goes out again on
  // a new one if it was cut off while being written, or if it is a GET, HEAD or
  // DELETE; otherwise the request fails, as it may have been taken.
  boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request);

  const HttpClientOptions& options() const { return options_; }
  boost::asio::any_io_executor executor() const { return executor_; }
  // Keep-alive connections now waiting for reuse.
  std::size_t idle_connections() const;

 private:
  HttpClient(boost::asio::any_io_executor executor, HttpClientOptions options,
             std::shared_ptr<boost::asio::ssl::context> tls);

  boost::asio::awaitable<Result<HttpResponse>> exchange(HttpRequest& request,
                                                        std::chrono::steady_clock::time_point deadline);

  boost::asio::any_io_executor executor_;
  HttpClientOptions options_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace tessil
