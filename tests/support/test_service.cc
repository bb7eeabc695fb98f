/*
 * Runs a scripted HTTP/1.1 server on loopback, plain or over TLS, on a thread of its own. The
 * constructor binds an ephemeral port and spawns an accept loop; each accepted socket gets a
 * coroutine that counts itself, optionally completes a TLS handshake, then runs a Session. A
 * Session parses requests with Beast, passes each to TestService::answer, which records it and
 * picks a queued response or handler under the mutex. It then writes the answer byte by byte as
 * scripted, so a test can delay, chunk, cut or stall it. Counters and the record sit behind mutex_
 * and changed_, so test threads can wait while the service thread updates them.
 */
#include "support/test_service.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <future>

namespace tessil::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Awaited operations yield an error code instead of throwing, so a closed or failed connection
// ends a coroutine through a plain check.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Header names compare case-insensitively; strings of different length never match.
bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                std::tolower(static_cast<unsigned char>(y)); });
}

bool has_header(const ScriptedResponse& response, std::string_view name) {
  return std::any_of(response.headers.begin(), response.headers.end(),
                     [&](const auto& header) { return same_name(header.first, name); });
}

// 1xx, 204 and 304 answers carry no body, so no framing header is added and the body is never
// sent.
bool status_without_body(unsigned status) { return status == 204 || status == 304 || status < 200; }

// Framing is added only where the script gave none. Chunk size 4 adds "Transfer-Encoding:
// chunked"; chunk size 0 with body "{}" adds "Content-Length: 2". A scripted framing header is
// sent as given.
std::string head_of(const ScriptedResponse& response) {
  std::string reason(http::obsolete_reason(static_cast<http::status>(response.status)));
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason + "\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  if (!status_without_body(response.status)) {
    if (response.chunk_size > 0) {
      if (!has_header(response, "transfer-encoding")) head += "Transfer-Encoding: chunked\r\n";
    } else if (!has_header(response, "content-length")) {
      head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    }
  }
  if (response.close) head += "Connection: close\r\n";
  return head + "\r\n";
}

// One connection: reads requests, answers each as scripted.
template <class Stream>
class Session {
 public:
  // Holds references only; the connection coroutine owns both the service reference and the stream
  // for the session's whole life.
  Session(TestService& service, Stream& stream, std::size_t ordinal)
      : service_(service), stream_(stream), ordinal_(ordinal) {}

  asio::awaitable<void> run() {
    // The buffer outlives each request, so bytes of a pipelined next request already read stay for
    // the next parse. A fresh parser is used per request, and bodies are limited to 64 MiB.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(stream_, buffer, parser, use_tuple);
      if (ec) co_return;
      ScriptedResponse response = service_.answer(record(parser.get()));
      bool answered = co_await respond(response);
      if (!answered) co_return;
      // A request without keep-alive (for example Connection: close) ends the connection after its
      // answer.
      if (response.close || !parser.keep_alive()) co_return;
    }
  }

 private:
  // Headers are kept in arrival order with their original spelling, and the connection ordinal
  // lets tests tell reused connections from new ones.
  RecordedRequest record(const http::request<http::string_body>& message) {
    RecordedRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
    request.body = message.body();
    request.connection = ordinal_;
    return request;
  }

  // Waits, ending early when the client closes; false when it did.
  asio::awaitable<bool> pause(std::chrono::milliseconds duration) {
    // A zero delay returns before any read, so no byte of a following request is consumed.
    if (duration.count() <= 0) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    char byte;
    // The || operator cancels the losing operation. Index 0 means the timer finished first; any
    // byte or close from the client ends the wait, and a byte read here is discarded.
    auto outcome = co_await (timer.async_wait(use_tuple) || stream_.async_read_some(asio::buffer(&byte, 1), use_tuple));
    co_return outcome.index() == 0;
  }

  // Takes its bytes by value: they must live across the suspension.
  asio::awaitable<bool> send(std::string bytes) {
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes), use_tuple);
    co_return !ec;
  }

  // Sends `body` framed as the response says, stopping after `limit` payload bytes.
  asio::awaitable<bool> send_body(const ScriptedResponse& response, std::size_t limit) {
    // The limit clips the body: "abcdef" with limit 4 sends "abcd".
    std::string_view body(response.body);
    body = body.substr(0, std::min(limit, body.size()));
    if (response.chunk_size == 0) {
      bool sent = co_await send(std::string(body));
      co_return sent;
    }
    // A 10-byte body with chunk size 4 goes out as pieces of 4, 4 and 2 bytes, with the hex size
    // line before each and a pause only between pieces. No final zero chunk is sent here.
    for (std::size_t at = 0; at < body.size(); at += response.chunk_size) {
      std::string_view piece = body.substr(at, response.chunk_size);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      if (at > 0) {
        bool waited = co_await pause(response.chunk_delay);
        if (!waited) co_return false;
      }
      std::string framed = std::string(size) + std::string(piece) + "\r\n";
      bool sent = co_await send(std::move(framed));
      if (!sent) co_return false;
    }
    co_return true;
  }

  // False when the connection is to end.
  asio::awaitable<bool> respond(const ScriptedResponse& response) {
    // The delay runs before anything is written; drop then closes the connection without sending a
    // byte.
    bool ok = co_await pause(response.delay);
    if (!ok || response.drop) co_return false;
    for (unsigned status : response.interim) {
      if (!co_await send("HTTP/1.1 " + std::to_string(status) + " Interim\r\n\r\n")) co_return false;
    }
    ok = co_await send(head_of(response));
    if (!ok) co_return false;
    if (status_without_body(response.status)) co_return true;
    // The send result is ignored, since the connection ends either way, leaving the body short of
    // its declared framing.
    if (response.cut_after) {
      co_await send_body(response, *response.cut_after);
      co_return false;
    }
    if (response.stall_after) {
      ok = co_await send_body(response, *response.stall_after);
      // Waits for up to an hour, ending as soon as the client closes or sends; the connection then
      // ends.
      if (ok) co_await pause(std::chrono::hours(1));
      co_return false;
    }
    ok = co_await send_body(response, response.body.size());
    // Only a fully sent chunked body gets the terminating zero chunk.
    if (ok && response.chunk_size > 0) ok = co_await send("0\r\n\r\n");
    co_return ok;
  }

  TestService& service_;
  Stream& stream_;
  std::size_t ordinal_;
};

// Keeps the count of open connections while a session's socket lives.
struct OpenConnection {
  TestService& service;
  std::size_t ordinal;
  explicit OpenConnection(TestService& s) : service(s), ordinal(s.connection_opened()) {}
  ~OpenConnection() { service.connection_closed(); }
};

}  // namespace

// Keeps every Asio object out of the header; stop destroys it to close all connections.
struct TestService::Runtime {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
};

// Content-Length is left to head_of, which derives it from the body.
ScriptedResponse ScriptedResponse::json(unsigned status, std::string body) {
  ScriptedResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "application/json"}};
  response.body = std::move(body);
  return response;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

// "/a?b=1" gives "/a"; with no '?', find returns npos and the whole target is kept.
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

TestService::TestService() : TestService(Options{}) {}

// Certificates are made only for TLS, taken from the options or freshly issued. Port 0 lets the
// kernel pick, and port_ is read back after listening.
TestService::TestService(Options options) : options_(std::move(options)), runtime_(std::make_unique<Runtime>()) {
  if (options_.tls) {
    certificates_ = options_.certificates ? *options_.certificates : TestCertificates::make();
    auto& tls = runtime_->tls.emplace(asio::ssl::context::tls_server);
    tls.use_certificate_chain(asio::buffer(certificates_->server_certificate_pem));
    tls.use_private_key(asio::buffer(certificates_->server_key_pem), asio::ssl::context::pem);
  }
  tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  runtime_->acceptor.open(loopback.protocol());
  runtime_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  runtime_->acceptor.bind(loopback);
  runtime_->acceptor.listen();
  port_ = runtime_->acceptor.local_endpoint().port();

  asio::co_spawn(
      runtime_->io,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          // An accept error, as when the context is torn down, ends the loop.
          auto [ec, socket] = co_await runtime_->acceptor.async_accept(use_tuple);
          if (ec) co_return;
          asio::co_spawn(
              runtime_->io,
              [this, socket = std::move(socket)]() mutable -> asio::awaitable<void> {
                OpenConnection open(*this);
                socket.set_option(tcp::no_delay(true));
                if (!runtime_->tls) {
                  Session<tcp::socket> session(*this, socket, open.ordinal);
                  co_await session.run();
                  co_return;
                }
                asio::ssl::stream<tcp::socket> stream(std::move(socket), *runtime_->tls);
                auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
                // A failed handshake just ends the connection; OpenConnection still counts it
                // closed.
                if (handshake_ec) co_return;
                Session<asio::ssl::stream<tcp::socket>> session(*this, stream, open.ordinal);
                co_await session.run();
              },
              asio::detached);
        }
      },
      asio::detached);
  // The pending accept keeps run() busy until stop calls io.stop().
  thread_ = std::thread([this] { runtime_->io.run(); });
}

TestService::~TestService() { stop(); }

void TestService::stop() {
  // A second call, as from the destructor after an explicit stop, does nothing.
  if (!thread_.joinable()) return;
  runtime_->io.stop();
  thread_.join();
  // Destroying the context destroys the sessions, which closes their sockets.
  runtime_.reset();
}

// operator[] creates the route when absent; replacing the handler leaves queued answers in place.
void TestService::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[{std::move(method), std::move(path)}].handler = std::move(handler);
}

// Each request gets its own copy of the captured response.
void TestService::on(std::string method, std::string path, ScriptedResponse response) {
  on(std::move(method), std::move(path), [response](const RecordedRequest&) { return response; });
}

void TestService::queue(std::string method, std::string path, ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  routes_[{std::move(method), std::move(path)}].queued.push_back(std::move(response));
}

// Every request is recorded before lookup, matched or not. A queued answer wins over the handler.
// The handler is copied out and called after unlocking, so it may call back into the service
// without deadlock on the non-recursive mutex. A route whose queue is empty and which has no
// handler answers 404.
ScriptedResponse TestService::answer(RecordedRequest request) {
  Handler handler;
  std::optional<ScriptedResponse> queued;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    auto it = routes_.find({request.method, request.path()});
    if (it != routes_.end()) {
      if (!it->second.queued.empty()) {
        queued = std::move(it->second.queued.front());
        it->second.queued.pop_front();
      } else {
        handler = it->second.handler;
      }
    }
  }
  changed_.notify_all();
  if (queued) return *queued;
  if (handler) return handler(request);
  return ScriptedResponse::json(404, R"({"error":"no such route"})");
}

// Ordinals start at 1: the first connection gets 1.
std::size_t TestService::connection_opened() {
  std::size_t ordinal;
  {
    std::lock_guard lock(mutex_);
    ordinal = ++accepted_;
    ++open_;
  }
  changed_.notify_all();
  return ordinal;
}

void TestService::connection_closed() {
  {
    std::lock_guard lock(mutex_);
    --open_;
  }
  changed_.notify_all();
}

std::vector<RecordedRequest> TestService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t TestService::connections_accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::size_t TestService::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

// Exact match, so a count of 0 waits until every connection has closed.
bool TestService::wait_for_open_connections(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return open_ == count; });
}

bool TestService::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// With TLS the origin uses the host name localhost rather than an address.
std::string TestService::origin() const { return origin(options_.tls ? "localhost" : "127.0.0.1"); }

std::string TestService::origin(std::string_view host) const {
  return std::string(options_.tls ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_) + "/";
}

}  // namespace tessil::test
