#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace tessil {

// The kinds of a service conflict answer (HTTP 409), in wire order.
enum class ConflictCode : std::uint8_t {
  CollectorInUse,
  LeaseExpired,
  StaleSnapshot,
  ClockMismatch,
  SourceMismatch,
  Unknown,
};

std::string_view conflict_user_text(ConflictCode code);
std::string_view conflict_name(ConflictCode code);
std::string_view conflict_json_name(ConflictCode code);

// An error from below the core: an operating-system I/O error, the HTTPS
// client's error or the JSON reader's error. It carries its own text and its
// own chain of sources, so that the chain text can walk past the core's errors.
struct ExternalError {
  std::string message;
  std::shared_ptr<const ExternalError> source;

  static ExternalError from(std::error_code ec);
  // Wraps `inner` under a message of its own.
  static ExternalError wrap(std::string message, ExternalError inner);
};

struct QuendaUnavailableReason {
  enum class Kind : std::uint8_t { Unauthorized, CollectorInUse, Conflict, Unavailable };
  Kind kind = Kind::Unavailable;
  ConflictCode code = ConflictCode::Unknown;  // meaningful only for Conflict

  friend bool operator==(const QuendaUnavailableReason&, const QuendaUnavailableReason&) = default;
};

// The one error value of the core library. Immutable once built and cheap to
// copy: sources are shared, so an error may be handed between threads freely.
class TessilError {
 public:
  enum class Kind : std::uint8_t {
    Io,
    Timeout,
    Protocol,
    ProtocolDetail,
    UnsupportedOrbitsTag,
    Bound,
    Configuration,
    Http,
    Operation,
    Response,
    Server,
    Conflict,
    Unauthorized,
    Json,
  };

  // Only for containers that need a default; reading the error of a success gives this.
  TessilError() : kind_(Kind::Timeout) {}

  static TessilError io(ExternalError cause);
  static TessilError io(std::error_code ec) { return io(ExternalError::from(ec)); }
  static TessilError timeout();
  // `text` must be a constant message (a string literal).
  static TessilError protocol(std::string_view text);
  static TessilError protocol_detail(std::string text);
  static TessilError unsupported_orbits_tag(std::uint16_t tag);
  static TessilError bound(std::string_view text);
  static TessilError configuration(std::string_view text);
  static TessilError http(ExternalError cause);
  static TessilError operation(std::string label, TessilError source);
  static TessilError response(std::uint16_t status, std::string body, TessilError source);
  static TessilError server(std::uint16_t status);
  static TessilError conflict(ConflictCode code);
  static TessilError unauthorized();
  static TessilError json(ExternalError cause);

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }

  // The user-facing text of this error alone (its sources only where the text quotes them).
  std::string display() const;
  // The kind's name and payload, for developers only.
  std::string developer() const;

  // Payloads; each is meaningful only for the kinds that carry it.
  std::string_view text() const { return text_; }  // Protocol, ProtocolDetail, Bound, Configuration, Operation label, Response body
  std::uint16_t status() const { return number_; }  // Response, Server
  std::uint16_t tag() const { return number_; }     // UnsupportedOrbitsTag
  ConflictCode conflict_code() const { return code_; }
  // The next core error of the chain: set for Operation and Response.
  const TessilError* source_error() const { return source_.get(); }
  // The external cause: set for Io, Http and Json.
  const ExternalError* external() const { return external_.get(); }

 private:
  explicit TessilError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::uint16_t number_ = 0;
  ConflictCode code_ = ConflictCode::Unknown;
  std::string text_;
  std::shared_ptr<const ExternalError> external_;
  std::shared_ptr<const TessilError> source_;
};

template <class T>
using Result = boost::system::result<T, TessilError>;
using Status = boost::system::result<void, TessilError>;

// Reached only when code reads the value of a failed Result: a programming error.
[[noreturn]] void throw_exception_from_error(const TessilError& e, const boost::source_location& loc);

TessilError operation_error(std::string_view label, TessilError source);

// The error's text followed by "; caused by: " and each source text that is not
// empty and not already contained in the text so far.
std::string error_chain_text(const TessilError& e);

// Follows the sources of Operation and Response errors to the real failure.
const TessilError& innermost_error(const TessilError& e);

QuendaUnavailableReason unavailable_reason(const TessilError& e);

// The code of a 409 answer from its (already capped) body bytes.
ConflictCode classify_conflict(std::string_view body);

}  // namespace tessil
