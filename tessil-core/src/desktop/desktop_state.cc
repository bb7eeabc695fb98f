/*
 * Turns controller state into JSON answers for the page. desktop_state copies one snapshot under
 * the lock. DesktopStateAnswer::text keeps the last snapshot and its text, and rebuilds only the
 * part that changed: the head, which is every field but the log, or the log itself. It then
 * splices the two into one object. Enum names come from tables indexed by the enum's value, and
 * the row helpers map adapter entries and discovery replies into the rows the page lists.
 */
#include "desktop/desktop_state.h"

#include "desktop/controller.h"

#include <algorithm>
#include <array>

namespace tessil {

namespace {

// The enum's value is used as the index, so each table must list its names in the enum's value
// order. An index past the end, such as 3 against the three collector names, gives "unknown".
template <class Enum, std::size_t N>
std::string_view name_of(Enum value, const std::array<std::string_view, N>& names) {
  auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : std::string_view("unknown");
}

constexpr std::array<std::string_view, 8> kConnectionStatusNames = {
    "idle",          "connecting",     "connected",        "unavailable",
    "unsupported_version", "token_rejected", "collector_in_use", "waiting_for_tessil"};
constexpr std::array<std::string_view, 3> kCollectorStateNames = {"stopped", "running", "stopping"};
constexpr std::array<std::string_view, 11> kUpdateStatusNames = {
    "disabled",   "idle",        "checking",              "current",      "available", "installing",
    "downloading", "waiting_for_event_end", "reconnecting", "recovered", "failed"};
// This table runs parallel to kUpdateStatusNames: the same index is the same status.
constexpr std::array<std::string_view, 11> kUpdateStatusLabels = {
    "Disabled",    "Idle",               "Checking",     "Current",   "Available", "Installing",
    "Downloading", "WaitingForEventEnd", "Reconnecting", "Recovered", "Failed"};

// One member of an object: its key and the value written under it.
template <class T>
struct Member {
  std::string_view key;
  // The value is held by reference. Each Member here is used within the full expression that
  // builds it, so a temporary such as the std::uint32_t casts below lives long enough.
  const T& value;
};
// This deduction guide lets Member{"key", value} deduce T from the value.
template <class T>
Member(std::string_view, const T&) -> Member<T>;

// These members, every one written, in the order given.
template <class... T>
void write_members(JsonWriter& w, const Member<T>&... members) {
  (write_member(w, members.key, members.value), ...);
}

// An object of these members.
template <class... T>
void write_object(JsonWriter& w, const Member<T>&... members) {
  w.begin_object();
  write_members(w, members...);
  w.end_object();
}

// Every member of the snapshot but the log, which comes last.
void write_state_head(JsonWriter& w, const DesktopState& s) {
  // The object is left open after the last head member. Callers add the log member and close it,
  // and text relies on this member order matching write_json for DesktopState.
  write_members(w,
                Member{"version", s.version},
                Member{"connection", s.connection},
                Member{"collector", s.collector},
                Member{"orbits", s.orbits},
                Member{"quenda", s.quenda},
                Member{"connection_lease", s.connection_lease},
                Member{"target", s.target},
                Member{"last_read", s.last_read},
                Member{"last_upload", s.last_upload},
                Member{"maintenance", s.maintenance},
                Member{"configuration_locked", s.configuration_locked},
                Member{"settings_error", s.settings_error},
                Member{"close_error", s.close_error},
                Member{"update", s.update},
                Member{"recovery_ready", s.recovery_ready},
                Member{"last_good_version", s.last_good_version},
                Member{"event_protected", s.event_protected},
                Member{"collection_requested", s.collection_requested});
}

// The log key is shared by write_json and by the splice in text, so both produce the same key.
constexpr std::string_view kLogKey = "diagnostics";

// Makes `kept` equal to `now`; true when it was not.
template <class T, class U>
bool take(T& kept, const U& now) {
  // U only needs to be comparable with and assignable to T, as with configuration_locked, which is
  // computed rather than stored.
  if (kept == now) return false;
  kept = now;
  return true;
}

template <class T>
std::string json_text(const T& value) {
  std::string out;
  JsonWriter w(out);
  write_json(w, value);
  return out;
}

// One row for each entry, in the entries' order.
template <class Row, class Entry>
std::vector<Row> rows_of(const std::vector<Entry>& entries, Row (*row)(const Entry&)) {
  std::vector<Row> rows;
  rows.reserve(entries.size());
  for (const auto& entry : entries) rows.push_back(row(entry));
  return rows;
}

}  // namespace

std::string_view connection_status_name(ConnectionStatus status) {
  return name_of(status, kConnectionStatusNames);
}
std::string_view collector_state_name(CollectorState state) { return name_of(state, kCollectorStateNames); }
std::string_view update_status_name(UpdateStatus status) { return name_of(status, kUpdateStatusNames); }
std::string_view update_status_label(UpdateStatus status) { return name_of(status, kUpdateStatusLabels); }

// Every field is copied under one lock, so the snapshot is consistent. configuration_locked is
// computed from the state, because the state does not store it.
DesktopState desktop_state(const Controller& controller) {
  StateLock lock = controller.lock();
  const ControllerState& s = *lock;
  DesktopState d;
  d.version = s.version;
  d.connection = s.connection;
  d.collector = s.collector;
  d.orbits = s.orbits;
  d.quenda = s.quenda;
  d.connection_lease = s.connection_lease;
  d.target = s.target;
  d.last_read = s.last_read;
  d.last_upload = s.last_upload;
  d.maintenance = s.maintenance;
  d.configuration_locked = configuration_locked(s);
  d.settings_error = s.settings_error;
  d.close_error = s.close_error;
  d.update = s.update;
  d.recovery_ready = s.recovery_ready;
  d.last_good_version = s.last_good_version;
  d.event_protected = s.event_protected;
  d.collection_requested = s.collection_requested;
  // The deque is copied into the vector oldest first.
  d.diagnostics.assign(s.activity.begin(), s.activity.end());
  return d;
}

// The answer's own mutex is taken before the state lock. That serializes callers over last_, head_
// and log_, and the JSON is written only after the inner block has released the state lock. On the
// first call written_ is false, so both parts are written.
std::shared_ptr<const std::string> DesktopStateAnswer::text(const Controller& controller) {
  std::lock_guard own(mutex_);
  bool head_changed = !written_;
  bool log_changed = !written_;
  {
    StateLock lock = controller.lock();
    const ControllerState& s = *lock;
    DesktopState& d = last_;
    // Every field is compared, so that a change anywhere is seen; `|` rather
    // than `||`, so that every changed field is taken.
    head_changed |= take(d.version, s.version) | take(d.connection, s.connection) | take(d.collector, s.collector) |
                    take(d.orbits, s.orbits) | take(d.quenda, s.quenda) |
                    take(d.connection_lease, s.connection_lease) | take(d.target, s.target) |
                    take(d.last_read, s.last_read) | take(d.last_upload, s.last_upload) |
                    take(d.maintenance, s.maintenance) | take(d.configuration_locked, configuration_locked(s)) |
                    take(d.settings_error, s.settings_error) | take(d.close_error, s.close_error) |
                    take(d.update, s.update) | take(d.recovery_ready, s.recovery_ready) |
                    take(d.last_good_version, s.last_good_version) | take(d.event_protected, s.event_protected) |
                    take(d.collection_requested, s.collection_requested);
    // The four-iterator form of std::equal also compares lengths, so a log that only grew or
    // shrank is seen as changed.
    if (!std::equal(s.activity.begin(), s.activity.end(), d.diagnostics.begin(), d.diagnostics.end())) {
      d.diagnostics.assign(s.activity.begin(), s.activity.end());
      log_changed = true;
    }
  }
  // When nothing changed, the same cached pointer is returned and no text is rebuilt.
  if (!head_changed && !log_changed) return text_;
  if (head_changed) {
    head_.clear();
    JsonWriter w(head_);
    w.begin_object();
    // head_ is left as an open object ending after its last member. The splice below adds the log
    // member and the closing brace.
    write_state_head(w, last_);
  }
  if (log_changed) {
    log_.clear();
    JsonWriter w(log_);
    write_json(w, last_.diagnostics);
  }
  std::string text;
  // The 5 extra bytes are the two of `,"`, the two of `":` and the one of `}`.
  text.reserve(head_.size() + kLogKey.size() + log_.size() + 5);
  text += head_;
  text += ",\"";
  text += kLogKey;
  text += "\":";
  text += log_;
  text += '}';
  // Each rebuild makes a new string, so pointers already handed out keep the old text unchanged.
  text_ = std::make_shared<const std::string>(std::move(text));
  written_ = true;
  return text_;
}

std::shared_ptr<const std::string> desktop_state_text(const Controller& controller) {
  // The answer lives in Shared, beside the state it is written from, so every clone of the
  // controller shares one cache.
  return controller.shared().state_answer.text(controller);
}

NetworkAdapter network_adapter_row(const Ipv4AdapterEntry& entry) {
  // Whether the adapter supports discovery is decided by adapter_supports_discovery from the
  // entry.
  return NetworkAdapter{entry.name, entry.address.to_string(), entry.prefix, adapter_supports_discovery(entry)};
}

OrbitsCandidate orbits_candidate_row(const DiscoveredOrbits& reply) {
  return OrbitsCandidate{reply.address.to_string(), reply.port, reply.name, reply.version};
}

std::vector<NetworkAdapter> network_adapter_rows(const std::vector<Ipv4AdapterEntry>& entries) {
  return rows_of(entries, &network_adapter_row);
}

std::vector<OrbitsCandidate> orbits_candidate_rows(const std::vector<DiscoveredOrbits>& replies) {
  return rows_of(replies, &orbits_candidate_row);
}

void write_json(JsonWriter& w, ConnectionStatus status) { w.string(connection_status_name(status)); }
void write_json(JsonWriter& w, CollectorState state) { w.string(collector_state_name(state)); }
void write_json(JsonWriter& w, UpdateStatus status) { w.string(update_status_name(status)); }

void write_json(JsonWriter& w, const TimingTarget& target) {
  write_object(w,
               Member{"organization", target.organization},
               Member{"event", target.event},
               Member{"event_start_date", target.event_start_date},
               Member{"event_end_date", target.event_end_date},
               Member{"source_event", target.source_event},
               Member{"routing_status", target.routing_status},
               Member{"routing_message", target.routing_message},
               Member{"observe_only", target.observe_only});
}

void write_json(JsonWriter& w, const Update& update) {
  write_object(w, Member{"status", update.status}, Member{"version", update.version}, Member{"error", update.error});
}

void write_json(JsonWriter& w, const Diagnostic& entry) {
  write_object(w, Member{"timestamp", entry.timestamp}, Member{"message", entry.message});
}

void write_json(JsonWriter& w, const DesktopState& s) {
  w.begin_object();
  write_state_head(w, s);
  write_member(w, kLogKey, s.diagnostics);
  w.end_object();
}

void write_json(JsonWriter& w, const NetworkAdapter& row) {
  // Both numbers go through std::uint32_t, so the writer's overload for that type writes them.
  write_object(w, Member{"name", row.name}, Member{"address", row.address},
               Member{"prefix_len", static_cast<std::uint32_t>(row.prefix_len)},
               Member{"supports_discovery", row.supports_discovery});
}

void write_json(JsonWriter& w, const OrbitsCandidate& row) {
  write_object(w, Member{"host", row.host}, Member{"port", static_cast<std::uint32_t>(row.port)},
               Member{"name", row.name}, Member{"version", row.version});
}

// Each call builds a fresh string with a new writer.
std::string desktop_state_json(const DesktopState& state) { return json_text(state); }
std::string network_adapters_json(const std::vector<NetworkAdapter>& rows) { return json_text(rows); }
std::string orbits_candidates_json(const std::vector<OrbitsCandidate>& rows) { return json_text(rows); }

}  // namespace tessil
