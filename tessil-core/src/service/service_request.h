#pragma once

#include "service/collector_config.h"
#include "base/error.h"
#include "service/http/client.h"
#include "service/json/document.h"
#include "service/url.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tessil {

// What a request to the service needs of its collector: the origin, the token
// and the collector's HTTP client.
struct ServiceClient {
  Url server;
  std::string token;
  std::shared_ptr<HttpClient> http;
};

// What the diagnostics delivery needs to post its batches.
struct DiagnosticsClient {
  Url url;  // the origin joined with "api/v1/tessil/diagnostics"
  std::string token;
  std::shared_ptr<HttpClient> client;
};

inline constexpr std::size_t kMaxServiceAnswerBytes = 2'097'152;
inline constexpr std::size_t kMaxErrorBodyBytes = 61'440;

// A successful (2xx) answer, read whole within its bound.
struct ServiceAnswer {
  unsigned status = 0;
  std::string body;
};

// "GET api/v1/tessil/config?collector_id=…": the method and the route as passed.
std::string operation_label(boost::beast::http::verb method, std::string_view route);

// Sends one authenticated request and reads a 2xx answer within its bound.
// Every failure is returned as it is, not yet labelled: Configuration for a
// route that does not join, Http for the exchange, Bound for an answer too
// big, Response for any other status.
boost::asio::awaitable<Result<ServiceAnswer>> exchange_with_service(const ServiceClient& client,
                                                                   boost::beast::http::verb method,
                                                                   std::string route,
                                                                   std::optional<std::string> json_body);

// The text of a body in an error: at most the first 61,440 bytes as UTF-8,
// each bad sequence as U+FFFD, with a note when the body was longer.
std::string error_body_text(std::string_view body);

// Decodes a 2xx answer; an answer that does not decode is Response over Json.
template <class Answer>
Result<Answer> decode_service_answer(const ServiceAnswer& answer) {
  std::string_view bytes = answer.body;
  if (answer.status == 204 && bytes.empty()) bytes = "null";
  auto decoded = decode_document(bytes, std::type_identity<Answer>{});
  if (!decoded) {
    return TessilError::response(static_cast<std::uint16_t>(answer.status), error_body_text(answer.body),
                                 decoded.error());
  }
  return decoded;
}

// The one way the collector talks to the service: joins `route` (relative, query
// included) to the origin, sends the bearer token and `body` as JSON when given,
// and decodes the answer as `Answer` (JsonNull: the answer must be JSON null).
// Every failure is an Operation error labelled with the method and the route.
// Abandoning the request at any suspension closes its connection.
template <class Answer, class Body = JsonNull>
boost::asio::awaitable<Result<Answer>> service_request(const ServiceClient& client,
                                                       boost::beast::http::verb method, std::string_view route,
                                                       const Body* body = nullptr) {
  std::string label = operation_label(method, route);
  std::optional<std::string> json;
  if (body) json = encode_document(*body);
  auto answer = co_await exchange_with_service(client, method, std::string(route), std::move(json));
  if (!answer) co_return operation_error(label, answer.error());
  auto decoded = decode_service_answer<Answer>(*answer);
  if (!decoded) co_return operation_error(label, decoded.error());
  co_return std::move(*decoded);
}

// The collector's client: 5 s to connect, 20 s per request, and the headers
// x-quenda-tessil-version and accept on every request.
HttpClientOptions collector_http_options();
Result<std::shared_ptr<HttpClient>> create_collector_http_client(boost::asio::any_io_executor executor);

// The diagnostics delivery's client: 2 s to connect, 5 s per request, no default headers.
HttpClientOptions diagnostics_http_options();
Result<DiagnosticsClient> create_diagnostics_client(const CollectorConfig& config,
                                                    boost::asio::any_io_executor executor);

}  // namespace tessil
