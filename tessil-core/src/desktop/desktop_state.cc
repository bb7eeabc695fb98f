#include "desktop/desktop_state.h"

#include "desktop/controller.h"

#include <array>

namespace tessil {

namespace {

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
constexpr std::array<std::string_view, 11> kUpdateStatusLabels = {
    "Disabled",    "Idle",               "Checking",     "Current",   "Available", "Installing",
    "Downloading", "WaitingForEventEnd", "Reconnecting", "Recovered", "Failed"};

template <class Rows>
std::string rows_json(const Rows& rows) {
  std::string out;
  JsonWriter w(out);
  write_json(w, rows);
  return out;
}

}  // namespace

std::string_view connection_status_name(ConnectionStatus status) {
  return name_of(status, kConnectionStatusNames);
}
std::string_view collector_state_name(CollectorState state) { return name_of(state, kCollectorStateNames); }
std::string_view update_status_name(UpdateStatus status) { return name_of(status, kUpdateStatusNames); }
std::string_view update_status_label(UpdateStatus status) { return name_of(status, kUpdateStatusLabels); }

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
  d.diagnostics.assign(s.activity.begin(), s.activity.end());
  return d;
}

NetworkAdapter network_adapter_row(const Ipv4AdapterEntry& entry) {
  return NetworkAdapter{entry.name, entry.address.to_string(), entry.prefix, adapter_supports_discovery(entry)};
}

OrbitsCandidate orbits_candidate_row(const DiscoveredOrbits& reply) {
  return OrbitsCandidate{reply.address.to_string(), reply.port, reply.name, reply.version};
}

std::vector<NetworkAdapter> network_adapter_rows(const std::vector<Ipv4AdapterEntry>& entries) {
  std::vector<NetworkAdapter> rows;
  rows.reserve(entries.size());
  for (const auto& entry : entries) rows.push_back(network_adapter_row(entry));
  return rows;
}

std::vector<OrbitsCandidate> orbits_candidate_rows(const std::vector<DiscoveredOrbits>& replies) {
  std::vector<OrbitsCandidate> rows;
  rows.reserve(replies.size());
  for (const auto& reply : replies) rows.push_back(orbits_candidate_row(reply));
  return rows;
}

void write_json(JsonWriter& w, ConnectionStatus status) { w.string(connection_status_name(status)); }
void write_json(JsonWriter& w, CollectorState state) { w.string(collector_state_name(state)); }
void write_json(JsonWriter& w, UpdateStatus status) { w.string(update_status_name(status)); }

void write_json(JsonWriter& w, const TimingTarget& target) {
  w.begin_object();
  write_member(w, "organization", target.organization);
  write_member(w, "event", target.event);
  write_member(w, "event_start_date", target.event_start_date);
  write_member(w, "event_end_date", target.event_end_date);
  write_member(w, "source_event", target.source_event);
  write_member(w, "routing_status", target.routing_status);
  write_member(w, "routing_message", target.routing_message);
  write_member(w, "observe_only", target.observe_only);
  w.end_object();
}

void write_json(JsonWriter& w, const Update& update) {
  w.begin_object();
  write_member(w, "status", update.status);
  write_member(w, "version", update.version);
  write_member(w, "error", update.error);
  w.end_object();
}

void write_json(JsonWriter& w, const Diagnostic& entry) {
  w.begin_object();
  write_member(w, "timestamp", entry.timestamp);
  write_member(w, "message", entry.message);
  w.end_object();
}

void write_json(JsonWriter& w, const DesktopState& s) {
  w.begin_object();
  write_member(w, "version", s.version);
  write_member(w, "connection", s.connection);
  write_member(w, "collector", s.collector);
  write_member(w, "orbits", s.orbits);
  write_member(w, "quenda", s.quenda);
  write_member(w, "connection_lease", s.connection_lease);
  write_member(w, "target", s.target);
  write_member(w, "last_read", s.last_read);
  write_member(w, "last_upload", s.last_upload);
  write_member(w, "maintenance", s.maintenance);
  write_member(w, "configuration_locked", s.configuration_locked);
  write_member(w, "settings_error", s.settings_error);
  write_member(w, "close_error", s.close_error);
  write_member(w, "update", s.update);
  write_member(w, "recovery_ready", s.recovery_ready);
  write_member(w, "last_good_version", s.last_good_version);
  write_member(w, "event_protected", s.event_protected);
  write_member(w, "collection_requested", s.collection_requested);
  write_member(w, "diagnostics", s.diagnostics);
  w.end_object();
}

void write_json(JsonWriter& w, const NetworkAdapter& row) {
  w.begin_object();
  write_member(w, "name", row.name);
  write_member(w, "address", row.address);
  write_member(w, "prefix_len", static_cast<std::uint32_t>(row.prefix_len));
  write_member(w, "supports_discovery", row.supports_discovery);
  w.end_object();
}

void write_json(JsonWriter& w, const OrbitsCandidate& row) {
  w.begin_object();
  write_member(w, "host", row.host);
  write_member(w, "port", static_cast<std::uint32_t>(row.port));
  write_member(w, "name", row.name);
  write_member(w, "version", row.version);
  w.end_object();
}

std::string desktop_state_json(const DesktopState& state) {
  std::string out;
  JsonWriter w(out);
  write_json(w, state);
  return out;
}

std::string network_adapters_json(const std::vector<NetworkAdapter>& rows) { return rows_json(rows); }
std::string orbits_candidates_json(const std::vector<OrbitsCandidate>& rows) { return rows_json(rows); }

}  // namespace tessil
