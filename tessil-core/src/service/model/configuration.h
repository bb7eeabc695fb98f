#pragma once

#include "base/error.h"
#include "service/json/reader.h"
#include "service/json/writer.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tessil {

// The kind of a run or of a service session.
enum class SessionKind : std::uint8_t { Practice, Qualifying, Race, Warmup, Meeting, Break, Tech, Custom };

// The routing of an Orbits event towards the service event.
enum class RoutingStatus : std::uint8_t { Idle, Matched, Waiting, Mismatch };

std::string_view session_kind_name(SessionKind kind);
std::string_view routing_status_name(RoutingStatus status);
std::optional<SessionKind> parse_session_kind(std::string_view name);
std::optional<RoutingStatus> parse_routing_status(std::string_view name);

// One Orbits run as the service approves it and as the catalogue reports it.
struct TessilSourceRun {
  std::vector<std::uint32_t> native_identity;  // identity path of native identifiers
  std::uint32_t native_run_id = 0;
  std::string name;
  std::optional<std::string> group_name;
  SessionKind kind = SessionKind::Practice;
  bool running = false;
  std::optional<std::uint32_t> scheduled_at_unix_seconds;
  std::optional<std::int64_t> start_time_local_us;  // local time, microseconds since 1970-01-01

  friend bool operator==(const TessilSourceRun&, const TessilSourceRun&) = default;
};

// A native run bound to a service session.
struct TessilBinding {
  std::uint32_t native_run_id = 0;
  std::string session_id;
  SessionKind kind = SessionKind::Practice;
  bool paused = false;

  friend bool operator==(const TessilBinding&, const TessilBinding&) = default;
};

// An approved Orbits event with its runs and bindings.
struct TessilEventScope {
  std::string source_event_key;
  std::uint32_t native_event_id = 0;
  std::string source_event_name;
  std::string event_id;
  std::string event_name;
  std::string start_date;  // calendar date of the service event's first day
  std::string end_date;
  RoutingStatus routing_status = RoutingStatus::Idle;
  std::string routing_message;
  std::vector<TessilSourceRun> runs;
  std::vector<TessilBinding> bindings;

  friend bool operator==(const TessilEventScope&, const TessilEventScope&) = default;
};

// A request from the service to send a scope's runs again.
struct TessilHistoricalRequest {
  std::string id;
  std::uint64_t revision = 0;
  TessilEventScope scope;
  std::vector<std::uint32_t> completed_run_ids;

  friend bool operator==(const TessilHistoricalRequest&, const TessilHistoricalRequest&) = default;
};

// What the service tells a Tessil to collect.
struct TessilConfiguration {
  std::uint32_t protocol_version = 0;
  std::string tessil_id;
  std::string organization_name;
  std::string event_id;
  std::string event_name;
  std::string source_event_name;
  bool apply_timing = false;
  std::uint64_t poll_interval_ms = 0;
  std::uint64_t rescan_revision = 0;
  std::vector<TessilBinding> bindings;
  RoutingStatus routing_status = RoutingStatus::Idle;
  std::string routing_message;
  std::vector<TessilEventScope> scopes;
  std::vector<TessilHistoricalRequest> historical_requests;

  friend bool operator==(const TessilConfiguration&, const TessilConfiguration&) = default;
};

// One approved scope as it enters the routing digest: written as an 8-item array.
struct ScopeSummary {
  std::string source_event_key;
  std::string event_id;
  std::string source_event_name;
  std::uint32_t native_event_id = 0;
  std::string start_date;
  std::string end_date;
  RoutingStatus routing_status = RoutingStatus::Idle;
  std::vector<TessilBinding> bindings;

  friend bool operator==(const ScopeSummary&, const ScopeSummary&) = default;
};

// Readers. The whole-document reader accepts only whitespace after the value;
// the others read one value at the reader's position.
Result<TessilConfiguration> read_tessil_configuration(std::string_view bytes);
Result<TessilEventScope> read_tessil_event_scope(JsonReader& r);
Result<TessilSourceRun> read_tessil_source_run(JsonReader& r);
Result<TessilBinding> read_tessil_binding(JsonReader& r);
Result<TessilHistoricalRequest> read_tessil_historical_request(JsonReader& r);
Result<SessionKind> read_session_kind(JsonReader& r);
Result<RoutingStatus> read_routing_status(JsonReader& r);

Status read_json(JsonReader& r, SessionKind& kind);
Status read_json(JsonReader& r, RoutingStatus& status);
Status read_json(JsonReader& r, TessilSourceRun& run);
Status read_json(JsonReader& r, TessilBinding& binding);
Status read_json(JsonReader& r, TessilEventScope& scope);
Status read_json(JsonReader& r, TessilHistoricalRequest& request);
Status read_json(JsonReader& r, TessilConfiguration& configuration);

Result<TessilConfiguration> decode_document(std::string_view bytes, std::type_identity<TessilConfiguration>);

// Writers: compact text appended to `out`. The routing digest and the historical
// request digest hash exactly this text, so it must never change for equal input.
void write_tessil_source_run(const TessilSourceRun& run, std::string& out);
void write_tessil_event_scope(const TessilEventScope& scope, std::string& out);
void write_tessil_binding(std::span<const TessilBinding> bindings, std::string& out);  // a JSON array
void write_event_scope_list(std::span<const ScopeSummary> summaries, std::string& out);
void write_session_kind(SessionKind kind, std::string& out);
void write_routing_status(RoutingStatus status, std::string& out);

void write_json(JsonWriter& w, SessionKind kind);
void write_json(JsonWriter& w, RoutingStatus status);
void write_json(JsonWriter& w, const TessilSourceRun& run);
void write_json(JsonWriter& w, const TessilBinding& binding);
void write_json(JsonWriter& w, const TessilEventScope& scope);
void write_json(JsonWriter& w, const ScopeSummary& summary);

// The value forms (objects written with their keys in ascending byte order).
boost::json::value tessil_binding_to_value(const TessilBinding& binding);
boost::json::value session_kind_to_value(SessionKind kind);

}  // namespace tessil
