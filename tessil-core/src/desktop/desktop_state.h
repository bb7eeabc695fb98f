#pragma once

// The status snapshot the page renders and the update side reads, the rows of
// the adapter and discovery answers, and their compact JSON forms.

#include "desktop/settings.h"
#include "service/json/writer.h"
#include "service/model/configuration.h"
#include "service/model/lease.h"
#include "orbits/network.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessil {

class Controller;

// The state of one link (Orbits or Quenda).
enum class ConnectionStatus : std::uint8_t {
  Idle,
  Connecting,
  Connected,
  Unavailable,
  UnsupportedVersion,  // Orbits only
  TokenRejected,       // Quenda only
  CollectorInUse,      // Quenda only
  WaitingForTessil,    // Quenda only
};

enum class CollectorState : std::uint8_t { Stopped, Running, Stopping };

enum class UpdateStatus : std::uint8_t {
  Disabled,
  Idle,
  Checking,
  Current,
  Available,
  Installing,
  Downloading,
  WaitingForEventEnd,
  Reconnecting,
  Recovered,
  Failed,
};

// JSON strings ("waiting_for_tessil", "stopping", "waiting_for_event_end", ...).
std::string_view connection_status_name(ConnectionStatus status);
std::string_view collector_state_name(CollectorState state);
std::string_view update_status_name(UpdateStatus status);
// The names used in update failure lines ("WaitingForEventEnd", "Failed", ...).
std::string_view update_status_label(UpdateStatus status);

// Where the service routes the timing data.
struct TimingTarget {
  std::string organization;
  std::string event;
  std::optional<std::string> event_start_date;
  std::optional<std::string> event_end_date;
  std::string source_event;
  RoutingStatus routing_status = RoutingStatus::Idle;
  std::string routing_message;
  bool observe_only = false;

  friend bool operator==(const TimingTarget&, const TimingTarget&) = default;
};

// The update state: the status, the version it concerns, the last failure.
struct Update {
  UpdateStatus status = UpdateStatus::Idle;
  std::optional<std::string> version;
  std::optional<std::string> error;

  friend bool operator==(const Update&, const Update&) = default;
};

// One line of the activity log: local time (whole seconds, numeric offset).
struct Diagnostic {
  std::string timestamp;
  std::string message;

  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

// The snapshot; members in JSON key order. Shares nothing with the controller.
struct DesktopState {
  std::string version;
  std::optional<Connection> connection;
  CollectorState collector = CollectorState::Stopped;
  ConnectionStatus orbits = ConnectionStatus::Idle;
  ConnectionStatus quenda = ConnectionStatus::Idle;
  std::optional<TessilConnectionLease> connection_lease;
  std::optional<TimingTarget> target;
  std::optional<std::string> last_read;
  std::optional<std::string> last_upload;
  bool maintenance = false;
  bool configuration_locked = false;
  std::optional<std::string> settings_error;
  std::optional<std::string> close_error;
  Update update;
  bool recovery_ready = false;
  std::optional<std::string> last_good_version;
  bool event_protected = true;
  bool collection_requested = false;
  std::vector<Diagnostic> diagnostics;

  friend bool operator==(const DesktopState&, const DesktopState&) = default;
};

// One row of the adapter list answer.
struct NetworkAdapter {
  std::string name;
  std::string address;  // dotted decimal
  std::uint8_t prefix_len = 0;
  bool supports_discovery = false;

  friend bool operator==(const NetworkAdapter&, const NetworkAdapter&) = default;
};

// One row of the discovery answer.
struct OrbitsCandidate {
  std::string host;  // dotted decimal
  std::uint16_t port = 0;
  std::string name;
  std::string version;

  friend bool operator==(const OrbitsCandidate&, const OrbitsCandidate&) = default;
};

// Takes the controller lock, copies, releases it.
DesktopState desktop_state(const Controller& controller);

// The JSON text of the snapshot that `tessil_state` answers, kept from one
// poll to the next. The page asks once a second and most of the time nothing
// has changed since the last answer: then the text already written is handed
// out again. A change rewrites only its own part, the activity log apart from
// the rest, since the link times move far more often than the log.
class DesktopStateAnswer {
 public:
  // The text of the snapshot `controller` holds now; the same object as last
  // time when nothing in the snapshot changed. The controller lock is held for
  // the comparison and the copy of what changed, never for the writing.
  std::shared_ptr<const std::string> text(const Controller& controller);

 private:
  std::mutex mutex_;
  bool written_ = false;
  DesktopState last_;          // what the text was written from
  std::string head_;           // "{" and every member before the log
  std::string log_;            // the log as a JSON array
  std::shared_ptr<const std::string> text_;
};

// The answer of `tessil_state`: the text `desktop_state_json(desktop_state(controller))`
// would write, from the controller's own DesktopStateAnswer.
std::shared_ptr<const std::string> desktop_state_text(const Controller& controller);

NetworkAdapter network_adapter_row(const Ipv4AdapterEntry& entry);
OrbitsCandidate orbits_candidate_row(const DiscoveredOrbits& reply);
// Rows in the order of the list they are made from.
std::vector<NetworkAdapter> network_adapter_rows(const std::vector<Ipv4AdapterEntry>& entries);
std::vector<OrbitsCandidate> orbits_candidate_rows(const std::vector<DiscoveredOrbits>& replies);

// Compact JSON writers: every key always present, absent values as null.
void write_json(JsonWriter& w, ConnectionStatus status);
void write_json(JsonWriter& w, CollectorState state);
void write_json(JsonWriter& w, UpdateStatus status);
void write_json(JsonWriter& w, const TimingTarget& target);
void write_json(JsonWriter& w, const Update& update);
void write_json(JsonWriter& w, const Diagnostic& entry);
void write_json(JsonWriter& w, const DesktopState& state);
void write_json(JsonWriter& w, const NetworkAdapter& row);
void write_json(JsonWriter& w, const OrbitsCandidate& row);

// Whole texts, as the commands answer them.
std::string desktop_state_json(const DesktopState& state);
std::string network_adapters_json(const std::vector<NetworkAdapter>& rows);
std::string orbits_candidates_json(const std::vector<OrbitsCandidate>& rows);

}  // namespace tessil
