#pragma once

#include "support/test_certificates.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace tessil::test {

// One request as the service received it.
struct RecordedRequest {
  std::string method;  // "GET"
  std::string target;  // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t connection = 0;  // the ordinal of the connection it came on, from 1

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  std::string path() const;  // the target without its query
};

// How the service answers one request.
struct ScriptedResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sends the body chunked in pieces of this many bytes; 0 sends it whole with Content-Length.
  std::size_t chunk_size = 0;
  // Waits before the head, and between body pieces (the waits end early when the client leaves).
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds chunk_delay{0};
  // Closes the connection without answering.
  bool drop = false;
  // Closes the connection after this many body bytes.
  std::optional<std::size_t> cut_after;
  // Sends this many body bytes, then holds the connection silently until the client leaves.
  std::optional<std::size_t> stall_after;
  // Answers with "Connection: close" and closes after the answer.
  bool close = false;
  // Interim answers (1xx statuses, heads only) sent before the answer.
  std::vector<unsigned> interim;

  static ScriptedResponse json(unsigned status, std::string body);
};

using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

// A scripted HTTP(S) service on loopback for tests: each route answers as the
// test says, and every request is recorded. Runs on a thread of its own;
// scripting and reading the record are safe from any thread.
//
//   TestService service;                                  // or TestService({.tls = true})
//   service.on("GET", "/api/v1/tessil/config", ScriptedResponse::json(200, body));
//   service.queue("POST", "/api/v1/tessil/snapshots", ScriptedResponse{.status = 409, .body = conflict});
//   service.on("DELETE", "/api/v1/tessil/lease", [](const RecordedRequest& r) { ... return response; });
//   ... point a client at service.origin() (trust service.certificates().ca_pem for tls) ...
//   EXPECT_EQ(service.requests().at(0).header("authorization"), "Bearer " + token);
//
// A route with nothing queued and no handler answers 404.
class TestService {
 public:
  struct Options {
    bool tls = false;
    // For tls: the certificates to serve; made fresh for localhost when absent.
    std::optional<TestCertificates> certificates;
  };

  TestService();
  explicit TestService(Options options);
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  // Routes match the method and the path (the target without its query); a
  // later script for the same route replaces the earlier one.
  void on(std::string method, std::string path, Handler handler);
  void on(std::string method, std::string path, ScriptedResponse response);
  // Answers the route's next request with `response`, before its handler; queued answers go in order.
  void queue(std::string method, std::string path, ScriptedResponse response);

  std::vector<RecordedRequest> requests() const;
  std::size_t connections_accepted() const;
  std::size_t open_connections() const;
  // Waits until exactly `count` connections are open; false on time-out.
  bool wait_for_open_connections(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits until at least `count` requests have arrived; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:port/" or, with tls, "https://localhost:port/"; `host` replaces the host.
  std::string origin() const;
  std::string origin(std::string_view host) const;
  const TestCertificates& certificates() const { return *certificates_; }

  // Closes every connection and ends the thread; the destructor does it too.
  void stop();

  struct Route {
    Handler handler;
    std::deque<ScriptedResponse> queued;
  };
  // Used by the sessions on the service thread.
  ScriptedResponse answer(RecordedRequest request);
  std::size_t connection_opened();
  void connection_closed();

 private:
  Options options_;
  std::optional<TestCertificates> certificates_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::vector<RecordedRequest> requests_;
  std::size_t accepted_ = 0;
  std::size_t open_ = 0;
  std::uint16_t port_ = 0;
  struct Runtime;
  std::unique_ptr<Runtime> runtime_;
  std::thread thread_;
};

}  // namespace tessil::test
