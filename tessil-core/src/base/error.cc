/*
 * Gives each TessilError kind its user text, its developer text and its place in a cause chain,
 * and sorts service failures into reasons and conflict codes. Each static constructor fills only
 * the fields its kind uses, and display and developer read them back by kind. Operation and
 * Response errors link to an inner TessilError, while Io, Http and Json errors link into an
 * ExternalError chain; error_chain_text walks the first links, then the second. ConflictCode
 * values index one table of texts.
 */
#include "base/error.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstdio>
#include <stdexcept>
#include <variant>

namespace tessil {

namespace {

struct ConflictRow {
  std::string_view user;
  std::string_view name;
  std::string_view json;
};

// Indexed by the ConflictCode value, so the rows must stay in enum order: CollectorInUse is row 0
// and Unknown is row 5, and a reordered enum would show another code's texts.
constexpr ConflictRow kConflicts[] = {
    {"Another Tessil connection is active.", "CollectorInUse", "collector_in_use"},
    {"The Tessil connection expired or changed. Refreshing the connection.", "LeaseExpired",
     "lease_expired"},
    {"Quenda rejected an older timing observation. Collection will retry.", "StaleSnapshot",
     "stale_snapshot"},
    {"The timing observation is outside the server clock window. Check this computer's clock.",
     "ClockMismatch", "clock_mismatch"},
    {"The timing observation does not match its event or session. Check the run mappings.",
     "SourceMismatch", "source_mismatch"},
    {"Quenda rejected the request with a conflict (HTTP 409). Collection will retry.", "Unknown",
     "unknown"},
};

const ConflictRow& row(ConflictCode code) { return kConflicts[static_cast<std::size_t>(code)]; }

// Escapes only quotes and backslashes, so a"b becomes "a\"b"; other characters, control characters
// included, pass through unchanged.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string external_debug(const ExternalError* e) {
  std::string out;
  // Follows source links from the outermost external error, so an error wrapped under "outer" with
  // an inner "inner" gives "outer" <- "inner".
  for (; e; e = e->source.get()) {
    if (!out.empty()) out += " <- ";
    out += debug_quoted(e->message);
  }
  return out;
}

}  // namespace

std::string_view conflict_user_text(ConflictCode code) { return row(code).user; }
std::string_view conflict_name(ConflictCode code) { return row(code).name; }
std::string_view conflict_json_name(ConflictCode code) { return row(code).json; }

ExternalError ExternalError::from(std::error_code ec) { return ExternalError{ec.message(), nullptr}; }

ExternalError ExternalError::wrap(std::string message, ExternalError inner) {
  return ExternalError{std::move(message), std::make_shared<const ExternalError>(std::move(inner))};
}

TessilError TessilError::io(ExternalError cause) {
  TessilError e(Kind::Io);
  // Io, Http and Json all store their cause this way, as a shared const ExternalError reached
  // through external().
  e.external_ = std::make_shared<const ExternalError>(std::move(cause));
  return e;
}

TessilError TessilError::timeout() { return TessilError(Kind::Timeout); }

TessilError TessilError::protocol(std::string_view text) {
  TessilError e(Kind::Protocol);
  // Only a view comes in, but assigning it to text_ copies the characters into the error.
  e.text_ = text;
  return e;
}

TessilError TessilError::protocol_detail(std::string text) {
  TessilError e(Kind::ProtocolDetail);
  e.text_ = std::move(text);
  return e;
}

TessilError TessilError::unsupported_orbits_tag(std::uint16_t tag) {
  TessilError e(Kind::UnsupportedOrbitsTag);
  e.number_ = tag;
  return e;
}

TessilError TessilError::bound(std::string_view text) {
  TessilError e(Kind::Bound);
  e.text_ = text;
  return e;
}

TessilError TessilError::configuration(std::string_view text) {
  TessilError e(Kind::Configuration);
  e.text_ = text;
  return e;
}

TessilError TessilError::http(ExternalError cause) {
  TessilError e(Kind::Http);
  e.external_ = std::make_shared<const ExternalError>(std::move(cause));
  return e;
}

TessilError TessilError::operation(std::string label, TessilError source) {
  TessilError e(Kind::Operation);
  e.text_ = std::move(label);
  e.source_ = std::make_shared<const TessilError>(std::move(source));
  return e;
}

TessilError TessilError::response(std::uint16_t status, std::string body, TessilError source) {
  TessilError e(Kind::Response);
  e.number_ = status;
  e.text_ = std::move(body);
  e.source_ = std::make_shared<const TessilError>(std::move(source));
  return e;
}

TessilError TessilError::server(std::uint16_t status) {
  TessilError e(Kind::Server);
  e.number_ = status;
  return e;
}

TessilError TessilError::conflict(ConflictCode code) {
  TessilError e(Kind::Conflict);
  e.code_ = code;
  return e;
}

TessilError TessilError::unauthorized() { return TessilError(Kind::Unauthorized); }

TessilError TessilError::json(ExternalError cause) {
  TessilError e(Kind::Json);
  e.external_ = std::make_shared<const ExternalError>(std::move(cause));
  return e;
}

std::string TessilError::display() const {
  switch (kind_) {
    case Kind::Io:
      return "native transport failed: " + external_->message;
    case Kind::Timeout:
      return "native operation exceeded its deadline";
    case Kind::Protocol:
    case Kind::ProtocolDetail:
      return "unsupported or malformed native data: " + text_;
    case Kind::UnsupportedOrbitsTag: {
      char hex[16];
      // Four hex digits, zero-padded: tag 15 gives "000f" and tag 4660 gives "1234"; the buffer
      // has room for any 16-bit value.
      std::snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(number_));
      return std::string("unsupported Orbits native server header tag 0x") + hex + " (expected 0x050f)";
    }
    case Kind::Bound:
      return "native safety bound exceeded: " + text_;
    case Kind::Configuration:
      return "invalid Tessil configuration: " + text_;
    case Kind::Http:
      return "Tessil HTTP request failed: " + external_->message;
    case Kind::Operation:
      // Recursion prints the whole core chain: label "upload" over a Timeout gives "upload: native
      // operation exceeded its deadline".
      return text_ + ": " + source_->display();
    case Kind::Response:
      // The source text comes first, then the status and body, e.g. "...; HTTP 502 response: bad
      // gateway".
      return source_->display() + "; HTTP " + std::to_string(number_) + " response: " + text_;
    case Kind::Server:
      return "Tessil server rejected request (HTTP " + std::to_string(number_) + ")";
    case Kind::Conflict:
      return std::string(conflict_user_text(code_));
    case Kind::Unauthorized:
      return "Tessil token is invalid or revoked";
    case Kind::Json:
      return "Tessil response could not be decoded: " + external_->message;
  }
  return {};
}

std::string TessilError::developer() const {
  switch (kind_) {
    case Kind::Io:
      return "Io(" + external_debug(external_.get()) + ")";
    case Kind::Timeout:
      return "Timeout";
    case Kind::Protocol:
      return "Protocol(" + debug_quoted(text_) + ")";
    case Kind::ProtocolDetail:
      return "ProtocolDetail(" + debug_quoted(text_) + ")";
    case Kind::UnsupportedOrbitsTag:
      // Prints the tag in decimal, unlike display's hex, so 0x050f appears as 1295.
      return "UnsupportedOrbitsTag { tag: " + std::to_string(number_) + " }";
    case Kind::Bound:
      return "Bound(" + debug_quoted(text_) + ")";
    case Kind::Configuration:
      return "Configuration(" + debug_quoted(text_) + ")";
    case Kind::Http:
      return "Http(" + external_debug(external_.get()) + ")";
    case Kind::Operation:
      return "Operation { operation: " + debug_quoted(text_) + ", source: " + source_->developer() + " }";
    case Kind::Response:
      return "Response { status: " + std::to_string(number_) + ", body: " + debug_quoted(text_) +
             ", source: " + source_->developer() + " }";
    case Kind::Server:
      return "Server(" + std::to_string(number_) + ")";
    case Kind::Conflict:
      return "Conflict(" + std::string(conflict_name(code_)) + ")";
    case Kind::Unauthorized:
      return "Unauthorized";
    case Kind::Json:
      return "Json(" + external_debug(external_.get()) + ")";
  }
  return {};
}

void throw_exception_from_error(const TessilError& e, const boost::source_location&) {
  // boost::system::result calls this when value() is read from a failed result. The source
  // location is ignored, and the developer text goes into a logic_error.
  throw std::logic_error("value of a failed result read: " + e.developer());
}

TessilError operation_error(std::string_view label, TessilError source) {
  return TessilError::operation(std::string(label), std::move(source));
}

// An Operation over an Io error whose cause is "connection reset" gives "label: native transport
// failed: connection reset". Both the Io display and the cause are skipped because they are
// already contained.
std::string error_chain_text(const TessilError& e) {
  std::string result = e.display();
  auto append = [&](const std::string& text) {
    // A text is added only when it is non-empty and not already a substring. An Operation whose
    // display already quotes its source's text therefore does not repeat it.
    if (!text.empty() && result.find(text) == std::string::npos) {
      result += "; caused by: ";
      result += text;
    }
  };
  // The chain runs through core errors first, then into the external cause's own chain.
  const TessilError* core = &e;
  const ExternalError* external = nullptr;
  // Walks source_error links, appending each display, until an error has no core source. That
  // error's external cause, if any, starts the second walk.
  while (core) {
    if (const TessilError* next = core->source_error()) {
      append(next->display());
      core = next;
    } else {
      external = core->external();
      break;
    }
  }
  for (; external; external = external->source.get()) {
    // The first external error is the source of an Io, Http or Json error.
    append(external->message);
  }
  return result;
}

const TessilError& innermost_error(const TessilError& e) {
  const TessilError* at = &e;
  // Stops at the first error that is neither Operation nor Response, or at one of those with no
  // source. A chain made only of wrappers therefore returns its last wrapper.
  while ((at->kind() == TessilError::Kind::Operation || at->kind() == TessilError::Kind::Response) &&
         at->source_error()) {
    at = at->source_error();
  }
  return *at;
}

QuendaUnavailableReason unavailable_reason(const TessilError& e) {
  // Classifies the innermost error, so a Conflict wrapped by an Operation and a Response still
  // reports its conflict code.
  const TessilError& inner = innermost_error(e);
  using K = QuendaUnavailableReason::Kind;
  switch (inner.kind()) {
    case TessilError::Kind::Conflict:
      // CollectorInUse gets its own reason kind. Every other code, Unknown included, is reported
      // as Conflict with the code kept.
      if (inner.conflict_code() == ConflictCode::CollectorInUse) return {K::CollectorInUse};
      return {K::Conflict, inner.conflict_code()};
    case TessilError::Kind::Unauthorized:
      return {K::Unauthorized};
    default:
      return {K::Unavailable};
  }
}

ConflictCode classify_conflict(std::string_view body) {
  boost::json::error_code ec;
  boost::json::parse_options options;
  // Caps nesting at 64 levels. A deeper, malformed or non-object body yields Unknown rather than
  // an error.
  options.max_depth = 64;
  boost::json::value value = boost::json::parse(body, ec, {}, options);
  if (ec || !value.is_object()) return ConflictCode::Unknown;
  const auto& object = value.get_object();
  // A code field equal to tessil_connection_in_use wins over any error field.
  if (auto it = object.find("code"); it != object.end() && it->value().is_string() &&
                                     it->value().get_string() == "tessil_connection_in_use") {
    return ConflictCode::CollectorInUse;
  }
  auto it = object.find("error");
  if (it == object.end() || !it->value().is_string()) return ConflictCode::Unknown;
  std::string_view error = it->value().get_string();
  // Only whole-string matches count, so a message with extra words or different case falls through
  // to Unknown. Several texts map to SourceMismatch.
  static constexpr std::pair<std::string_view, ConflictCode> kTexts[] = {
      {"another collector holds this tessil lease", ConflictCode::CollectorInUse},
      {"collector lease expired or belongs to another collector; read configuration first",
       ConflictCode::LeaseExpired},
      {"snapshot sequence or observation time is stale", ConflictCode::StaleSnapshot},
      {"snapshot is stale or its clock is ahead", ConflictCode::ClockMismatch},
      {"native run kind differs from its bound local session", ConflictCode::SourceMismatch},
      {"native run date is unknown", ConflictCode::SourceMismatch},
      {"the Tessil event scope changed", ConflictCode::SourceMismatch},
      {"the Tessil event is unavailable", ConflictCode::SourceMismatch},
  };
  for (const auto& [text, code] : kTexts) {
    if (error == text) return code;
  }
  return ConflictCode::Unknown;
}

}  // namespace tessil
