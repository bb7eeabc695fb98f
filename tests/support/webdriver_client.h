#pragma once

// A small synchronous W3C WebDriver client for driving the real program in
// tests: one session at a time, over loopback HTTP, each call bounded.
//
//   WebDriverClient driver(port);
//   auto session = driver.new_session("/path/to/program", {});
//   auto field = driver.find_element("#token");
//   driver.send_keys(*field, "secret");
//   driver.click(*driver.find_element("form button[type=submit]"));
//   driver.delete_session();

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessil::test {

// What one call answered: the "value" of a success, or the error the driver or
// the connection gave.
struct WebDriverReply {
  std::optional<boost::json::value> value;
  std::string error;

  explicit operator bool() const { return value.has_value(); }
  // The value as a string; empty when it is none or not a string.
  std::string text() const;
};

class WebDriverClient {
 public:
  explicit WebDriverClient(std::uint16_t port, std::chrono::milliseconds call_bound = std::chrono::seconds(30));

  // Starts the browser `binary` with `arguments` through the driver; the reply's value holds the capabilities.
  WebDriverReply new_session(const std::string& binary, const std::vector<std::string>& arguments);
  // Ends the session; the driver closes the browser.
  WebDriverReply delete_session();
  bool has_session() const { return !session_.empty(); }

  // The element reference of the first match of a CSS selector.
  std::optional<std::string> find_element(const std::string& css, std::string* error = nullptr);
  std::vector<std::string> find_elements(const std::string& css);
  WebDriverReply click(const std::string& element);
  WebDriverReply send_keys(const std::string& element, const std::string& text);
  WebDriverReply clear(const std::string& element);
  WebDriverReply text(const std::string& element);
  // Runs `script` as a function body with `args`; the reply holds what it returned.
  WebDriverReply execute(const std::string& script, boost::json::array args = {});
  WebDriverReply title();

  // Any command of the session: `path` follows "/session/{id}".
  WebDriverReply session_command(const std::string& method, const std::string& path,
                                 const boost::json::value& body = boost::json::object{});

  // A JSON object naming `element` as the protocol expects in script arguments.
  static boost::json::value element_argument(const std::string& element);
  // The element reference in a value a script returned, if it is one.
  static std::optional<std::string> element_reference(const boost::json::value& value);

 private:
  WebDriverReply call(const std::string& method, const std::string& target, const boost::json::value* body);

  std::uint16_t port_;
  std::chrono::milliseconds call_bound_;
  std::string session_;
};

// True once something accepts connections on 127.0.0.1:`port` (tried until `bound` passed).
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds bound);
// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_loopback_port();

}  // namespace tessil::test
