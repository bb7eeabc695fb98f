/*
 * Sends HTTP/1.1 requests and hands back answers whose bodies are read piece by piece.
 * HttpClient::create builds one TLS context per client from the built-in roots plus any extra or
 * route roots. send fixes one deadline and turns exceptions into Http errors. exchange builds the
 * message, takes a pooled connection or opens one, writes, skips interim heads and may retry once.
 * The resulting HttpResponse owns the connection and parser through State until next_chunk reaches
 * the body's end. The connection then goes back to the pool if the answer allows keep-alive and
 * the client still exists.
 */
#include "service/http/client.h"

#include "service/http/connection.h"
#include "service/http/pool.h"
#include "service/http/service_route.h"
#include "service/http/tls.h"
#include "service/url.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <tuple>

namespace tessil {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// as_tuple makes each operation return its error_code instead of throwing, so failures can be
// sorted into retry or error.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 64 * 1024;
// Size of the fixed body buffer: one next_chunk yields at most this many bytes.
constexpr std::size_t kChunkBytes = 16 * 1024;
// Interim answers (100 Continue, 103 Early Hints) read past before the answer.
constexpr int kMaxInterimAnswers = 8;

// Used both to fill in a URL without a port and to decide whether the Host header must carry the
// port.
std::uint16_t default_port(bool tls) { return tls ? 443 : 80; }

// A 1xx head other than a switch of protocols comes before the answer and says
// nothing about the request.
bool is_interim(unsigned status) { return status >= 100 && status <= 199 && status != 101; }

// A connection taken from the pool may have been closed by the server a moment
// before the request went out.
bool closed_before_answer(error_code ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

// Once the whole request went out, a close without an answer cannot tell whether
// the server acted on it: only a request whose second arrival changes nothing is
// sent again. An upload that may have arrived is its caller's to decide on.
bool safe_to_repeat(http::verb method) {
  return method == http::verb::get || method == http::verb::head || method == http::verb::delete_;
}

// co_await is not allowed inside a catch handler, so coroutines store the exception and convert it
// here afterwards; a system_error keeps its code, so a time-out still reads as "timed out".
TessilError failure_from_exception(std::exception_ptr caught) {
  try {
    std::rethrow_exception(caught);
  } catch (const boost::system::system_error& e) {
    return http_failure("request cancelled", e.code());
  } catch (const std::exception& e) {
    return TessilError::http({std::string("request failed: ") + e.what(), nullptr});
  }
}

}  // namespace

// Heap-held, so moving an HttpResponse leaves the parser and chunk in place and a returned view
// stays valid.
struct HttpResponse::State {
  std::unique_ptr<HttpConnection> connection;
  // Weak, so an answer that outlives its client drops its connection instead of keeping the pool
  // alive.
  std::weak_ptr<ConnectionPool> pool;
  std::string origin_key;
  Clock::time_point deadline;
  http::response_parser<http::buffer_body> parser;
  std::array<char, kChunkBytes> chunk;
  bool finished = false;

  // The whole answer is read: the connection may carry the next request.
  void finish() {
    finished = true;
    // Moving the connection out first leaves State without one whether it is pooled or closed;
    // finished then keeps next_chunk from using it.
    std::unique_ptr<HttpConnection> done = std::move(connection);
    // A server that asked to close, or an HTTP/1.0 answer without keep-alive, gets its connection
    // destroyed here.
    if (!done || !parser.keep_alive()) return;
    if (auto owner = pool.lock()) owner->put(origin_key, std::move(done));
  }
};

HttpRequest HttpRequest::to(http::verb method, const Url& url) {
  HttpRequest request;
  request.method = method;
  // Any scheme other than "https" is sent as plain HTTP.
  request.tls = url.scheme() == "https";
  request.host = std::string(url.host());
  request.port = url.port().value_or(default_port(request.tls));
  request.target = std::string(url.path());
  if (auto query = url.query()) {
    request.target += '?';
    request.target += *query;
  }
  return request;
}

HttpResponse::HttpResponse(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

unsigned HttpResponse::status() const { return state_->parser.get().result_int(); }

const http::fields& HttpResponse::headers() const { return state_->parser.get().base(); }

// Each read resets the body view to the whole chunk; the parser lowers body.size by what it wrote.
asio::awaitable<Result<std::string_view>> HttpResponse::next_chunk() {
  State& s = *state_;
  // After the end, every further call returns empty again.
  if (s.finished) co_return std::string_view{};
  // Only reached after an earlier failure dropped the connection.
  if (!s.connection) co_return TessilError::http({"reading the response body failed: connection closed", nullptr});
  std::exception_ptr caught;
  try {
    for (;;) {
      auto& body = s.parser.get().body();
      body.data = s.chunk.data();
      body.size = s.chunk.size();
      // The same total deadline covers the body, not only the head.
      s.connection->tcp().expires_at(s.deadline);
      auto [ec, n] = co_await s.connection->with_stream(
          [&](auto& stream) { return http::async_read_some(stream, s.connection->buffer(), s.parser, use_tuple); });
      // need_buffer only means the chunk is full, which is the normal way a piece ends.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        // A half-read answer leaves the stream in an unknown place, so it is never pooled.
        s.connection.reset();
        co_return http_failure("reading the response body failed", ec);
      }
      // With a 16384-byte chunk and 10000 left unwritten, got is 6384.
      std::size_t got = s.chunk.size() - body.size;
      // Finishing before returning the last bytes pools the connection at once; the following call
      // returns empty.
      if (s.parser.is_done()) s.finish();
      if (got > 0) co_return std::string_view(s.chunk.data(), got);
      // A read that only consumed framing, such as a chunk-size line, gives no bytes and the loop
      // reads again.
      if (s.finished) co_return std::string_view{};
    }
  } catch (...) {
    caught = std::current_exception();
  }
  s.connection.reset();
  co_return failure_from_exception(caught);
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(asio::any_io_executor executor, HttpClientOptions options) {
  std::string roots = options.extra_root_pem;
  // The route's roots are appended to any extra roots, so both are trusted beside the built-in
  // ones.
  if (const ServiceRoute* route = installed_service_route()) roots += route->root_pem;
  auto tls = make_tls_client_context(roots);
  if (!tls) return tls.error();
  // The constructor is private, and send needs the client held by a shared_ptr for
  // shared_from_this.
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(executor), std::move(options), std::move(*tls)));
}

HttpClient::HttpClient(asio::any_io_executor executor, HttpClientOptions options,
                       std::shared_ptr<asio::ssl::context> tls)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      tls_(std::move(tls)),
      pool_(std::make_shared<ConnectionPool>(options_.max_idle_per_origin, options_.max_idle_time)) {}

HttpClient::~HttpClient() = default;

std::size_t HttpClient::idle_connections() const { return pool_->size(); }

asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) {
  auto self = shared_from_this();  // the pool and TLS context outlive the exchange
  // One deadline for the whole request: connecting, any retry, the head and the body.
  auto deadline = Clock::now() + options_.total_timeout;
  std::exception_ptr caught;
  try {
    auto response = co_await exchange(request, deadline);
    co_return response;
  } catch (...) {
    caught = std::current_exception();
  }
  co_return failure_from_exception(caught);
}

asio::awaitable<Result<HttpResponse>> HttpClient::exchange(HttpRequest& request, Clock::time_point deadline) {
  // 11 is HTTP/1.1.
  http::request<http::string_body> message{request.method, request.target, 11};
  for (const auto& field : request.headers) message.insert(field.name_string(), field.value());
  for (const auto& [name, value] : options_.default_headers) {
    if (message.find(name) == message.end()) message.insert(name, value);
  }
  std::string host = request.host;
  // Host keeps the host as written, so a non-default port gives "[::1]:8080" or
  // "example.com:8443".
  if (request.port != default_port(request.tls)) host += ":" + std::to_string(request.port);
  message.set(http::field::host, host);
  // The body is moved in once; the message is reused unchanged by a retry.
  if (request.body) message.body() = std::move(*request.body);
  message.prepare_payload();

  Origin origin{request.tls, request.host, request.port};
  std::string key = origin.key();
  // Only the first attempt takes from the pool, so a retry always uses a new connection, whose
  // failures never retry: at most two attempts.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<HttpConnection> connection = attempt == 0 ? pool_->take(key) : nullptr;
    bool reused = connection != nullptr;
    if (!connection) {
      // Connecting gets the shorter of connect_timeout and what is left of the total time.
      auto connect_deadline = std::min(Clock::now() + options_.connect_timeout, deadline);
      auto opened = co_await HttpConnection::open(executor_, origin, tls_.get(), connect_deadline);
      if (!opened) co_return opened.error();
      connection = std::move(*opened);
    }

    connection->tcp().expires_at(deadline);
    auto [write_ec, written] = co_await connection->with_stream(
        [&](auto& stream) { return http::async_write(stream, message, use_tuple); });
    if (write_ec) {
      // Cut off before its end, the request cannot have been taken.
      if (reused && closed_before_answer(write_ec)) continue;
      co_return http_failure("sending the request failed", write_ec);
    }

    std::unique_ptr<HttpResponse::State> state;
    // Each head gets a new State, because a parser cannot take a second message.
    auto read_head = [&]() -> asio::awaitable<std::tuple<error_code, std::size_t>> {
      state = std::make_unique<HttpResponse::State>();
      state->parser.header_limit(kHeaderLimit);
      state->parser.body_limit(boost::none);  // the reader caps the body as it takes it
      // An answer to HEAD has no body whatever its Content-Length says; skip tells the parser so.
      if (request.method == http::verb::head) state->parser.skip(true);
      connection->tcp().expires_at(deadline);
      co_return co_await connection->with_stream([&](auto& stream) {
        return http::async_read_header(stream, connection->buffer(), state->parser, use_tuple);
      });
    };
    auto [read_ec, read] = co_await read_head();
    if (read_ec) {
      // Repeated only when a pooled connection closed before any byte of the answer and the method
      // is GET, HEAD or DELETE.
      if (reused && !state->parser.got_some() && closed_before_answer(read_ec) && safe_to_repeat(request.method)) {
        continue;
      }
      co_return http_failure("reading the response failed", read_ec);
    }
    // 100 Continue followed by 200 reads one more head; a ninth interim head in a row fails.
    for (int interim = 0; is_interim(state->parser.get().result_int()); ++interim) {
      if (interim == kMaxInterimAnswers) co_return TessilError::http({"too many interim responses", nullptr});
      auto [next_ec, next] = co_await read_head();
      if (next_ec) co_return http_failure("reading the response failed", next_ec);
    }
    // From here the answer owns the connection; the pool sees it again only through finish.
    state->connection = std::move(connection);
    state->pool = pool_;
    state->origin_key = key;
    state->deadline = deadline;
    // A bodiless answer such as HEAD or Content-Length 0 finishes here and frees the connection at
    // once.
    if (state->parser.is_done()) state->finish();
    co_return HttpResponse(std::move(state));
  }
}

}  // namespace tessil
