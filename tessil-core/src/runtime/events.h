#pragma once

#include "base/error.h"
#include "service/model/configuration.h"
#include "service/model/lease.h"
#include "orbits/metrics.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace tessil {

enum class OrbitsUnavailableReason : std::uint8_t { UnsupportedVersion, Unavailable };

// The steps the collection runtime reports, one type per kind; members are in
// the order of the event's JSON form.
namespace event {

struct ConfigurationLoaded {
  std::uint64_t bound_runs = 0;
  bool observe_only = false;
};
struct QuendaConnected {
  std::string organization;
  std::string event_name;
  std::optional<std::string> event_start_date;
  std::optional<std::string> event_end_date;
  std::string source_event_name;
  RoutingStatus routing_status = RoutingStatus::Idle;
  std::string routing_message;
  bool observe_only = false;
};
struct TessilConnectionWaiting {
  std::optional<TessilConnectionLease> owner;
  std::uint64_t retry_after_seconds = 0;
  bool persistent = false;
};
struct LeaseRelease {
  bool released = false;
  std::uint8_t attempts = 1;
  std::string message;
};
struct QuendaUnavailable {
  QuendaUnavailableReason reason;
};
struct OrbitsRead {};
struct OrbitsUnavailable {
  OrbitsUnavailableReason reason = OrbitsUnavailableReason::Unavailable;
};
struct LapHistoryExcluded {
  std::string source_event_key;
  std::uint32_t native_run_id = 0;
  std::uint64_t rows = 0;
};
struct Inventory {
  std::uint64_t candidate_runs = 0;
};
struct Reading {
  std::string source_event_key;
  std::uint32_t native_run_id = 0;
};
struct NativeStatus {
  std::string source_event_key;
  std::uint32_t native_run_id = 0;
  bool running = false;
};
struct NativeTraffic {
  LinkMetricsSnapshot metrics;
};
struct Uploaded {
  std::string source_event_key;
  std::uint32_t native_run_id = 0;
  std::uint64_t rows = 0;
  bool applied = false;
  std::uint32_t matched = 0;
  std::uint32_t withheld = 0;
};
struct Unchanged {
  std::string source_event_key;
  std::uint32_t native_run_id = 0;
  std::uint64_t rows = 0;
};
struct Retrying {
  std::uint64_t seconds = 0;
};
struct Error {
  std::optional<std::uint32_t> native_run_id;
  std::string message;  // an error chain text, token redacted
};
struct Stopped {};

}  // namespace event

// One runtime event. Built from any of the kinds above:
//   sink.emit_event(event::Retrying{4});
struct RuntimeEvent {
  using Value = std::variant<event::ConfigurationLoaded, event::QuendaConnected, event::TessilConnectionWaiting,
                             event::LeaseRelease, event::QuendaUnavailable, event::OrbitsRead,
                             event::OrbitsUnavailable, event::LapHistoryExcluded, event::Inventory,
                             event::Reading, event::NativeStatus, event::NativeTraffic, event::Uploaded,
                             event::Unchanged, event::Retrying, event::Error, event::Stopped>;

  template <class Kind>
    requires std::is_constructible_v<Value, Kind&&>
  RuntimeEvent(Kind&& kind) : value(std::forward<Kind>(kind)) {}

  // The kind, or nullptr when the event is of another kind.
  template <class Kind>
  const Kind* as() const {
    return std::get_if<Kind>(&value);
  }

  Value value;
};

// An `error` event: the error's chain text, with every occurrence of the token
// replaced, so that the secret never reaches the activity log or the outbox.
event::Error error_event(std::optional<std::uint32_t> native_run_id, const TessilError& error,
                         std::string_view token);

// The JSON tag of the event's kind ("retrying", "error", ...).
std::string_view runtime_event_tag(const RuntimeEvent& event);

// Appends the event's compact JSON form: the key "event" with its tag, then its
// fields in order; absent optional fields are written as null.
Status serialize_runtime_event(const RuntimeEvent& event, std::string& out);
// The same, as a text of its own.
std::string runtime_event_json(const RuntimeEvent& event);

class JsonWriter;
void serialize_unavailable_reason(JsonWriter& w, const QuendaUnavailableReason& reason);
void serialize_conflict_code(JsonWriter& w, ConflictCode code);
void write_orbits_unavailable_reason(JsonWriter& w, OrbitsUnavailableReason reason);
void write_routing_status_field(JsonWriter& w, RoutingStatus status);

}  // namespace tessil
