#pragma once

// The named commands through which the page reaches the host. The shell hands
// each call over as a HostCall; dispatch_command answers `tessil_state` before
// it returns and runs every other command as a detached task on the
// asynchronous runtime, which answers when the command is done.

#include "desktop/update_requests.h"

#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tessil {

class Controller;  // desktop/controller.h

// A command's answer: the JSON text of a success, or one plain English
// sentence that the page shows as it comes. A success is held as text, so that
// an answer written once (the status snapshot between two changes) goes to the
// page as it stands, without being read back and written again.
class HostReply {
 public:
  static HostReply answer(const boost::json::value& value);
  // `json` is one complete JSON value.
  static HostReply answer_json(std::shared_ptr<const std::string> json) { return HostReply(Json{std::move(json)}); }
  static HostReply error(std::string text) { return HostReply(std::move(text)); }

  bool ok() const { return body_.index() == 0; }
  // Only for a success.
  const std::string& json() const { return *std::get<0>(body_).text; }
  // Only for an error.
  const std::string& error_text() const { return std::get<1>(body_); }

 private:
  struct Json {
    std::shared_ptr<const std::string> text;
  };
  explicit HostReply(Json json) : body_(std::move(json)) {}
  explicit HostReply(std::string text) : body_(std::move(text)) {}

  std::variant<Json, std::string> body_;
};

// One call from the page. `args` is the call's JSON object of arguments (any
// other value counts as no arguments). `reply` is invoked exactly once, from
// whichever thread finishes the command; the shell carries it to the page.
struct HostCall {
  std::string command;
  boost::json::value args;
  std::function<void(HostReply)> reply;
};

// The names of the nine commands, matched exactly.
bool is_host_command(std::string_view command);

// Runs the call when its name is one of the nine commands and returns true;
// otherwise returns false without answering (the shell rejects the call).
// `update_requests` is copied into the command that needs it.
bool dispatch_command(const Controller& controller, UpdateRequestQueue& update_requests, HostCall call);

}  // namespace tessil
