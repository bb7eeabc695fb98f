/*
 * Turns each runtime event into changes to the controller state. record_event first passes the
 * event to record_json_line, which serializes it and queues it in the diagnostics outbox; it skips
 * Error events and does nothing while no pairing is saved. It then visits the event's variant with
 * Apply, which sets the link statuses, lease, target and timestamps and adds activity log lines.
 * set_status logs a status only when it changes, so an event that repeats every poll does not
 * flood the log. ControllerEventSink is the runtime's entry point: it reaches this code with the
 * controller lock held and keeps a BreakOnUnwind guard on the shared state while the update runs.
 */
#include "desktop/event_sink.h"

#include "desktop/local_time.h"
#include "orbits/metrics.h"

#include <type_traits>

namespace tessil {

namespace {

constexpr std::string_view kAnotherTessil = "Another Tessil is connected with this token. Retrying automatically.";
constexpr std::string_view kWaitingForTessil =
    "Waiting for the existing Tessil connection to finish. Retrying automatically.";

// The text of a status-setting event, written only when the status changes.
void set_status(ControllerState& state, ConnectionStatus& field, ConnectionStatus next, std::string_view text) {
  // Successive OrbitsRead events keep orbits Connected and log "Read timing data from Orbits."
  // only for the first one, or again after the status has moved to Unavailable.
  if (field != next) log_info(state, text);
  field = next;
}

std::string orbits_run_text(const event::Error& e) {
  std::string text = "Orbits run ";
  // The optional run id is written as "Some(7)" or "None", so id 7 with the message "timeout"
  // gives "Orbits run Some(7): timeout".
  text += e.native_run_id ? "Some(" + std::to_string(*e.native_run_id) + ")" : std::string("None");
  text += ": ";
  text += e.message;
  return text;
}

TimingTarget timing_target(event::QuendaConnected&& e) {
  // Aggregate initialization, so the argument order must follow the member order of TimingTarget;
  // the strings are moved out of the event.
  return TimingTarget{std::move(e.organization),      std::move(e.event_name),
                      std::move(e.event_start_date),  std::move(e.event_end_date),
                      std::move(e.source_event_name), e.routing_status,
                      std::move(e.routing_message),   e.observe_only};
}

void quenda_unavailable(ControllerState& state, const QuendaUnavailableReason& reason) {
  using Kind = QuendaUnavailableReason::Kind;
  switch (reason.kind) {
    case Kind::Unauthorized:
      set_status(state, state.quenda, ConnectionStatus::TokenRejected, "Quenda rejected the Tessil Token.");
      break;
    case Kind::CollectorInUse:
      set_status(state, state.quenda, ConnectionStatus::WaitingForTessil, kWaitingForTessil);
      break;
    // Unlike the other kinds, a conflict logs its text every time, even when quenda is already
    // Unavailable.
    case Kind::Conflict:
      log_info(state, conflict_user_text(reason.code));
      state.quenda = ConnectionStatus::Unavailable;
      break;
    case Kind::Unavailable:
      set_status(state, state.quenda, ConnectionStatus::Unavailable, "Quenda could not complete the request.");
      break;
  }
  // Every unavailable reason drops the lease owner stored by an earlier waiting event.
  state.connection_lease.reset();
}

// The event's own text and its changes to the state.
struct Apply {
  ControllerState& state;

  void operator()(event::QuendaConnected&& e) {
    set_status(state, state.quenda, ConnectionStatus::Connected, "Connected to Quenda.");
    // A successful connection clears any lease owner left by an earlier waiting event.
    state.connection_lease.reset();
    state.target = timing_target(std::move(e));
  }
  void operator()(event::TessilConnectionWaiting&& e) {
    if (e.persistent)
      set_status(state, state.quenda, ConnectionStatus::CollectorInUse, kAnotherTessil);
    else
      set_status(state, state.quenda, ConnectionStatus::WaitingForTessil, kWaitingForTessil);
    // Keeps the owner the event carries, replacing any earlier one, until a connection or an
    // unavailable reason clears it.
    state.connection_lease = std::move(e.owner);
  }
  // Changes no status; a release that succeeded logs the message at info level and a failed one at
  // error level.
  void operator()(event::LeaseRelease&& e) { log_at(state, e.released ? "info" : "error", e.message); }
  void operator()(event::QuendaUnavailable&& e) { quenda_unavailable(state, e.reason); }
  void operator()(event::OrbitsRead&&) {
    set_status(state, state.orbits, ConnectionStatus::Connected, "Read timing data from Orbits.");
    state.last_read = local_timestamp_now();
  }
  void operator()(event::OrbitsUnavailable&& e) {
    if (e.reason == OrbitsUnavailableReason::UnsupportedVersion)
      set_status(state, state.orbits, ConnectionStatus::UnsupportedVersion,
                 "This Orbits Remote protocol version is unsupported.");
    else
      set_status(state, state.orbits, ConnectionStatus::Unavailable,
                 "Could not read Orbits. Check the Orbits address and Remote service.");
  }
  void operator()(event::LapHistoryExcluded&&) {
    log_info(state, "Some lap history has no current Results row and was excluded from rider timing.");
  }
  void operator()(event::NativeTraffic&& e) { log_info(state, format_link_metrics(e.metrics)); }
  void operator()(event::Uploaded&&) {
    // Only the first upload is logged, because last_upload is never cleared here; later uploads
    // only move the timestamp.
    if (!state.last_upload) log_info(state, "Uploaded timing data to Quenda.");
    state.last_upload = local_timestamp_now();
  }
  void operator()(event::Error&& e) { log_error(state, orbits_run_text(e)); }
  // configuration_loaded, inventory, reading, native_status, unchanged,
  // retrying and stopped change nothing the page shows.
  template <class Quiet>
  void operator()(Quiet&&) {}
};

void record_json_line(ControllerState& state, const RuntimeEvent& event) {
  // Error events get no JSON line, only their own log_error text, and the outbox record needs the
  // saved pairing.
  if (event.as<event::Error>() || !state.settings.pairing) return;
  std::string line;
  if (auto encoded = serialize_runtime_event(event, line); !encoded) {
    log_error(state, "Could not encode diagnostic event: " + encoded.error().display());
    return;
  }
  record_diagnostic(state.outbox, *state.settings.pairing, local_timestamp_now(), "info", line);
}

}  // namespace

void record_event(ControllerState& state, RuntimeEvent event) {
  // The JSON line is written before the visit moves the event's value away.
  record_json_line(state, event);
  std::visit(Apply{state}, std::move(event.value));
}

std::mutex& ControllerEventSink::state_mutex() { return controller_.shared().mutex; }

void ControllerEventSink::record_event(LockedState&, RuntimeEvent event) {
  controller_detail::Shared& shared = controller_.shared();
  if (shared.broken) controller_state_broken();
  controller_detail::BreakOnUnwind break_on_unwind(shared);
  tessil::record_event(shared.state, std::move(event));
}

}  // namespace tessil
