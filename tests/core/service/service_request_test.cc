/*
 * Tests service_request against a scripted local TestService: what is sent (token, body, headers),
 * how successful answers decode by the Answer type, and how failures are labelled and classified.
 * Each request runs on the fixture's io_context through await_result. Every failure is wrapped in
 * an Operation error labelled with method and route, whose source is the Response, Bound, Http or
 * Configuration error that the cases inspect. The request helper also asserts that no failure text
 * contains the token. Text is a minimal document type whose decode and encode overloads let
 * service_request carry a plain JSON string.
 */
#include "service/service_request.h"

#include "support/await_result.h"
#include "support/test_service.h"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace tessil {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using test::ScriptedResponse;
using test::TestService;
using Kind = TessilError::Kind;

constexpr std::string_view kToken = "tessil-token-3f9a1c";
constexpr std::string_view kConfigRoute = "api/v1/tessil/config?collector_id=5e0c0a52-8c5f-4c39-9d7e-0b1d0f8a2c11";
constexpr std::string_view kLeaseRoute = "api/v1/tessil/lease?collector_id=5e0c0a52-8c5f-4c39-9d7e-0b1d0f8a2c11";

// A document of the tests' own: a JSON string.
struct Text {
  std::string value;
};

// The type_identity tag selects this overload for Text. Parse errors and JSON values other than
// strings both become Json errors.
Result<Text> decode_document(std::string_view bytes, std::type_identity<Text>) {
  boost::json::error_code ec;
  auto value = boost::json::parse(bytes, ec);
  if (ec) return TessilError::json({ec.message(), nullptr});
  if (!value.is_string()) return TessilError::json({"expected a string", nullptr});
  return Text{std::string(value.get_string())};
}

std::string encode_document(const Text& text) { return boost::json::serialize(boost::json::value(text.value)); }

class ServiceRequestTest : public ::testing::Test {
 protected:
  // Builds a client for the service's origin, using the collector options unless others are given;
  // parsing the Url and creating the HttpClient are expected to succeed.
  ServiceClient client_for(const TestService& service, HttpClientOptions options = collector_http_options()) {
    auto http = HttpClient::create(io.get_executor(), std::move(options));
    EXPECT_TRUE(http);
    return ServiceClient{*Url::parse(service.origin()), std::string(kToken), *http};
  }

  template <class Answer, class Body = JsonNull>
  Result<Answer> request(const ServiceClient& client, http::verb method, std::string_view route,
                         const Body* body = nullptr) {
    // Runs the request to completion on io; a failed result must not expose the token through
    // either error text.
    auto result = test::await_result(io, service_request<Answer, Body>(client, method, route, body));
    if (!result) {
      EXPECT_EQ(error_chain_text(result.error()).find(kToken), std::string::npos);
      EXPECT_EQ(result.error().developer().find(kToken), std::string::npos);
    }
    return result;
  }

  asio::io_context io;
};

// The error under the Operation label, after checking the label.
const TessilError& under_label(const TessilError& e, std::string_view label) {
  EXPECT_EQ(e.kind(), Kind::Operation) << e.developer();
  EXPECT_EQ(e.text(), label);
  // Dereferences the source, so this is only used on errors that have one.
  return *e.source_error();
}

TEST_F(ServiceRequestTest, SendsTheTokenTheBodyAndTheDefaultHeaders) {
  TestService service;
  service.on("POST", "/api/v1/tessil/snapshots", ScriptedResponse::json(200, R"("stored")"));
  service.on("DELETE", "/api/v1/tessil/lease", ScriptedResponse{.status = 204});
  // Made with create_collector_http_client, whose default headers are checked below.
  auto made = create_collector_http_client(io.get_executor());
  ASSERT_TRUE(made);
  ServiceClient client{*Url::parse(service.origin()), std::string(kToken), *made};

  Text snapshot{"läuft"};
  auto stored = request<Text>(client, http::verb::post, "api/v1/tessil/snapshots", &snapshot);
  ASSERT_TRUE(stored) << stored.error().developer();
  EXPECT_EQ(stored->value, "stored");
  ASSERT_TRUE(request<JsonNull>(client, http::verb::delete_, kLeaseRoute));

  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/tessil/snapshots");
  // The non-ASCII body arrives as the serialized JSON string.
  EXPECT_EQ(seen[0].body, R"("läuft")");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_EQ(seen[1].target, "/" + std::string(kLeaseRoute));
  // A request without a body carries no content type.
  EXPECT_EQ(seen[1].header("content-type"), std::nullopt);
  for (const auto& r : seen) {
    EXPECT_EQ(r.header("authorization"), "Bearer " + std::string(kToken));
    EXPECT_EQ(r.header("x-quenda-tessil-version"), "1.35.2");
    EXPECT_EQ(r.header("accept"), "*/*");
  }
  // Both requests went over one connection, with the second reusing the first.
  EXPECT_EQ(service.connections_accepted(), 1u);
}

TEST_F(ServiceRequestTest, SuccessfulAnswersDecodeAsTheirType) {
  struct Case {
    unsigned status;
    std::string body;
    bool null_answer;  // JsonNull, else Text
    std::optional<std::string> decoded;  // absent: Response over Json
  };
  // A 204 with no body, and null with or without surrounding whitespace, read as null only for
  // JsonNull. An empty 200, a 204 for Text, a string for JsonNull and HTML all fail.
  const Case cases[] = {
      {200, R"("hello")", false, "hello"},
      {201, R"("created")", false, "created"},
      {202, R"("accepted")", false, "accepted"},
      {204, "", true, "null"},
      {200, "null", true, "null"},
      {200, " null\n", true, "null"},
      {200, "", true, std::nullopt},
      {200, "", false, std::nullopt},
      {204, "", false, std::nullopt},
      {200, R"("text")", true, std::nullopt},
      {200, "<html>busy</html>", false, std::nullopt},
  };
  TestService service;
  auto client = client_for(service);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    service.queue("GET", "/api/v1/tessil/config", ScriptedResponse{.status = c.status, .body = c.body});
    // Both branches assign outcome; the initial error is only a starting value.
    Result<std::string> outcome = TessilError::timeout();
    if (c.null_answer) {
      auto r = request<JsonNull>(client, http::verb::get, kConfigRoute);
      outcome = r ? Result<std::string>("null") : Result<std::string>(r.error());
    } else {
      auto r = request<Text>(client, http::verb::get, kConfigRoute);
      outcome = r ? Result<std::string>(r->value) : Result<std::string>(r.error());
    }
    if (c.decoded) {
      ASSERT_TRUE(outcome) << outcome.error().developer();
      EXPECT_EQ(*outcome, *c.decoded);
      continue;
    }
    ASSERT_FALSE(outcome);
    // A decode failure becomes a Response error holding the status and body, and its source is the
    // Json error.
    const TessilError& response = under_label(outcome.error(), "GET " + std::string(kConfigRoute));
    ASSERT_EQ(response.kind(), Kind::Response) << response.developer();
    EXPECT_EQ(response.status(), c.status);
    EXPECT_EQ(response.text(), c.body);
    EXPECT_EQ(response.source_error()->kind(), Kind::Json);
  }
}

TEST_F(ServiceRequestTest, AnswerOfExactlyTwoMebibytesIsReadAndOneByteMoreIsRefusedEarly) {
  // Two quotes plus kMaxServiceAnswerBytes - 2 letters make a body of exactly the bound, sent in
  // 50 000-byte chunks.
  std::string exact = "\"" + std::string(kMaxServiceAnswerBytes - 2, 'q') + "\"";
  TestService service;
  service.on("GET", "/exact", ScriptedResponse{.body = exact, .chunk_size = 50'000});
  // Twice the bound is announced, but the server stops one byte past it and waits:
  // only a reader that gives up at the bound fails with Bound rather than the time-out.
  service.on("GET", "/over", ScriptedResponse{.body = std::string(2 * kMaxServiceAnswerBytes, 'q'),
                                              .stall_after = kMaxServiceAnswerBytes + 1});
  auto options = collector_http_options();
  // A 10 s total limit caps the wait if the reader does not stop at the bound; the Bound kind
  // checked below tells the two outcomes apart.
  options.total_timeout = 10s;
  auto client = client_for(service, options);

  auto read = request<Text>(client, http::verb::get, "exact");
  ASSERT_TRUE(read) << read.error().developer();
  EXPECT_EQ(read->value.size(), kMaxServiceAnswerBytes - 2);

  auto over = request<Text>(client, http::verb::get, "over");
  ASSERT_FALSE(over);
  const TessilError& bound = under_label(over.error(), "GET over");
  EXPECT_EQ(bound.kind(), Kind::Bound);
  EXPECT_EQ(bound.text(), "HTTP response bytes");
  // The refused answer's connection is closed rather than left waiting.
  EXPECT_TRUE(service.wait_for_open_connections(0, 30s));
}

TEST_F(ServiceRequestTest, StatusesAreClassifiedAndNoRedirectIsFollowed) {
  struct Case {
    unsigned status;
    std::string body;
    Kind kind;
    ConflictCode code = ConflictCode::Unknown;
  };
  // 401, 403 and 410 read as Unauthorized. 409 is a Conflict whose code comes from the error text
  // or the code member, and is Unknown for an empty body. Other statuses, redirects included, are
  // Server errors.
  const Case cases[] = {
      {401, R"({"error":"invalid token"})", Kind::Unauthorized},
      {403, "forbidden", Kind::Unauthorized},
      {410, "", Kind::Unauthorized},
      {409, R"({"error":"another collector holds this tessil lease"})", Kind::Conflict, ConflictCode::CollectorInUse},
      {409, R"({"code":"tessil_connection_in_use"})", Kind::Conflict, ConflictCode::CollectorInUse},
      {409, R"({"error":"snapshot sequence or observation time is stale"})", Kind::Conflict,
       ConflictCode::StaleSnapshot},
      {409, "", Kind::Conflict, ConflictCode::Unknown},
      {404, "not found", Kind::Server},
      {500, "oops", Kind::Server},
      {301, "moved", Kind::Server},
      {302, "", Kind::Server},
  };
  TestService service;
  auto client = client_for(service);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Every answer carries a Location header, so a followed redirect would show up as an extra
    // request.
    ScriptedResponse response{.status = c.status, .headers = {{"Location", "/elsewhere"}}, .body = c.body};
    service.queue("GET", "/api/v1/tessil/config", response);
    auto failed = request<JsonNull>(client, http::verb::get, kConfigRoute);
    ASSERT_FALSE(failed);
    const TessilError& answer = under_label(failed.error(), "GET " + std::string(kConfigRoute));
    ASSERT_EQ(answer.kind(), Kind::Response) << answer.developer();
    EXPECT_EQ(answer.status(), c.status);
    EXPECT_EQ(answer.text(), c.body);
    const TessilError& cause = *answer.source_error();
    EXPECT_EQ(cause.kind(), c.kind) << cause.developer();
    if (c.kind == Kind::Conflict) {
      EXPECT_EQ(cause.conflict_code(), c.code);
    }
    if (c.kind == Kind::Server) {
      EXPECT_EQ(cause.status(), c.status);
    }
  }
  // One request per case shows that no Location was followed.
  EXPECT_EQ(service.requests().size(), std::size(cases));
}

TEST_F(ServiceRequestTest, RefusedTokenReadsAsOneSentence) {
  TestService service;
  service.on("DELETE", "/api/v1/tessil/lease", ScriptedResponse::json(401, R"({"error":"revoked"})"));
  auto failed = request<JsonNull>(client_for(service), http::verb::delete_, kLeaseRoute);
  ASSERT_FALSE(failed);
  EXPECT_EQ(error_chain_text(failed.error()),
            "DELETE " + std::string(kLeaseRoute) +
                R"(: Tessil token is invalid or revoked; HTTP 401 response: {"error":"revoked"})");
  // unavailable_reason maps the chained error to an Unauthorized reason.
  EXPECT_EQ(unavailable_reason(failed.error()).kind, QuendaUnavailableReason::Kind::Unauthorized);
}

TEST_F(ServiceRequestTest, ErrorBodyIsKeptUpToItsBoundAsUtf8) {
  const std::string euro = "\xE2\x82\xAC";
  const std::string note = " [response truncated at 61440 bytes]";
  const std::string lease_held = R"({"error":"another collector holds this tessil lease"})";
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    std::size_t chunk_size;
    std::string text;
    Kind kind;
    ConflictCode code = ConflictCode::Unknown;
  };
  // The bound is 61 440 bytes. In the split case, 61 438 letters plus the three-byte character
  // reach 61 441, so the cut keeps 2 of its 3 bytes, which become one U+FFFD before the note.
  // Inside the kept text, a lone 0xFF and the incomplete two bytes before z each become one
  // U+FFFD. The padded 409 keeps its lease text within the bound, so it still classifies as
  // CollectorInUse.
  const Case cases[] = {
      {"exactly the bound", 500, std::string(61'440, 'e'), 0, std::string(61'440, 'e'), Kind::Server},
      {"one byte over", 500, std::string(61'441, 'e'), 0, std::string(61'440, 'e') + note, Kind::Server},
      {"one byte over, chunked", 500, std::string(61'441, 'e'), 4096, std::string(61'440, 'e') + note, Kind::Server},
      {"character split at the cut", 500, std::string(61'438, 'e') + euro + "tail", 1000,
       std::string(61'438, 'e') + "\uFFFD" + note, Kind::Server},
      {"bad bytes inside", 404, "a\xFF" "b\xE2\x82z" + euro, 0, "a\uFFFDb\uFFFDz" + euro, Kind::Server},
      {"cut conflict still classified", 409, lease_held + std::string(70'000, ' '), 0,
       lease_held + std::string(61'440 - lease_held.size(), ' ') + note, Kind::Conflict, ConflictCode::CollectorInUse},
  };
  TestService service;
  auto client = client_for(service);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.queue("POST", "/api/v1/tessil/snapshots",
                  ScriptedResponse{.status = c.status, .body = c.body, .chunk_size = c.chunk_size});
    Text body{"x"};
    auto failed = request<JsonNull>(client, http::verb::post, "api/v1/tessil/snapshots", &body);
    ASSERT_FALSE(failed);
    const TessilError& answer = under_label(failed.error(), "POST api/v1/tessil/snapshots");
    ASSERT_EQ(answer.kind(), Kind::Response);
    // EXPECT_TRUE keeps a failure from printing two long texts; only the last 60 characters are
    // shown.
    EXPECT_TRUE(answer.text() == c.text) << "ends with: " << answer.text().substr(answer.text().size() - 60);
    EXPECT_EQ(answer.source_error()->kind(), c.kind);
    if (c.kind == Kind::Conflict) {
      EXPECT_EQ(answer.source_error()->conflict_code(), c.code);
    }
  }
}

TEST_F(ServiceRequestTest, ErrorBodyThatFailsMidwayKeepsWhatArrivedAndSaysWhy) {
  TestService service;
  service.on("GET", "/api/v1/tessil/config",
             ScriptedResponse{.status = 503, .body = std::string(100, 'u'), .cut_after = 10});
  auto failed = request<JsonNull>(client_for(service), http::verb::get, kConfigRoute);
  ASSERT_FALSE(failed);
  const TessilError& answer = under_label(failed.error(), "GET " + std::string(kConfigRoute));
  EXPECT_EQ(answer.status(), 503);
  std::string_view text = answer.text();
  // The kept part is followed by the read failure in brackets, and the status still classifies as
  // Server.
  EXPECT_TRUE(text.starts_with("uuuuuuuuuu [failure reading HTTP response body: Tessil HTTP request failed: "))
      << text;
  EXPECT_TRUE(text.ends_with("]")) << text;
  EXPECT_EQ(answer.source_error()->kind(), Kind::Server);
}

TEST_F(ServiceRequestTest, TransportFailuresAreLabelledHttpErrors) {
  TestService service;
  // Three transport failures: an answer that never comes, a dropped connection, and a body cut
  // after 3 bytes.
  service.on("GET", "/api/v1/tessil/config", ScriptedResponse{.delay = 1h});
  service.on("DELETE", "/api/v1/tessil/lease", ScriptedResponse{.drop = true});
  service.on("POST", "/api/v1/tessil/snapshots", ScriptedResponse{.body = R"("partial")", .cut_after = 3});
  // Only the answer that never comes waits for the short limit; the dropped and
  // the cut answers are read under the collector's own limits, so that a slow
  // moment of a loaded machine cannot turn them into time-outs.
  auto short_limit = collector_http_options();
  short_limit.total_timeout = 200ms;
  struct Case {
    http::verb method;
    std::string_view route;
    HttpClientOptions options;
    const char* says;
  };
  const Case cases[] = {
      {http::verb::get, kConfigRoute, short_limit, "timed out"},
      {http::verb::delete_, kLeaseRoute, collector_http_options(), "reading the response failed"},
      {http::verb::post, "api/v1/tessil/snapshots", collector_http_options(), "reading the response body failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    auto failed = request<JsonNull>(client_for(service, c.options), c.method, c.route);
    ASSERT_FALSE(failed);
    const TessilError& cause = under_label(failed.error(), operation_label(c.method, c.route));
    EXPECT_EQ(cause.kind(), Kind::Http) << cause.developer();
    // Each cause is Http, and the chained text names the step that failed.
    EXPECT_NE(error_chain_text(failed.error()).find(c.says), std::string::npos) << error_chain_text(failed.error());
  }
  EXPECT_TRUE(service.wait_for_open_connections(0, 30s));
}

TEST_F(ServiceRequestTest, RouteThatDoesNotJoinIsAConfigurationError) {
  TestService service;
  // A route that cannot be joined to the base is refused before anything is sent.
  auto failed = request<JsonNull>(client_for(service), http::verb::get, "http://[bad/");
  ASSERT_FALSE(failed);
  const TessilError& cause = under_label(failed.error(), "GET http://[bad/");
  EXPECT_EQ(cause.kind(), Kind::Configuration);
  EXPECT_EQ(cause.text(), "invalid API route");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ServiceRequestTest, AbandonedRequestReturnsPromptlyAndLeavesNoConnection) {
  TestService service;
  service.on("GET", "/api/v1/tessil/config", ScriptedResponse{.delay = 1h});
  auto client = client_for(service);
  // time_to_abandon gives up on the request after 100 ms and yields how long the request took to
  // end.
  auto ended_after = test::await_result(
      io, test::time_to_abandon(service_request<JsonNull>(client, http::verb::get, kConfigRoute), 100ms));
  ASSERT_TRUE(ended_after.has_value());
  EXPECT_LT(*ended_after, 15s);  // the abandon, not the request's 20 s limit or the server's hour
  // The service did receive the request, its connection is closed, and the client keeps no idle
  // connection.
  EXPECT_TRUE(service.wait_for_requests(1, 30s));
  EXPECT_TRUE(service.wait_for_open_connections(0, 30s));
  EXPECT_EQ(client.http->idle_connections(), 0u);
}

TEST_F(ServiceRequestTest, ClientsHaveTheirOwnTimeLimitsAndHeaders) {
  auto collector = collector_http_options();
  EXPECT_EQ(collector.connect_timeout, 5s);
  EXPECT_EQ(collector.total_timeout, 20s);

  // The diagnostics client gets its own route, the same token, shorter limits and no default
  // headers.
  auto config = build_collector_config("https://quenda.example/", std::string(kToken), "orbits.local", 50000);
  ASSERT_TRUE(config) << config.error().developer();
  auto diagnostics = create_diagnostics_client(*config, io.get_executor());
  ASSERT_TRUE(diagnostics) << diagnostics.error().developer();
  EXPECT_EQ(diagnostics->url.href(), "https://quenda.example/api/v1/tessil/diagnostics");
  EXPECT_EQ(diagnostics->token, kToken);
  const auto& options = diagnostics->client->options();
  EXPECT_EQ(options.connect_timeout, 2s);
  EXPECT_EQ(options.total_timeout, 5s);
  EXPECT_TRUE(options.default_headers.empty());
}

}  // namespace
}  // namespace tessil
