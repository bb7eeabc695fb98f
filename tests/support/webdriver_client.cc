/*
 * A synchronous WebDriver client over loopback HTTP/1.1, kept to one session at a time. Every
 * command goes through call, which connects, writes one request, reads one reply and reduces it to
 * a WebDriverReply holding either the reply's "value" or an error text. new_session stores the
 * session id that session_command and the element helpers put into their paths; delete_session
 * clears it. The free functions let a test choose a port for the driver and wait until it listens.
 */
#include "support/webdriver_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <thread>

namespace tessil::test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;

// The key under which the protocol names an element reference, both in replies and in script
// arguments.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
// Screenshots of a desktop window run to a few megabytes; nothing else comes near.
constexpr std::size_t kMaxReplyBytes = 64 * 1024 * 1024;

// A reply with no value, so it converts to false.
WebDriverReply failure(std::string error) { return WebDriverReply{std::nullopt, std::move(error)}; }

// Gives the reference only for an object whose element key holds a string; any other shape gives
// nullopt rather than an error.
std::optional<std::string> element_of(const json::value& value) {
  const auto* object = value.if_object();
  if (!object) return std::nullopt;
  const auto* reference = object->if_contains(kElementKey);
  if (!reference || !reference->is_string()) return std::nullopt;
  return std::string(reference->as_string());
}

// The driver's own error object, or the raw answer when it is not one.
std::string error_text(unsigned status, const json::value* value, const std::string& body) {
  if (value) {
    // A value that parsed but is not an object falls through to the raw body below.
    const auto* object = value->if_object();
    // The protocol puts the error inside "value".
    if (object && object->contains("value") && object->at("value").is_object()) object = &object->at("value").as_object();
    // For example, status 404 with an error "no such element" and a message "x" gives "HTTP 404 no
    // such element: x"; either field is left out when it is missing or not a string.
    if (object) {
      std::string text = "HTTP " + std::to_string(status);
      if (const auto* e = object->if_contains("error"); e && e->is_string()) text += " " + std::string(e->as_string());
      if (const auto* m = object->if_contains("message"); m && m->is_string()) text += ": " + std::string(m->as_string());
      return text;
    }
  }
  // Without usable JSON only the first 500 bytes of the body are kept, so a large page cannot
  // swamp a test's failure message.
  return "HTTP " + std::to_string(status) + ": " + body.substr(0, 500);
}

}  // namespace

// A missing value and a non-string value both give an empty string, so callers cannot tell these
// apart from an empty text.
std::string WebDriverReply::text() const {
  if (!value || !value->is_string()) return {};
  return std::string(value->as_string());
}

WebDriverClient::WebDriverClient(std::uint16_t port, std::chrono::milliseconds call_bound)
    : port_(port), call_bound_(call_bound) {}

// Each step runs the io_context until its one handler has run; an empty `done` means the context
// ran out of work before the handler ran.
WebDriverReply WebDriverClient::call(const std::string& method, const std::string& target, const json::value* body) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  // One deadline is set for the whole call, so connect, write and read share it; when it passes,
  // the pending operation ends with a timeout error.
  stream.expires_after(call_bound_);
  beast::error_code ec;
  // The waits run on the stream's expiry: each operation is bounded by what is left of the call's bound.
  std::optional<beast::error_code> done;
  stream.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port_),
                       [&](beast::error_code e) { done = e; });
  io.run();
  if (!done || *done) return failure("connect: " + (done ? done->message() : std::string("unfinished")));

  // The 11 is HTTP/1.1.
  http::request<http::string_body> request(http::string_to_verb(method), target, 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
  if (body) {
    request.set(http::field::content_type, "application/json; charset=utf-8");
    request.body() = json::serialize(*body);
  }
  // Sets Content-Length from the body, which is empty when no body was given.
  request.prepare_payload();

  done.reset();
  http::async_write(stream, request, [&](beast::error_code e, std::size_t) { done = e; });
  // After run() returns the context counts as stopped, and without restart the next run() would
  // return at once with the handler never called.
  io.restart();
  io.run();
  if (!done || *done) return failure("send: " + (done ? done->message() : std::string("unfinished")));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Replies larger than the limit fail the read, which reports them as a receive error.
  parser.body_limit(kMaxReplyBytes);
  done.reset();
  http::async_read(stream, buffer, parser, [&](beast::error_code e, std::size_t) { done = e; });
  io.restart();
  io.run();
  if (!done || *done) return failure("receive: " + (done ? done->message() : std::string("unfinished")));
  // A failed shutdown is ignored, since the reply is already complete.
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);

  const auto& response = parser.get();
  // The parsed value is passed to error_text only when parsing succeeded; otherwise error_text
  // falls back to the raw body.
  json::value parsed = json::parse(response.body(), ec);
  const unsigned status = response.result_int();
  if (ec || status != 200) return failure(error_text(status, ec ? nullptr : &parsed, response.body()));
  const auto* object = parsed.if_object();
  // Only a top-level object with a "value" member counts as success; a bare JSON value with status
  // 200 is reported as an error.
  const auto* value = object ? object->if_contains("value") : nullptr;
  if (!value) return failure("reply without a value: " + response.body().substr(0, 500));
  return WebDriverReply{*value, {}};
}

WebDriverReply WebDriverClient::new_session(const std::string& binary, const std::vector<std::string>& arguments) {
  json::array args;
  for (const auto& a : arguments) args.emplace_back(a);
  json::value body = {
      {"capabilities",
       {{"alwaysMatch",
         {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", std::move(args)}}}}}}}};
  // A failed call is passed back unchanged and the stored session stays as it was.
  auto reply = call("POST", "/session", &body);
  if (!reply) return reply;
  const auto* object = reply.value->if_object();
  const auto* id = object ? object->if_contains("sessionId") : nullptr;
  // The driver's reply is dropped here, and no session is stored.
  if (!id || !id->is_string()) return failure("new session without an id");
  session_ = std::string(id->as_string());
  return reply;
}

// The stored id is cleared even when the DELETE fails, so has_session is false afterwards whatever
// the driver answered.
WebDriverReply WebDriverClient::delete_session() {
  if (session_.empty()) return failure("no session");
  auto reply = call("DELETE", "/session/" + session_, nullptr);
  session_.clear();
  return reply;
}

WebDriverReply WebDriverClient::session_command(const std::string& method, const std::string& path,
                                                const json::value& body) {
  if (session_.empty()) return failure("no session");
  // Only POST carries a body; other methods send none, whatever `body` holds.
  return call(method, "/session/" + session_ + path, method == "POST" ? &body : nullptr);
}

// `error` is filled only when the call itself fails; a successful reply that holds no element
// reference gives nullopt and leaves `error` untouched.
std::optional<std::string> WebDriverClient::find_element(const std::string& css, std::string* error) {
  auto reply = session_command("POST", "/element", json::object{{"using", "css selector"}, {"value", css}});
  if (!reply) {
    if (error) *error = reply.error;
    return std::nullopt;
  }
  return element_of(*reply.value);
}

std::vector<std::string> WebDriverClient::find_elements(const std::string& css) {
  std::vector<std::string> out;
  auto reply = session_command("POST", "/elements", json::object{{"using", "css selector"}, {"value", css}});
  // A failed call and a reply that is not an array both give an empty list, the same as no match;
  // items without a reference are skipped.
  if (!reply || !reply.value->is_array()) return out;
  for (const auto& item : reply.value->as_array()) {
    if (auto element = element_of(item)) out.push_back(*element);
  }
  return out;
}

WebDriverReply WebDriverClient::click(const std::string& element) {
  return session_command("POST", "/element/" + element + "/click");
}

WebDriverReply WebDriverClient::send_keys(const std::string& element, const std::string& text) {
  return session_command("POST", "/element/" + element + "/value", json::object{{"text", text}});
}

WebDriverReply WebDriverClient::clear(const std::string& element) {
  return session_command("POST", "/element/" + element + "/clear");
}

WebDriverReply WebDriverClient::text(const std::string& element) {
  return session_command("GET", "/element/" + element + "/text");
}

// Runs through the synchronous execute endpoint, so the reply carries what the script returned.
WebDriverReply WebDriverClient::execute(const std::string& script, json::array args) {
  return session_command("POST", "/execute/sync", json::object{{"script", script}, {"args", std::move(args)}});
}

WebDriverReply WebDriverClient::title() { return session_command("GET", "/title"); }

std::optional<std::string> WebDriverClient::element_reference(const json::value& value) { return element_of(value); }

// The inverse of element_of: an object whose only key is the element key.
json::value WebDriverClient::element_argument(const std::string& element) {
  return json::object{{kElementKey, element}};
}

// Polls with a fresh socket on each attempt; a failed connect is not an error, only a sign to try
// again.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  asio::io_context io;
  while (std::chrono::steady_clock::now() < deadline) {
    // A socket that failed to connect cannot be used for another attempt, so each try opens a new
    // one.
    asio::ip::tcp::socket socket(io);
    beast::error_code ec;
    socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (!ec) return true;
    // The driver takes a moment to listen and says nothing when it does; there is no event to wait on.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The last attempt can finish up to one sleep plus one connect after the bound.
  return false;
}

// Binding port 0 lets the system pick a free port; the acceptor is closed on return, so the port
// is only known to be free at that moment.
std::uint16_t free_loopback_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace tessil::test
