/*
 * Tests the HTTP client by sending real requests to a local TestService or to raw sockets driven
 * by hand. The fetch coroutine sends one request and then pulls the body through next_chunk until
 * an empty piece, counting the pieces. request_to points a request at a service, and the fixture
 * creates clients on its own io_context with the options each test needs. The tests cover framing
 * and piece size, connection reuse and pool limits, which lost requests are repeated, interim
 * answers, connect and total time limits, cleanup after abandonment, certificate checks and slow
 * name resolution. One test shares a client across a thread pool using one strand per request.
 */
#include "service/http/client.h"
#include "service/http/ca_roots.h"

#include "support/await_result.h"
#include "support/slow_resolver.h"
#include "support/test_service.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tessil {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using test::ScriptedResponse;
using test::TestService;

// Besides the status and the joined body, it keeps the number of non-empty pieces and the size of
// the largest, so tests can check how the body was delivered.
struct Fetched {
  unsigned status = 0;
  std::string body;
  std::size_t chunks = 0;
  std::size_t largest_chunk = 0;
};

// Sends one request and reads the whole answer.
asio::awaitable<Result<Fetched>> fetch(std::shared_ptr<HttpClient> client, HttpRequest request) {
  // send yields the answer with its status; the body is then read piece by piece, and an error at
  // either step ends the fetch with that error.
  auto response = co_await client->send(std::move(request));
  if (!response) co_return response.error();
  Fetched fetched{response->status()};
  for (;;) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) co_return chunk.error();
    // An empty piece marks the end of the body.
    if (chunk->empty()) co_return fetched;
    fetched.body += *chunk;
    ++fetched.chunks;
    fetched.largest_chunk = std::max(fetched.largest_chunk, chunk->size());
  }
}

HttpRequest request_to(const TestService& service, std::string target, std::string host = "") {
  HttpRequest request;
  // TLS follows the origin's scheme. Without a given host, a TLS request names "localhost" and a
  // plain one the numeric loopback address; any name other than an address goes through the
  // resolver.
  request.tls = service.origin().starts_with("https");
  request.host = host.empty() ? (request.tls ? "localhost" : "127.0.0.1") : host;
  request.port = service.port();
  request.target = std::move(target);
  return request;
}

// Records a failure unless the error is of the Http kind, then returns the whole chain's text for
// substring checks.
std::string http_text(const TessilError& e) {
  EXPECT_EQ(e.kind(), TessilError::Kind::Http) << e.developer();
  return error_chain_text(e);
}

class HttpClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<HttpClient> client(HttpClientOptions options = {}) {
    auto made = HttpClient::create(io.get_executor(), std::move(options));
    EXPECT_TRUE(made) << made.error().developer();
    return *made;
  }

  Result<Fetched> get(std::shared_ptr<HttpClient> c, HttpRequest request) {
    return test::await_result(io, fetch(std::move(c), std::move(request)));
  }

  asio::io_context io;
};

TEST_F(HttpClientTest, SendsDefaultHeadersUnlessTheRequestSetsThemAndNamesTheHost) {
  TestService service;
  service.on("POST", "/echo", ScriptedResponse::json(200, "{}"));
  // The request overrides the default accept header, while the other default header still goes out
  // because the request does not set it.
  auto c = client({.default_headers = {{"x-quenda-tessil-version", "1.35.2"}, {"accept", "*/*"}}});
  auto request = request_to(service, "/echo?a=1&b=%20");
  request.method = http::verb::post;
  request.headers.set(http::field::accept, "application/json");
  request.body = "{\"k\":1}";

  auto fetched = get(c, std::move(request));
  ASSERT_TRUE(fetched) << fetched.error().developer();
  auto seen = service.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/echo?a=1&b=%20");
  EXPECT_EQ(seen.header("x-quenda-tessil-version"), "1.35.2");
  EXPECT_EQ(seen.header("accept"), "application/json");
  // The Host header carries the numeric address with the service's port, and the 7-byte body gives
  // a content-length of 7.
  EXPECT_EQ(seen.header("host"), "127.0.0.1:" + std::to_string(service.port()));
  EXPECT_EQ(seen.header("content-length"), "7");
  EXPECT_EQ(seen.body, "{\"k\":1}");
}

TEST_F(HttpClientTest, BodiesArriveInBoundedPiecesWhateverTheFraming) {
  // 300 KiB with a letter at every seventh byte, so a piece that is lost, repeated or out of order
  // changes the joined body.
  std::string body(300 * 1024, 'x');
  for (std::size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::size_t chunk_size;
  };
  // A chunk_size of 0 serves the body with a content-length; 1000 and 100000 send it chunked in
  // pieces of those sizes.
  for (Case c : {Case{"content-length", 0}, Case{"chunked, small pieces", 1000}, Case{"chunked, big pieces", 100'000}}) {
    SCOPED_TRACE(c.name);
    TestService service;
    ScriptedResponse response{.body = body, .chunk_size = c.chunk_size};
    service.on("GET", "/big", response);
    auto fetched = get(client(), request_to(service, "/big"));
    ASSERT_TRUE(fetched) << fetched.error().developer();
    EXPECT_EQ(fetched->body, body);
    EXPECT_GT(fetched->chunks, 1u);
    // Whatever the server's framing, the client hands the body over in more than one piece and
    // never in one larger than 16 KiB.
    EXPECT_LE(fetched->largest_chunk, 16u * 1024);
  }
}

TEST_F(HttpClientTest, RedirectIsAnAnswerNotFollowed) {
  TestService service;
  // The 301 carries a Location header; the client returns it as the answer, and only one request
  // ever reaches the service.
  service.on("GET", "/old", ScriptedResponse{.status = 301, .headers = {{"Location", "/new"}}, .body = "moved"});
  service.on("GET", "/new", ScriptedResponse::json(200, "{}"));
  auto fetched = get(client(), request_to(service, "/old"));
  ASSERT_TRUE(fetched) << fetched.error().developer();
  EXPECT_EQ(fetched->status, 301u);
  EXPECT_EQ(fetched->body, "moved");
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(HttpClientTest, InterimAnswersArePassedOverToTheAnswer) {
  TestService service;
  service.on("GET", "/early-hints", ScriptedResponse{.status = 200, .body = "final", .interim = {100, 103}});
  // Fifty 100 answers before the final one are more than the client reads, so the request fails
  // before the body is reached.
  service.on("GET", "/endless-continue", ScriptedResponse{.status = 200, .body = "never read", .interim = std::vector<unsigned>(50, 100)});
  // The 102 is skipped, and the 101 that follows it is the final answer with no body.
  service.on("GET", "/switching", ScriptedResponse{.status = 101, .interim = {102}});
  auto c = client();

  auto fetched = get(c, request_to(service, "/early-hints"));
  ASSERT_TRUE(fetched) << fetched.error().developer();
  EXPECT_EQ(fetched->status, 200u);
  EXPECT_EQ(fetched->body, "final");

  // A switch of protocols ends the exchange like any other final status.
  fetched = get(c, request_to(service, "/switching"));
  ASSERT_TRUE(fetched) << fetched.error().developer();
  EXPECT_EQ(fetched->status, 101u);

  // Interim answers are bounded like every other read.
  fetched = get(c, request_to(service, "/endless-continue"));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(http_text(fetched.error()), "Tessil HTTP request failed: too many interim responses");
}

TEST_F(HttpClientTest, ReusesAKeptAliveConnectionAndReplacesAClosedOne) {
  TestService service;
  service.on("GET", "/a", ScriptedResponse::json(200, "{}"));
  // A 204 with no body still leaves the connection fit for reuse, so all three requests share one
  // connection and one stays idle.
  service.on("GET", "/no-body", ScriptedResponse{.status = 204});
  service.on("GET", "/close", ScriptedResponse{.body = "bye", .close = true});
  // A keep-alive answer after which the server quietly closes anyway.
  service.on("GET", "/quiet-close", ScriptedResponse{.body = "ok", .cut_after = 2});
  auto c = client();

  for (const char* target : {"/a", "/no-body", "/a"}) ASSERT_TRUE(get(c, request_to(service, target)));
  EXPECT_EQ(service.connections_accepted(), 1u);
  EXPECT_EQ(c->idle_connections(), 1u);

  ASSERT_TRUE(get(c, request_to(service, "/close")));
  // An answer marked close leaves no connection in the pool.
  EXPECT_EQ(c->idle_connections(), 0u);
  ASSERT_TRUE(get(c, request_to(service, "/quiet-close")));
  EXPECT_EQ(service.connections_accepted(), 2u);
  // Waiting until the server has closed every connection makes sure the pooled one is dead before
  // the next request.
  ASSERT_TRUE(service.wait_for_open_connections(0, 30s));

  auto after = get(c, request_to(service, "/a"));
  ASSERT_TRUE(after) << after.error().developer();
  // The client ends on a third connection instead of failing on the dead idle one.
  EXPECT_EQ(service.connections_accepted(), 3u);
  auto seen = service.requests();
  EXPECT_EQ(seen.back().connection, 3u);
}

// A kept-alive connection that the server closes after reading the next request
// whole: whether that request took effect is unknown. Only a request that is safe
// to repeat goes out again on a new connection; a POST's failure is its caller's.
TEST_F(HttpClientTest, ARequestLostOnAReusedConnectionIsSentAgainOnlyWhenSafeToRepeat) {
  struct Case {
    http::verb method;
    const char* name;
    std::size_t seen;
    bool answered;
  };
  // GET and DELETE reach the service twice and get the second answer; POST is sent once and its
  // failure is returned.
  const Case cases[] = {
      {http::verb::get, "GET", 2, true},
      {http::verb::delete_, "DELETE", 2, true},
      {http::verb::post, "POST", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestService service;
    service.on("GET", "/warm", ScriptedResponse::json(200, "{}"));
    // The queued drop answers only the first /x, and the standing answer serves any repeat.
    service.queue(c.name, "/x", ScriptedResponse{.drop = true});
    service.on(c.name, "/x", ScriptedResponse::json(200, R"({"done":true})"));
    auto c_client = client();
    // The warm request leaves one idle connection, so the first try of /x goes out on a reused
    // connection.
    ASSERT_TRUE(get(c_client, request_to(service, "/warm")));
    ASSERT_EQ(c_client->idle_connections(), 1u);

    auto request = request_to(service, "/x");
    request.method = c.method;
    if (c.method == http::verb::post) request.body = R"({"snapshot":1})";
    auto fetched = get(c_client, std::move(request));

    std::vector<test::RecordedRequest> sent;
    for (const auto& r : service.requests()) {
      if (r.target == "/x") sent.push_back(r);
    }
    ASSERT_EQ(sent.size(), c.seen);
    EXPECT_EQ(sent.front().connection, 1u) << "the first try went out on the kept connection";
    ASSERT_EQ(bool(fetched), c.answered);
    if (fetched) {
      EXPECT_EQ(fetched->body, R"({"done":true})");
      EXPECT_EQ(sent.back().connection, 2u);
    } else {
      EXPECT_NE(http_text(fetched.error()).find("reading the response failed"), std::string::npos)
          << http_text(fetched.error());
      // For POST no second connection is opened at all.
      EXPECT_EQ(service.connections_accepted(), 1u);
    }
  }
}

// The server resets a kept-alive connection while a large POST is still being
// written: it cannot have taken the request, which goes out again whole.
TEST_F(HttpClientTest, APostCutOffWhileBeingWrittenIsSentAgainOnANewConnection) {
  // 16 MiB cannot be written before the peer closes, so the close lands while the POST is still
  // going out.
  const std::string body(16 * 1024 * 1024, 's');  // far more than the socket buffers hold
  asio::io_context peer_io;
  asio::ip::tcp::acceptor acceptor(peer_io, {asio::ip::make_address("127.0.0.1"), 0});
  // Port 0 lets the system pick a free port, which the client then reads from the acceptor.
  const std::uint16_t port = acceptor.local_endpoint().port();
  std::promise<std::string> received;  // the POST's body as the second connection read it
  // The peer serves the warm request, then closes with the POST half read, then reads the whole
  // repeated POST on a second connection.
  std::thread peer([&] {
    boost::system::error_code ec;
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
    asio::ip::tcp::socket first(peer_io);
    acceptor.accept(first, ec);
    std::string head;
    // read_until may read past the blank line; here only the warm GET's head is expected, and
    // errors turn each later step into a no-op.
    if (!ec) asio::read_until(first, asio::dynamic_buffer(head), "\r\n\r\n", ec);
    if (!ec) asio::write(first, asio::buffer(ok), ec);
    std::array<char, 64 * 1024> some;
    if (!ec) first.read_some(asio::buffer(some), ec);  // the POST has begun; unread bytes make the close a reset
    first.close(ec);

    asio::ip::tcp::socket second(peer_io);
    acceptor.accept(second, ec);
    std::string bytes;
    std::size_t end = 0;
    // end is the length up to and including the blank line; any bytes read beyond it already
    // belong to the body.
    if (!ec) end = asio::read_until(second, asio::dynamic_buffer(bytes), "\r\n\r\n", ec);
    // With a head of 120 bytes, end is 120 and wanted is 120 plus 16777216, so only the missing
    // tail is read.
    const std::size_t wanted = end + body.size();
    if (!ec && bytes.size() < wanted) {
      std::size_t at = bytes.size();
      bytes.resize(wanted);
      asio::read(second, asio::buffer(bytes.data() + at, wanted - at), ec);
    }
    if (!ec) asio::write(second, asio::buffer(ok), ec);
    // On any error the promise gets an empty string, which cannot equal the body.
    received.set_value(ec ? "" : bytes.substr(end));
    second.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  });

  // Sixty seconds leaves room to write 16 MiB twice over loopback.
  auto c = client({.total_timeout = 60s});
  // The address is numeric, so no name lookup takes part.
  HttpRequest warm{.tls = false, .host = "127.0.0.1", .port = port, .target = "/warm"};
  ASSERT_TRUE(get(c, warm));
  ASSERT_EQ(c->idle_connections(), 1u);
  HttpRequest post{.method = http::verb::post, .tls = false, .host = "127.0.0.1", .port = port, .target = "/x"};
  post.body = body;
  auto fetched = test::await_result(io, fetch(c, std::move(post)), 60s);
  // If the fetch failed, the peer may still be blocked accepting its second connection, and these
  // connections let it return.
  if (!fetched) {
    // Lets a peer still waiting for a connection run to its end.
    for (int i = 0; i < 2; ++i) {
      asio::ip::tcp::socket nudge(io);
      boost::system::error_code ignored;
      nudge.connect({asio::ip::make_address("127.0.0.1"), port}, ignored);
    }
  }
  // Joined before any assertion can return, since destroying a joinable std::thread ends the
  // program.
  peer.join();
  ASSERT_TRUE(fetched) << fetched.error().developer();
  EXPECT_EQ(fetched->status, 200u);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two 16 MiB strings.
  EXPECT_TRUE(received.get_future().get() == body) << "the request did not arrive whole on the new connection";
}

TEST_F(HttpClientTest, ConcurrentRequestsShareOneClient) {
  using namespace asio::experimental::awaitable_operators;
  TestService service;
  service.on("GET", "/slow", ScriptedResponse{.body = "slow", .delay = 50ms});
  service.on("GET", "/fast", ScriptedResponse{.body = "fast"});
  auto c = client();
  auto both = test::await_result(io, [](auto c, auto slow, auto fast) -> asio::awaitable<std::pair<Result<Fetched>, Result<Fetched>>> {
    // Both fetches run at once, so the fast one cannot use the connection that the slow one still
    // holds, and each gets its own.
    auto [a, b] = co_await (fetch(c, slow) && fetch(c, fast));
    co_return std::pair{std::move(a), std::move(b)};
  }(c, request_to(service, "/slow"), request_to(service, "/fast")));
  ASSERT_TRUE(both.first && both.second);
  EXPECT_EQ(both.first->body, "slow");
  EXPECT_EQ(both.second->body, "fast");
  // Both connections go back to the pool when their answers end, leaving two idle.
  EXPECT_EQ(c->idle_connections(), 2u);
}

TEST_F(HttpClientTest, ManyThreadsShareOneClientAndThePoolStaysBounded) {
  TestService service({.tls = true});
  // The service echoes back the number after '=', so each answer can be matched to its request.
  service.on("GET", "/n", [](const test::RecordedRequest& r) {
    return ScriptedResponse{.body = r.target.substr(r.target.find('=') + 1), .delay = 20ms};
  });
  asio::thread_pool threads(4);
  auto made = HttpClient::create(threads.get_executor(),
                                 {.max_idle_per_origin = 3, .extra_root_pem = service.certificates().ca_pem});
  ASSERT_TRUE(made);
  auto shared = *made;
  constexpr int kRequests = 12;
  std::vector<std::future<Result<Fetched>>> answers;
  for (int i = 0; i < kRequests; ++i) {
    auto request = request_to(service, "/n?i=" + std::to_string(i));  // by name: the resolver is used
    // Each request on a strand of its own, as the program's tasks run: a request
    // races its steps against their deadlines, which two threads must not end at once.
    answers.push_back(asio::co_spawn(asio::make_strand(threads), fetch(shared, std::move(request)), asio::use_future));
  }
  for (int i = 0; i < kRequests; ++i) {
    // Each answer gets ten seconds before the test gives up on it.
    ASSERT_EQ(answers[i].wait_for(10s), std::future_status::ready);
    auto fetched = answers[i].get();
    ASSERT_TRUE(fetched) << fetched.error().developer();
    EXPECT_EQ(fetched->body, std::to_string(i));
  }
  // When all requests are done the pool holds exactly its limit of three, not one per connection
  // used.
  EXPECT_EQ(shared->idle_connections(), 3u);
  threads.join();
}

TEST_F(HttpClientTest, TransportFailuresAreHttpErrors) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    const char* text;
  };
  // A connection dropped before the head fails the response read; a body cut short fails the body
  // read, whether sent with a length or chunked.
  const Case cases[] = {
      {"dropped before the head", ScriptedResponse{.drop = true}, "reading the response failed"},
      {"body cut short", ScriptedResponse{.body = std::string(5000, 'b'), .cut_after = 1000},
       "reading the response body failed"},
      {"chunked body cut short", ScriptedResponse{.body = std::string(5000, 'b'), .chunk_size = 700, .cut_after = 1400},
       "reading the response body failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestService service;
    service.on("GET", "/x", c.response);
    auto fetched = get(client(), request_to(service, "/x"));
    ASSERT_FALSE(fetched);
    EXPECT_NE(http_text(fetched.error()).find(c.text), std::string::npos) << http_text(fetched.error());
  }
}

TEST_F(HttpClientTest, RefusedConnectionFailsAtOnce) {
  // Binding and then closing an acceptor yields a port that nothing listens on, so the connect is
  // refused at once instead of timing out.
  asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::uint16_t port = closed.local_endpoint().port();
  closed.close();
  HttpRequest request{.tls = false, .host = "127.0.0.1", .port = port};
  auto fetched = get(client(), std::move(request));
  ASSERT_FALSE(fetched);
  EXPECT_NE(http_text(fetched.error()).find("could not connect to 127.0.0.1:" + std::to_string(port)),
            std::string::npos);
}

TEST_F(HttpClientTest, ConnectTimeLimitCoversTheConnectionAndTheHandshake) {
  // Listeners that never accept. On the first the kernel completes the TCP
  // handshake and the TLS handshake then waits; the second has a backlog of 0
  // filled by one queued connection, so a further connection is not answered.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::acceptor full(io, {asio::ip::make_address("127.0.0.1"), 0});
  // A backlog of 0 holds one queued connection, and the connect that follows fills it.
  full.listen(0);
  asio::ip::tcp::socket queued(io);
  queued.connect(full.local_endpoint());

  struct Case {
    const char* name;
    bool tls;
    std::uint16_t port;
    std::string says;
  };
  const Case cases[] = {
      {"TLS handshake", true, silent.local_endpoint().port(), "TLS handshake with 127.0.0.1 failed: timed out"},
      {"TCP connect", false, full.local_endpoint().port(),
       "could not connect to 127.0.0.1:" + std::to_string(full.local_endpoint().port()) + ": timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request{.tls = c.tls, .host = "127.0.0.1", .port = c.port};
    auto started = std::chrono::steady_clock::now();
    // The connect limit of 150ms is far below the two-minute total, so the error must come from
    // the connect limit.
    auto fetched = get(client({.connect_timeout = 150ms, .total_timeout = 2min}), std::move(request));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(fetched);
    std::string text = http_text(fetched.error());
    // Each error says which step timed out, naming the host, and for the TCP case also the port.
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_LT(took, 1min);  // bounded by the limit, not by the server's hour
  }
}

TEST_F(HttpClientTest, TotalTimeCoversTheHeadAndTheWholeBody) {
  struct Case {
    const char* name;
    ScriptedResponse response;
  };
  // The head never comes, or the body stops after 100 bytes, or ten 10-byte pieces arrive 60ms
  // apart, taking about 600ms against a 250ms total.
  const Case cases[] = {
      {"no head", ScriptedResponse{.delay = 1h}},
      {"body stalls", ScriptedResponse{.body = std::string(4000, 'b'), .stall_after = 100}},
      {"body trickles", ScriptedResponse{.body = std::string(100, 'b'), .chunk_size = 10, .chunk_delay = 60ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestService service;
    service.on("GET", "/slow", c.response);
    auto started = std::chrono::steady_clock::now();
    auto fetched = get(client({.total_timeout = 250ms}), request_to(service, "/slow"));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(fetched);
    EXPECT_NE(http_text(fetched.error()).find("timed out"), std::string::npos) << http_text(fetched.error());
    // The request fails no sooner than its total limit.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 1min);  // bounded by the limit, not by the server's hour
    // After a timeout the client closes its connection, so the server sees no open connection
    // left.
    EXPECT_TRUE(service.wait_for_open_connections(0, 30s));
  }
}

TEST_F(HttpClientTest, AbandonedRequestEndsPromptlyAndClosesItsConnection) {
  struct Case {
    const char* name;
    ScriptedResponse response;
  };
  const Case cases[] = {
      {"waiting for the head", ScriptedResponse{.delay = 1h}},
      {"reading the body", ScriptedResponse{.body = std::string(4000, 'b'), .stall_after = 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestService service;
    service.on("GET", "/stall", c.response);
    // Hour-long limits mean only giving up on the fetch can end it soon.
    auto c_client = client({.connect_timeout = 1h, .total_timeout = 1h});
    // The fetch is given up after 100ms, and the result is how long it took to end.
    auto ended_after = test::await_result(io, test::time_to_abandon(fetch(c_client, request_to(service, "/stall")), 100ms));
    ASSERT_TRUE(ended_after.has_value());
    EXPECT_LT(*ended_after, 1min);  // the abandon, not a limit
    EXPECT_EQ(c_client->idle_connections(), 0u);
    EXPECT_TRUE(service.wait_for_open_connections(0, 30s)) << "the server still holds the connection";
    // The request used one connection, and it is neither pooled nor left open.
    EXPECT_EQ(service.connections_accepted(), 1u);
  }
}

// Counts this process's open descriptors through /proc/self/fd, which exists only on Linux.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST_F(HttpClientTest, AbandonedConnectEndsPromptlyAndClosesItsSocket) {
  // A listener whose backlog of 0 is filled by one queued connection answers no
  // further connection, so the client's connect is still under way when abandoned.
  asio::ip::tcp::acceptor full(io, {asio::ip::make_address("127.0.0.1"), 0});
  full.listen(0);
  asio::ip::tcp::socket queued(io);
  queued.connect(full.local_endpoint());
  auto c = client({.connect_timeout = 1h, .total_timeout = 1h});
  // Counted after the client is made, so descriptors the client owns itself are not compared.
  const std::size_t before = open_descriptors();

  HttpRequest request{.host = "127.0.0.1", .port = full.local_endpoint().port()};
  auto ended_after = test::await_result(io, test::time_to_abandon(fetch(c, std::move(request)), 100ms));
  ASSERT_TRUE(ended_after.has_value());
  EXPECT_LT(*ended_after, 1min);  // the abandon, not the hour's limit
  EXPECT_EQ(c->idle_connections(), 0u);
  // The descriptor count returns to its earlier value, so no socket is left behind.
  EXPECT_EQ(open_descriptors(), before) << "the abandoned connect left a socket open";
}

TEST_F(HttpClientTest, AbandonedTlsHandshakeClosesItsSocket) {
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  HttpRequest request{.tls = true, .host = "127.0.0.1", .port = silent.local_endpoint().port()};
  auto c = client({.connect_timeout = 1h, .total_timeout = 1h});
  auto ended_after = test::await_result(io, test::time_to_abandon(fetch(c, std::move(request)), 100ms));
  ASSERT_TRUE(ended_after.has_value());
  EXPECT_LT(*ended_after, 1min);  // the abandon, not a limit

  // The client's side is gone: the waiting connection reads its hello, then the end.
  asio::ip::tcp::socket accepted = silent.accept();
  // Reads until any error and returns it; an orderly end gives eof, while a reset gives a
  // different code.
  auto read_to_end = [](asio::ip::tcp::socket& socket) -> asio::awaitable<boost::system::error_code> {
    std::array<char, 4096> sink;
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return ec;
    }
  };
  EXPECT_EQ(test::await_result(io, read_to_end(accepted), 2s), asio::error::eof);
}

TEST_F(HttpClientTest, BuiltInRootsAreThereAndABadExtraRootIsRefused) {
  // The roots built into the program come to more than 10000 bytes of PEM text.
  EXPECT_GT(embedded_root_certificates_pem().size(), 10'000u);
  // An extra root that is not PEM makes create fail with an Http error instead of producing a
  // client.
  auto made = HttpClient::create(io.get_executor(), {.extra_root_pem = "not a certificate"});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), TessilError::Kind::Http);
}

TEST_F(HttpClientTest, TlsAcceptsOnlyATrustedCertificateForTheHost) {
  struct Case {
    const char* name;
    std::vector<std::string> certificate_names;
    std::string host;
    bool trust_test_root;
    bool accepted;
    // The name is only the subject's common name: no subjectAltName at all.
    bool common_name_only = false;
  };
  // A name or an address must appear in the subject alternative names and match the host as a name
  // or as an address; a name given only as the common name is refused.
  const Case cases[] = {
      {"trusted, name matches", {"localhost"}, "localhost", true, true},
      {"trusted, address matches", {"127.0.0.1"}, "127.0.0.1", true, true},
      {"untrusted root", {"localhost"}, "localhost", false, false},
      {"name mismatch", {"quenda.invalid"}, "localhost", true, false},
      {"address not in certificate", {"localhost"}, "127.0.0.1", true, false},
      {"name is not an address", {"127.0.0.1"}, "localhost", true, false},
      {"name only as the common name", {"localhost"}, "localhost", true, false, true},
      {"address only as the common name", {"127.0.0.1"}, "127.0.0.1", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto certificates = c.common_name_only ? test::TestCertificates::make_common_name_only(c.certificate_names.front())
                                           : test::TestCertificates::make(c.certificate_names);
    TestService service({.tls = true, .certificates = certificates});
    service.on("GET", "/hello", ScriptedResponse{.body = "hello"});
    HttpClientOptions options;
    if (c.trust_test_root) options.extra_root_pem = certificates.ca_pem;
    auto fetched = get(client(options), request_to(service, "/hello", c.host));
    if (c.accepted) {
      ASSERT_TRUE(fetched) << fetched.error().developer();
      EXPECT_EQ(fetched->body, "hello");
    } else {
      ASSERT_FALSE(fetched);
      EXPECT_NE(http_text(fetched.error()).find("certificate verify failed"), std::string::npos)
          << http_text(fetched.error());
      // A failed check ends the handshake, so no request reaches the service.
      EXPECT_TRUE(service.requests().empty());
    }
  }
}

TEST_F(HttpClientTest, TlsConnectionIsReused) {
  TestService service({.tls = true});
  service.on("GET", "/hello", ScriptedResponse{.body = "hello"});
  auto c = client({.extra_root_pem = service.certificates().ca_pem});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(get(c, request_to(service, "/hello")));
  // Three requests over TLS use one accepted connection, so the handshake is done once.
  EXPECT_EQ(service.connections_accepted(), 1u);
}

// ---- host-name resolution

TEST_F(HttpClientTest, SlowHostLookupEndsAtTheConnectLimitOrWhenAbandoned) {
  // The slow resolver holds lookups of slow_host names for two minutes and counts each one it
  // holds.
  test::SlowResolver slow(2min);
  TestService service;
  HttpRequest request = request_to(service, "/x", test::slow_host("quenda"));
  {
    SCOPED_TRACE("connect limit");
    const auto started = std::chrono::steady_clock::now();
    // The one-second connect limit covers the name lookup as well; the error names the host whose
    // lookup timed out.
    auto fetched = get(client({.connect_timeout = 1000ms, .total_timeout = 20s}), request);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(fetched);
    EXPECT_NE(http_text(fetched.error()).find("resolving " + request.host + " timed out"), std::string::npos)
        << http_text(fetched.error());
    EXPECT_EQ(slow.held(), 1u) << "the request waited for the resolver";
    EXPECT_GE(took, 1000ms);
  }
  {
    SCOPED_TRACE("abandoned");
    // The fetch is given up once the resolver has seen its second lookup begin, so it is abandoned
    // while that lookup is pending.
    auto took = test::time_to_abandon_when(io, fetch(client({.connect_timeout = 1h, .total_timeout = 1h}), request),
                                           [&] { return slow.wait_for_begun(2); });
    ASSERT_TRUE(took) << "the lookup never began";
    EXPECT_EQ(slow.held(), 2u) << "the request waited for the resolver";
    EXPECT_LT(*took, 1min);  // the abandon, not a limit
  }
  // Neither request got past its name lookup.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(HttpClientTest, ALookupLeftBehindHoldsUpNoOtherRequest) {
  // The eight-second hold outlasts the first request's 300ms limit, so its lookup is still pending
  // while the second request runs.
  test::SlowResolver slow(8s);
  TestService service;
  service.on("GET", "/hello", ScriptedResponse{.body = "hello"});
  auto c = client({.connect_timeout = 300ms, .total_timeout = 20s});
  auto given_up = get(c, request_to(service, "/hello", test::slow_host("quenda")));
  ASSERT_FALSE(given_up);
  ASSERT_EQ(slow.held(), 1u);

  // A name the system resolver knows at once, while the first lookup still runs.
  auto fetched = get(client({.connect_timeout = 5s, .total_timeout = 20s}), request_to(service, "/hello", "localhost"));
  ASSERT_TRUE(fetched) << http_text(fetched.error());
  EXPECT_EQ(fetched->body, "hello");
  // The count stays at one, so the second request's lookup never reached the slow resolver.
  EXPECT_EQ(slow.held(), 1u) << "the second request waited for the first lookup";
}

}  // namespace
}  // namespace tessil
