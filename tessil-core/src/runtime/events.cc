/*
 * Turns runtime events into compact JSON. The variant index of an event picks its tag from a table
 * in the same order as the variant's kinds. A visitor then writes that kind's fields after the
 * "event" key, inside one object. Also builds error events whose message has the token redacted,
 * and writes the reason and status enums that the events carry.
 */
#include "runtime/events.h"

#include "service/json/writer.h"
#include "base/redact.h"

namespace tessil {

namespace {

using namespace event;

// The order must follow the RuntimeEvent variant's kinds, since a tag is looked up by variant
// index; the static_assert checks only the count. For example, Retrying is alternative 14, which
// gives "retrying".
constexpr std::string_view TAGS[] = {
    "configuration_loaded", "quenda_connected", "tessil_connection_waiting", "lease_release",
    "quenda_unavailable",   "orbits_read",      "orbits_unavailable",        "lap_history_excluded",
    "inventory",            "reading",          "native_status",             "native_traffic",
    "uploaded",             "unchanged",        "retrying",                  "error",
    "stopped",
};
static_assert(std::size(TAGS) == std::variant_size_v<RuntimeEvent::Value>);

// The fields of each kind, in the order of its JSON form.
struct FieldWriter {
  // Each operator writes members into the object that serialize_runtime_event has already opened.
  JsonWriter& w;

  void operator()(const ConfigurationLoaded& e) const {
    write_member(w, "bound_runs", e.bound_runs);
    write_member(w, "observe_only", e.observe_only);
  }
  void operator()(const QuendaConnected& e) const {
    write_member(w, "organization", e.organization);
    write_member(w, "event_name", e.event_name);
    write_member(w, "event_start_date", e.event_start_date);
    write_member(w, "event_end_date", e.event_end_date);
    write_member(w, "source_event_name", e.source_event_name);
    w.key("routing_status");
    write_routing_status_field(w, e.routing_status);
    write_member(w, "routing_message", e.routing_message);
    write_member(w, "observe_only", e.observe_only);
  }
  void operator()(const TessilConnectionWaiting& e) const {
    // An absent owner is written as an explicit null.
    w.key("owner");
    if (e.owner) write_json(w, *e.owner);
    else w.null();
    write_member(w, "retry_after_seconds", e.retry_after_seconds);
    write_member(w, "persistent", e.persistent);
  }
  void operator()(const LeaseRelease& e) const {
    write_member(w, "released", e.released);
    // Widened from uint8_t to uint32_t before writing.
    write_member(w, "attempts", std::uint32_t{e.attempts});
    write_member(w, "message", e.message);
  }
  void operator()(const QuendaUnavailable& e) const {
    w.key("reason");
    serialize_unavailable_reason(w, e.reason);
  }
  // Kinds with no fields produce an object holding only the "event" key.
  void operator()(const OrbitsRead&) const {}
  void operator()(const OrbitsUnavailable& e) const {
    w.key("reason");
    write_orbits_unavailable_reason(w, e.reason);
  }
  void operator()(const LapHistoryExcluded& e) const {
    write_member(w, "source_event_key", e.source_event_key);
    write_member(w, "native_run_id", e.native_run_id);
    write_member(w, "rows", e.rows);
  }
  void operator()(const Inventory& e) const { write_member(w, "candidate_runs", e.candidate_runs); }
  void operator()(const Reading& e) const {
    write_member(w, "source_event_key", e.source_event_key);
    write_member(w, "native_run_id", e.native_run_id);
  }
  void operator()(const NativeStatus& e) const {
    write_member(w, "source_event_key", e.source_event_key);
    write_member(w, "native_run_id", e.native_run_id);
    write_member(w, "running", e.running);
  }
  void operator()(const NativeTraffic& e) const {
    w.key("metrics");
    // The metrics are serialized elsewhere and inserted as raw JSON text.
    w.raw_value(serialize_link_metrics(e.metrics));
  }
  void operator()(const Uploaded& e) const {
    write_member(w, "source_event_key", e.source_event_key);
    write_member(w, "native_run_id", e.native_run_id);
    write_member(w, "rows", e.rows);
    write_member(w, "applied", e.applied);
    write_member(w, "matched", e.matched);
    write_member(w, "withheld", e.withheld);
  }
  void operator()(const Unchanged& e) const {
    write_member(w, "source_event_key", e.source_event_key);
    write_member(w, "native_run_id", e.native_run_id);
    write_member(w, "rows", e.rows);
  }
  void operator()(const Retrying& e) const { write_member(w, "seconds", e.seconds); }
  void operator()(const Error& e) const {
    write_member(w, "native_run_id", e.native_run_id);
    write_member(w, "message", e.message);
  }
  void operator()(const Stopped&) const {}
};

}  // namespace

event::Error error_event(std::optional<std::uint32_t> native_run_id, const TessilError& error,
                         std::string_view token) {
  // The whole error chain becomes the message, with the token redacted, and the run id is kept as
  // given, possibly absent.
  return event::Error{native_run_id, redact_token(error_chain_text(error), token)};
}

std::string_view runtime_event_tag(const RuntimeEvent& event) { return TAGS[event.value.index()]; }

void serialize_conflict_code(JsonWriter& w, ConflictCode code) { w.string(conflict_json_name(code)); }

void serialize_unavailable_reason(JsonWriter& w, const QuendaUnavailableReason& reason) {
  using Kind = QuendaUnavailableReason::Kind;
  // Conflict is written as a nested object holding the conflict name, and the other kinds as plain
  // strings. A value outside the listed kinds falls out of the switch and is written as
  // "unavailable".
  switch (reason.kind) {
    case Kind::Unauthorized: w.string("unauthorized"); return;
    case Kind::CollectorInUse: w.string("collector_in_use"); return;
    case Kind::Conflict:
      w.begin_object();
      w.key("conflict");
      serialize_conflict_code(w, reason.code);
      w.end_object();
      return;
    case Kind::Unavailable: w.string("unavailable"); return;
  }
  w.string("unavailable");
}

void write_orbits_unavailable_reason(JsonWriter& w, OrbitsUnavailableReason reason) {
  // Every reason other than UnsupportedVersion is written as "unavailable".
  w.string(reason == OrbitsUnavailableReason::UnsupportedVersion ? "unsupported_version" : "unavailable");
}

void write_routing_status_field(JsonWriter& w, RoutingStatus status) { write_json(w, status); }

// For example, Retrying{4} appends {"event":"retrying","seconds":4}. The function always returns
// success.
Status serialize_runtime_event(const RuntimeEvent& event, std::string& out) {
  JsonWriter w(out);
  w.begin_object();
  w.key("event");
  w.string(runtime_event_tag(event));
  std::visit(FieldWriter{w}, event.value);
  w.end_object();
  return {};
}

std::string runtime_event_json(const RuntimeEvent& event) {
  std::string out;
  (void)serialize_runtime_event(event, out);
  return out;
}

}  // namespace tessil
