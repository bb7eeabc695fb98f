/*
 * Sends authenticated HTTP exchanges to the service and builds the HTTP clients they use.
 * exchange_with_service joins the route to the client's origin, adds the bearer token and any JSON
 * body, and sends the request. The status then picks one of two paths: a 2xx body is read whole up
 * to kMaxServiceAnswerBytes. Any other status keeps at most kMaxErrorBodyBytes of its body as text
 * inside a Response error, whose cause comes from classify_status. Two option sets give the
 * collector and diagnostics clients their timeouts and default headers.
 */
#include "service/service_request.h"

#include "base/utf8.h"
#include "base/version.h"

#include <boost/beast/http/field.hpp>

#include <algorithm>

namespace tessil {

namespace http = boost::beast::http;

namespace {

// Appended to error text when the body went past kMaxErrorBodyBytes; the figure it states is that
// same bound.
constexpr std::string_view kCutNote = " [response truncated at 61440 bytes]";

// The bytes of an error answer kept for its text, and what stopped the reading.
struct ErrorBody {
  std::string kept;
  bool cut = false;
  std::optional<std::string> read_failure;
};

// Reads until an empty chunk ends the body, a read fails, or the kept bytes reach
// kMaxErrorBodyBytes. Unlike read_answer_body it has no failure result, so whatever was read still
// reaches the error text.
boost::asio::awaitable<ErrorBody> read_error_body(HttpResponse& response) {
  ErrorBody body;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) {
      // A failed read keeps the bytes already read; its chain text is added to the error text
      // later as a note.
      body.read_failure = error_chain_text(chunk.error());
      break;
    }
    if (chunk->empty()) break;
    // The loop stops as soon as kept reaches the bound, so room cannot underflow. Example: with
    // 61,000 bytes kept and a 1,000-byte chunk, room is 440, those 440 bytes are kept and cut is
    // set.
    std::size_t room = kMaxErrorBodyBytes - body.kept.size();
    body.kept.append(chunk->substr(0, room));
    if (chunk->size() > room) {
      body.cut = true;
      break;
    }
  }
  co_return body;
}

// 401, 403 and 410 all count as unauthorized. 409 is classified from the kept body text, and every
// other non-2xx status becomes a server error carrying the status.
TessilError classify_status(unsigned status, std::string_view kept) {
  switch (status) {
    case 401:
    case 403:
    case 410:
      return TessilError::unauthorized();
    case 409:
      return TessilError::conflict(classify_conflict(kept));
    default:
      return TessilError::server(static_cast<std::uint16_t>(status));
  }
}

// A 2xx body is either read whole or rejected, never cut. A failed read passes its error up, and a
// body whose total would pass kMaxServiceAnswerBytes fails as Bound.
boost::asio::awaitable<Result<std::string>> read_answer_body(HttpResponse& response) {
  std::string body;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return chunk.error();
    if (chunk->empty()) co_return body;
    // The size is checked before appending, so body never holds more than the bound.
    if (body.size() + chunk->size() > kMaxServiceAnswerBytes) co_return TessilError::bound("HTTP response bytes");
    body.append(*chunk);
  }
}

// A header value may not carry line breaks or other control characters.
bool fits_in_header(std::string_view value) {
  // Rejects C0 controls and DEL only; bytes 0x80 and above pass, so UTF-8 text in the token is
  // allowed.
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

}  // namespace

std::string operation_label(http::verb method, std::string_view route) {
  std::string label(http::to_string(method));
  label += ' ';
  label += route;
  return label;
}

std::string error_body_text(std::string_view body) {
  // The body is cut to the bound before UTF-8 repair, so a sequence split at the bound becomes
  // U+FFFD rather than staying partial.
  std::string text = to_valid_utf8(body.substr(0, kMaxErrorBodyBytes));
  if (body.size() > kMaxErrorBodyBytes) text += kCutNote;
  return text;
}

boost::asio::awaitable<Result<ServiceAnswer>> exchange_with_service(const ServiceClient& client, http::verb method,
                                                                   std::string route,
                                                                   std::optional<std::string> json_body) {
  auto url = client.server.join(route);
  if (!url) co_return TessilError::configuration("invalid API route");
  // A token holding a control character fails here, before any request is built.
  if (!fits_in_header(client.token)) {
    // Said without the token: it must never reach a message.
    co_return TessilError::http({"the token cannot be sent in a header", nullptr});
  }
  HttpRequest request = HttpRequest::to(method, *url);
  request.headers.set(http::field::authorization, "Bearer " + client.token);
  if (json_body) {
    request.body = std::move(*json_body);
    request.headers.set(http::field::content_type, "application/json");
  }
  // Holds its own reference, so the HttpClient stays alive across the co_await below.
  std::shared_ptr<HttpClient> http_client = client.http;

  auto response = co_await http_client->send(std::move(request));
  if (!response) co_return response.error();
  unsigned status = response->status();
  // Only 200 through 299 count as success; 1xx, 3xx and every other status take the error path.
  if (status >= 200 && status <= 299) {
    auto body = co_await read_answer_body(*response);
    if (!body) co_return body.error();
    co_return ServiceAnswer{status, std::move(*body)};
  }

  ErrorBody body = co_await read_error_body(*response);
  // Only the error text is repaired to UTF-8; classify_status gets the raw kept bytes.
  std::string text = to_valid_utf8(body.kept);
  if (body.cut) text += kCutNote;
  if (body.read_failure) text += " [failure reading HTTP response body: " + *body.read_failure + "]";
  co_return TessilError::response(static_cast<std::uint16_t>(status), std::move(text),
                                  classify_status(status, body.kept));
}

HttpClientOptions collector_http_options() {
  HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(5);
  options.total_timeout = std::chrono::seconds(20);
  // Every collector request carries the program version and accepts any media type.
  options.default_headers = {{"x-quenda-tessil-version", std::string(program_version())}, {"accept", "*/*"}};
  return options;
}

Result<std::shared_ptr<HttpClient>> create_collector_http_client(boost::asio::any_io_executor executor) {
  return HttpClient::create(std::move(executor), collector_http_options());
}

HttpClientOptions diagnostics_http_options() {
  HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(2);
  options.total_timeout = std::chrono::seconds(5);
  return options;
}

Result<DiagnosticsClient> create_diagnostics_client(const CollectorConfig& config,
                                                    boost::asio::any_io_executor executor) {
  // The client is created before the route is checked, so a creation failure is returned ahead of
  // a route failure.
  auto client = HttpClient::create(std::move(executor), diagnostics_http_options());
  if (!client) return client.error();
  auto url = config.server.join("api/v1/tessil/diagnostics");
  if (!url) return TessilError::configuration("invalid diagnostics route");
  return DiagnosticsClient{std::move(*url), config.token, std::move(*client)};
}

}  // namespace tessil
