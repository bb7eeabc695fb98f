/*
 * Checks that an installed service route sends HTTPS requests for one host and port to a local TLS
 * test service and trusts that service's root. Each test scripts a response and installs a route
 * with route_to. It then drives a fresh client through status_of, which runs the send on its own
 * io_context until it completes.
 */
#include "service/http/client.h"
#include "service/http/service_route.h"
#include "service/url.h"

#include "support/await_result.h"
#include "support/test_service.h"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace tessil {
namespace {

namespace asio = boost::asio;
using test::ScriptedResponse;
using test::TestCertificates;
using test::TestService;

// Reduces the client's result to the response status, passing a send failure through unchanged so
// the caller can print its error chain.
asio::awaitable<Result<unsigned>> send_for_status(std::shared_ptr<HttpClient> client, HttpRequest request) {
  auto response = co_await client->send(std::move(request));
  if (!response) co_return response.error();
  co_return response->status();
}

// The route is process-wide; every test leaves it removed.
class ServiceRouteTest : public ::testing::Test {
 protected:
  void TearDown() override { install_service_route(std::nullopt); }

  void route_to(const TestService& service, std::string host, std::uint16_t port) {
    // Maps the named host and port to the service's loopback endpoint and hands over the service's
    // CA in PEM form for the routed connection.
    install_service_route(ServiceRoute{std::move(host), port,
                                       asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), service.port()),
                                       service.certificates().ca_pem});
  }

  Result<unsigned> status_of(const std::string& url) {
    asio::io_context io;
    // A fresh io_context per call keeps separate checks independent, and the two-second connect
    // timeout bounds the attempts that are expected to fail.
    auto client = HttpClient::create(io.get_executor(), {.connect_timeout = std::chrono::seconds(2)});
    if (!client) return client.error();
    auto parsed = Url::parse(url);
    HttpRequest request = HttpRequest::to(boost::beast::http::verb::get, *parsed);
    return test::await_result(io, send_for_status(*client, std::move(request)));
  }

  TestService service_{TestService::Options{.tls = true, .certificates = TestCertificates::make({"quenda.example"})}};
};

TEST_F(ServiceRouteTest, TheRoutedOriginReachesTheTestServiceAndTrustsItsRoot) {
  service_.on("GET", "/ping", ScriptedResponse{.status = 204});
  route_to(service_, "quenda.example", 443);

  auto status = status_of("https://quenda.example/ping");
  ASSERT_TRUE(status) << error_chain_text(status.error());
  EXPECT_EQ(*status, 204u);
  ASSERT_EQ(service_.requests().size(), 1u);
  // The Host header still names the routed origin, not the loopback address the connection
  // actually went to.
  EXPECT_EQ(service_.requests().at(0).header("host"), "quenda.example");
}

TEST_F(ServiceRouteTest, OnlyTheRoutedHostAndPortAreRedirected) {
  service_.on("GET", "/ping", ScriptedResponse{.status = 204});
  route_to(service_, "quenda.example", 443);

  // Another port of the same host, and plain HTTP, resolve as usual and never reach the service.
  EXPECT_FALSE(status_of("https://quenda.example:8443/ping"));
  EXPECT_FALSE(status_of("http://quenda.example/ping"));
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ServiceRouteTest, WithoutARouteTheTestRootIsNotTrusted) {
  service_.on("GET", "/ping", ScriptedResponse{.status = 204});
  route_to(service_, "quenda.example", 443);
  // Removing the route must undo it, so the following request to the service's own origin is
  // expected to fail.
  install_service_route(std::nullopt);

  auto origin = service_.origin();  // https://localhost:port/, signed by the same test root
  auto status = status_of(origin + "ping");
  EXPECT_FALSE(status);
}

}  // namespace
}  // namespace tessil
