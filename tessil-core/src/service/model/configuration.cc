/*
 * Maps the service's configuration documents and their parts between JSON text and the model
 * structs. Enum values travel as lower-case names, looked up by position in fixed tables. Each
 * record reader first clears its target. It then lets read_object hand the position of each key it
 * finds to a switch that reads the matching member, and a bit mask marks the keys that must
 * appear. The writers emit the same keys in the same order, so their text reads back, and the
 * header's digests hash that text. Two builders give boost::json values for bindings and session
 * kinds.
 */
#include "service/model/configuration.h"

#include <array>

namespace tessil {
namespace {

// Indexed by the enum value, so entry order must follow SessionKind's declaration: index 2,
// "race", is SessionKind::Race. The name function, the parser, the enum reader and the enum writer
// all use this table.
constexpr std::array<std::string_view, 8> kSessionKindNames = {
    "practice", "qualifying", "race", "warmup", "meeting", "break", "tech", "custom"};
// The same rule applies to RoutingStatus: "waiting" at index 2 is RoutingStatus::Waiting.
constexpr std::array<std::string_view, 4> kRoutingStatusNames = {"idle", "matched", "waiting", "mismatch"};

template <std::size_t N>
constexpr std::uint64_t all_required() {
  // Gives a mask with the lowest N bits set, one bit per key position: N = 4 gives 0b1111, and N =
  // 11 gives bits 0 to 10. N = 64 is handled separately because shifting a 64-bit one by 64 places
  // is undefined.
  return N == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << N) - 1;
}

template <class T>
Result<T> read_one(JsonReader& r) {
  // Value-initialises a T, reads it in place, and turns a failing Status into the Result's error,
  // so a half-read value is never returned.
  T value{};
  if (auto st = read_json(r, value); !st) return st.error();
  return value;
}

}  // namespace

// .at throws std::out_of_range when the cast value lies outside the table.
std::string_view session_kind_name(SessionKind kind) { return kSessionKindNames.at(static_cast<std::size_t>(kind)); }

std::string_view routing_status_name(RoutingStatus status) {
  return kRoutingStatusNames.at(static_cast<std::size_t>(status));
}

std::optional<SessionKind> parse_session_kind(std::string_view name) {
  // Linear search with exact, case-sensitive comparison: "race" gives SessionKind::Race, while
  // "Race" gives nullopt.
  for (std::size_t i = 0; i < kSessionKindNames.size(); ++i)
    if (kSessionKindNames[i] == name) return static_cast<SessionKind>(i);
  return std::nullopt;
}

std::optional<RoutingStatus> parse_routing_status(std::string_view name) {
  for (std::size_t i = 0; i < kRoutingStatusNames.size(); ++i)
    if (kRoutingStatusNames[i] == name) return static_cast<RoutingStatus>(i);
  return std::nullopt;
}

// ---- Reading ----

Status read_json(JsonReader& r, SessionKind& kind) { return read_json_enum(r, kind, kSessionKindNames); }

// Both enum readers share their name tables with the writers, so each written name reads back to
// the same value.
Status read_json(JsonReader& r, RoutingStatus& status) { return read_json_enum(r, status, kRoutingStatusNames); }

Status read_json(JsonReader& r, TessilSourceRun& run) {
  static constexpr std::array<std::string_view, 8> kKeys = {
      "native_identity", "native_run_id", "name", "group_name", "kind", "running", "scheduled_at_unix_seconds",
      "start_time_local_us"};
  // native_identity defaults to empty; the three optional members may be missing or null.
  static constexpr std::uint64_t kRequired = 0b0011'0110;
  // Resetting makes keys that may be absent keep their defaults rather than values from earlier
  // use of run. The mask sets bits 1, 2, 4 and 5, so native_run_id, name, kind and running must
  // appear. native_identity, group_name and the two time members may be left out.
  run = {};
  return read_object(r, {kKeys, kRequired}, [&](std::size_t i) -> Status {
    // Case numbers are positions in kKeys, so reordering the array means reordering these cases
    // and the mask bits together.
    switch (i) {
      case 0: return read_json(r, run.native_identity);
      case 1: return read_json(r, run.native_run_id);
      case 2: return read_json(r, run.name);
      case 3: return read_json(r, run.group_name);
      case 4: return read_json(r, run.kind);
      case 5: return read_json(r, run.running);
      case 6: return read_json(r, run.scheduled_at_unix_seconds);
      default: return read_json(r, run.start_time_local_us);
    }
  });
}

Status read_json(JsonReader& r, TessilBinding& binding) {
  static constexpr std::array<std::string_view, 4> kKeys = {"native_run_id", "session_id", "kind", "paused"};
  // All four keys are required, because all_required<4>() is 0b1111.
  binding = {};
  return read_object(r, {kKeys, all_required<4>()}, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return read_json(r, binding.native_run_id);
      case 1: return read_json(r, binding.session_id);
      case 2: return read_json(r, binding.kind);
      default: return read_json(r, binding.paused);
    }
  });
}

Status read_json(JsonReader& r, TessilEventScope& scope) {
  static constexpr std::array<std::string_view, 11> kKeys = {
      "source_event_key", "native_event_id", "source_event_name", "event_id", "event_name", "start_date",
      "end_date", "routing_status", "routing_message", "runs", "bindings"};
  // All eleven keys are required (bits 0 to 10). runs and bindings are read as lists through the
  // run and binding readers above.
  scope = {};
  return read_object(r, {kKeys, all_required<11>()}, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return read_json(r, scope.source_event_key);
      case 1: return read_json(r, scope.native_event_id);
      case 2: return read_json(r, scope.source_event_name);
      case 3: return read_json(r, scope.event_id);
      case 4: return read_json(r, scope.event_name);
      case 5: return read_json(r, scope.start_date);
      case 6: return read_json(r, scope.end_date);
      case 7: return read_json(r, scope.routing_status);
      case 8: return read_json(r, scope.routing_message);
      case 9: return read_json(r, scope.runs);
      default: return read_json(r, scope.bindings);
    }
  });
}

Status read_json(JsonReader& r, TessilHistoricalRequest& request) {
  static constexpr std::array<std::string_view, 4> kKeys = {"id", "revision", "scope", "completed_run_ids"};
  // All four keys are required, and the nested scope goes through the scope reader, so it also
  // needs all eleven of its keys.
  request = {};
  return read_object(r, {kKeys, all_required<4>()}, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return read_json(r, request.id);
      case 1: return read_json(r, request.revision);
      case 2: return read_json(r, request.scope);
      default: return read_json(r, request.completed_run_ids);
    }
  });
}

Status read_json(JsonReader& r, TessilConfiguration& c) {
  static constexpr std::array<std::string_view, 14> kKeys = {
      "protocol_version", "tessil_id",     "organization_name", "event_id",        "event_name",
      "source_event_name", "apply_timing", "poll_interval_ms",  "rescan_revision", "bindings",
      "routing_status",   "routing_message", "scopes",          "historical_requests"};
  // The last five but `bindings` take their defaults when missing.
  static constexpr std::uint64_t kRequired = all_required<8>() | (std::uint64_t{1} << 9);
  // all_required<8>() covers protocol_version through poll_interval_ms, and bit 9 adds bindings. A
  // document with only those nine keys therefore reads, leaving rescan_revision 0, routing_status
  // Idle, an empty routing_message, and no scopes or historical requests from the reset.
  c = {};
  return read_object(r, {kKeys, kRequired}, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return read_json(r, c.protocol_version);
      case 1: return read_json(r, c.tessil_id);
      case 2: return read_json(r, c.organization_name);
      case 3: return read_json(r, c.event_id);
      case 4: return read_json(r, c.event_name);
      case 5: return read_json(r, c.source_event_name);
      case 6: return read_json(r, c.apply_timing);
      case 7: return read_json(r, c.poll_interval_ms);
      case 8: return read_json(r, c.rescan_revision);
      case 9: return read_json(r, c.bindings);
      case 10: return read_json(r, c.routing_status);
      case 11: return read_json(r, c.routing_message);
      case 12: return read_json(r, c.scopes);
      default: return read_json(r, c.historical_requests);
    }
  });
}

Result<TessilConfiguration> read_tessil_configuration(std::string_view bytes) {
  return read_json_document<TessilConfiguration>(bytes);
}

// The tag argument only selects the overload, so generic code can call decode_document for any
// modelled type.
Result<TessilConfiguration> decode_document(std::string_view bytes, std::type_identity<TessilConfiguration>) {
  return read_tessil_configuration(bytes);
}

// Thin wrappers over read_one, one per type, for callers that want a Result instead of an out
// parameter.
Result<TessilEventScope> read_tessil_event_scope(JsonReader& r) { return read_one<TessilEventScope>(r); }
Result<TessilSourceRun> read_tessil_source_run(JsonReader& r) { return read_one<TessilSourceRun>(r); }
Result<TessilBinding> read_tessil_binding(JsonReader& r) { return read_one<TessilBinding>(r); }
Result<TessilHistoricalRequest> read_tessil_historical_request(JsonReader& r) {
  return read_one<TessilHistoricalRequest>(r);
}
Result<SessionKind> read_session_kind(JsonReader& r) { return read_one<SessionKind>(r); }
Result<RoutingStatus> read_routing_status(JsonReader& r) { return read_one<RoutingStatus>(r); }

// ---- Writing ----

void write_json(JsonWriter& w, SessionKind kind) { w.string(session_kind_name(kind)); }
// The enum writers emit the table name as a JSON string, for example RoutingStatus::Mismatch as
// "mismatch".
void write_json(JsonWriter& w, RoutingStatus status) { w.string(routing_status_name(status)); }

// Writes all eight keys in the reader's key order, so the output meets the reader's required mask,
// including the keys the mask leaves optional.
void write_json(JsonWriter& w, const TessilSourceRun& run) {
  w.begin_object();
  write_member(w, "native_identity", run.native_identity);
  write_member(w, "native_run_id", run.native_run_id);
  write_member(w, "name", run.name);
  write_member(w, "group_name", run.group_name);
  write_member(w, "kind", run.kind);
  write_member(w, "running", run.running);
  write_member(w, "scheduled_at_unix_seconds", run.scheduled_at_unix_seconds);
  write_member(w, "start_time_local_us", run.start_time_local_us);
  w.end_object();
}

// Key order matches the binding reader's table, and all four keys are written, as that reader
// requires.
void write_json(JsonWriter& w, const TessilBinding& binding) {
  w.begin_object();
  write_member(w, "native_run_id", binding.native_run_id);
  write_member(w, "session_id", binding.session_id);
  write_member(w, "kind", binding.kind);
  write_member(w, "paused", binding.paused);
  w.end_object();
}

// All eleven keys are written in the scope reader's order, with the runs and bindings nested
// through their own writers.
void write_json(JsonWriter& w, const TessilEventScope& scope) {
  w.begin_object();
  write_member(w, "source_event_key", scope.source_event_key);
  write_member(w, "native_event_id", scope.native_event_id);
  write_member(w, "source_event_name", scope.source_event_name);
  write_member(w, "event_id", scope.event_id);
  write_member(w, "event_name", scope.event_name);
  write_member(w, "start_date", scope.start_date);
  write_member(w, "end_date", scope.end_date);
  write_member(w, "routing_status", scope.routing_status);
  write_member(w, "routing_message", scope.routing_message);
  write_member(w, "runs", scope.runs);
  write_member(w, "bindings", scope.bindings);
  w.end_object();
}

void write_json(JsonWriter& w, const ScopeSummary& summary) {
  // A positional array without keys, following the struct's member order. The routing digest
  // hashes this text, so reordering or adding an item changes every digest.
  w.begin_array();
  write_json(w, summary.source_event_key);
  write_json(w, summary.event_id);
  write_json(w, summary.source_event_name);
  write_json(w, summary.native_event_id);
  write_json(w, summary.start_date);
  write_json(w, summary.end_date);
  write_json(w, summary.routing_status);
  write_json(w, summary.bindings);
  w.end_array();
}

void write_tessil_source_run(const TessilSourceRun& run, std::string& out) {
  // Each string writer wraps a JsonWriter around out and writes a single value.
  JsonWriter w(out);
  write_json(w, run);
}

void write_tessil_event_scope(const TessilEventScope& scope, std::string& out) {
  JsonWriter w(out);
  write_json(w, scope);
}

void write_tessil_binding(std::span<const TessilBinding> bindings, std::string& out) {
  JsonWriter w(out);
  // Writes one array in span order: an empty span gives [], and because the text is hashed, the
  // order of the bindings matters.
  w.begin_array();
  for (const auto& binding : bindings) write_json(w, binding);
  w.end_array();
}

void write_event_scope_list(std::span<const ScopeSummary> summaries, std::string& out) {
  JsonWriter w(out);
  // Writes one 8-item array per summary inside an outer array, in span order.
  w.begin_array();
  for (const auto& summary : summaries) write_json(w, summary);
  w.end_array();
}

void write_session_kind(SessionKind kind, std::string& out) {
  JsonWriter w(out);
  write_json(w, kind);
}

void write_routing_status(RoutingStatus status, std::string& out) {
  JsonWriter w(out);
  write_json(w, status);
}

// A boost::json string holding the same name the text writers use.
boost::json::value session_kind_to_value(SessionKind kind) { return boost::json::string(session_kind_name(kind)); }

boost::json::value tessil_binding_to_value(const TessilBinding& binding) {
  // Keys are listed in ascending byte order, and boost::json::object keeps insertion order, so
  // they serialize in that order.
  return boost::json::object{
      {"kind", session_kind_to_value(binding.kind)},
      {"native_run_id", binding.native_run_id},
      {"paused", binding.paused},
      {"session_id", binding.session_id},
  };
}

}  // namespace tessil
