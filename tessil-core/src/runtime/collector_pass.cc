/*
 * Runs one collector pass as a coroutine. It first fetches the configuration, which also keeps the
 * lease; under protocol 1 it uploads the inventory first. It then reports the connection,
 * reconciles historical requests and applies routing to the schedule. Unless the reconnect
 * back-off is running, it opens or re-reads the native session within the metadata budget, then
 * handles a changed run set, a historical step, one undated run and finally the due scheduled
 * read, in that priority. The undated_turn and historical_turn flags in the context carry the
 * alternation between passes. Each exit returns an error or the delay before the next pass, where
 * zero means at once.
 */
#include "runtime/collector_pass.h"

#include "runtime/service_calls.h"
#include "orbits/client.h"
#include "orbits/metadata.h"
#include "runtime/collecting.h"
#include "runtime/historical.h"
#include "runtime/orbits_failure.h"
#include "runtime/run_set.h"
#include "runtime/undated.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace tessil {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Bounds applied to the configuration's poll interval when the settings give none.
constexpr milliseconds kMinPollInterval{1000};
constexpr milliseconds kMaxPollInterval{300000};
// A changed or pending session is re-read only after it has been connected this many whole
// seconds.
constexpr seconds kSettleTime{5};
// Metadata read this many whole seconds ago or longer counts as stale and is read again when no
// active work is due.
constexpr seconds kMetadataStaleAfter{60};
// Upper limit of the idle wait when nothing is due and no undated candidate exists.
constexpr seconds kIdlePassLimit{15};
constexpr std::string_view kNeedsInventorySupport = "Quenda server needs Tessil protocol 2 inventory support";

// The difference is truncated to whole seconds, so 4.9 s counts as 4 and fails a 5 s test; with no
// instant the answer is false.
bool whole_seconds_since(std::optional<Instant> since, Instant now, seconds at_least) {
  return since && std::chrono::duration_cast<seconds>(now - *since) >= at_least;
}

// Looks at the innermost error, so a conflict wrapped by outer errors still matches.
bool is_collector_in_use(const TessilError& e) {
  const TessilError& inner = innermost_error(e);
  return inner.is(TessilError::Kind::Conflict) && inner.conflict_code() == ConflictCode::CollectorInUse;
}

// A server answer of 404 or 405 is taken to mean the inventory endpoint does not exist.
bool lacks_inventory_support(const TessilError& e) {
  const TessilError& inner = innermost_error(e);
  return inner.is(TessilError::Kind::Server) && (inner.status() == 404 || inner.status() == 405);
}

// Requires both a client and an open session on it; a missing client counts as closed.
bool session_open(const CollectorContext& context) {
  return context.native && native_session_open(*context.native);
}

// The context is used only for the token that error_event redacts from the message.
void report_run_error(CollectorContext& context, std::optional<std::uint32_t> native_run_id, const TessilError& e,
                      EventSink& sink) {
  sink.emit_event(error_event(native_run_id, e, context.config.token));
}

// Sums the bindings of all approved scopes; for example, scopes with 3 and 2 bindings give 5.
std::uint64_t count_bound_bindings(const TessilConfiguration& configuration) {
  std::uint64_t bindings = 0;
  for (const auto& scope : approved_scope_summaries(configuration)) bindings += scope.bindings.size();
  return bindings;
}

// Prefers the scope whose event id and source event name both match. Failing that, it takes the
// first scope with the same event id. An empty event id skips the second search and yields null.
const TessilEventScope* connection_scope(const TessilConfiguration& configuration) {
  const auto& scopes = configuration.scopes;
  auto exact = std::find_if(scopes.begin(), scopes.end(), [&](const TessilEventScope& s) {
    return s.event_id == configuration.event_id && s.source_event_name == configuration.source_event_name;
  });
  if (exact != scopes.end()) return &*exact;
  if (configuration.event_id.empty()) return nullptr;
  auto same_event = std::find_if(scopes.begin(), scopes.end(),
                                 [&](const TessilEventScope& s) { return s.event_id == configuration.event_id; });
  return same_event != scopes.end() ? &*same_event : nullptr;
}

// The member pointer selects start_date or end_date; a null scope or an empty date becomes
// nullopt, which the event writes as null.
std::optional<std::string> date_or_null(const TessilEventScope* scope, const std::string TessilEventScope::*field) {
  if (!scope || (scope->*field).empty()) return std::nullopt;
  return scope->*field;
}

// The historical requests changed: the session reads its metadata again when
// there is anything to send again.
void note_historical_change(CollectorContext& context, const TessilConfiguration& configuration) {
  // Assigns rather than sets, so a change that leaves no historical requests also clears a pending
  // refresh.
  context.metadata_refresh_pending = !configuration.historical_requests.empty();
}

// Opens the session or reads its metadata again, then folds the inventory into
// the run set. On failure the session is retired and the back-off advanced.
boost::asio::awaitable<Status> run_session_step(CollectorContext& context, EventSink& sink) {
  // Computed before ensure_native_client, which may create the client; fresh means no session was
  // open when this step began.
  const bool fresh = !session_open(context);
  NativeClient& client = ensure_native_client(context);
  client.metadata_required = true;

  auto inventory = co_await read_native_metadata(client);
  Result<std::vector<TessilCatalogueEvent>> events = TessilError{};
  Result<NativeEventPaths> paths = TessilError{};
  if (inventory) {
    events = build_native_inventory(*inventory);
    if (events) paths = collect_native_events(*inventory);
  }
  if (!inventory || !events || !paths) {
    const TessilError e = !inventory ? inventory.error() : !events ? events.error() : paths.error();
    co_await retire_native_session(ensure_native_client(context));
    report_orbits_failure(context.connected_at, context.reconnect, e, context.clock->now(), sink);
    co_return e;
  }

  // A refresh that worked proves the link again; a new session has yet to prove it.
  if (!fresh) reset_reconnect(context.reconnect);
  // The run set is updated before pruning, so undated entries are checked against the new
  // inventory.
  update_run_set(context.run_set, std::move(*events), std::move(*paths));
  prune_undated_runs(context.undated_runs, context.run_set);
  // Restarts both the 60 s staleness clock and the 5 s settle clock.
  context.connected_at = context.clock->now();
  context.metadata_refresh_pending = false;
  // Full-read marks are cleared only for a newly opened session, not for a refresh of an existing
  // one.
  if (fresh) clear_full_read_marks(context.scheduler.schedule);
  sink.emit_event(event::OrbitsRead{});
  sink.emit_event(event::Inventory{count_candidate_runs(context.run_set)});
  co_return Status{};
}

// One undated step, its failure reported as an Orbits failure of that run.
boost::asio::awaitable<void> sweep_undated_step(CollectorContext& context, const UndatedCandidate& candidate,
                                                EventSink& sink) {
  // Success reports nothing. A failure is reported twice: once as a session failure that advances
  // the back-off, and once as an error event tied to the run.
  auto swept = co_await sweep_undated_run(context, candidate, sink);
  if (swept) co_return;
  report_orbits_failure(context.connected_at, context.reconnect, swept.error(), context.clock->now(), sink);
  report_run_error(context, candidate.run.native_run_id, swept.error(), sink);
}

// Waits for the Status budget, clamped; for example, a 3 s wait gives 1 s and no wait gives 10 ms.
Duration status_budget_delay(CollectorContext& context) {
  return clamp_budget_delay(budget_wait(context.background, BackgroundCost::Status, context.clock->now()));
}

}  // namespace

// A value from the settings is returned unclamped, since create_collector already limits it to 1
// s..300 s. The configuration's value is clamped: 500 ms becomes 1000 ms and 600000 ms becomes
// 300000 ms.
Duration pass_poll_interval(const CollectorConfig& settings, const TessilConfiguration& configuration) {
  if (settings.poll_interval) return *settings.poll_interval;
  const auto ms = std::clamp<std::uint64_t>(configuration.poll_interval_ms, kMinPollInterval.count(),
                                            kMaxPollInterval.count());
  return milliseconds(static_cast<milliseconds::rep>(ms));
}

Duration clamp_budget_delay(Duration wait) {
  // The 10 ms floor keeps a budget wait from coming back as a zero delay, which would start the
  // next pass at once.
  return std::clamp<Duration>(wait, milliseconds(10), seconds(1));
}

bool connection_settled(std::optional<Instant> connected_at, Instant now) {
  return whole_seconds_since(connected_at, now, kSettleTime);
}

bool needs_session_refresh(const CollectorContext& context, bool routing_changed) {
  return routing_changed || context.metadata_refresh_pending || !context.connected_at || !context.native ||
         native_session_needs_open(*context.native);
}

void report_connection_status(const TessilConfiguration& configuration, EventSink& sink) {
  const TessilEventScope* scope = connection_scope(configuration);
  sink.emit_event(event::QuendaConnected{
      .organization = configuration.organization_name,
      .event_name = configuration.event_name,
      .event_start_date = date_or_null(scope, &TessilEventScope::start_date),
      .event_end_date = date_or_null(scope, &TessilEventScope::end_date),
      .source_event_name = configuration.source_event_name,
      .routing_status = configuration.routing_status,
      .routing_message = configuration.routing_message,
      .observe_only = !configuration.apply_timing,
  });
}

// The routing digest is computed before any context change, so its failure leaves the context as
// it was. ConfigurationLoaded is emitted only when the digest differs from the stored one, which
// is always the case on the first call. Uploads of runs that are no longer bound are forgotten.
// The new digest is stored last.
Result<std::vector<RunKey>> apply_configuration(CollectorContext& context, const TessilConfiguration& configuration,
                                                EventSink& sink) {
  // Takes a copy of the run set's events for the key computations below.
  const CatalogueEvents run_set = context.run_set.events;
  const std::set<RunKey> bound = bound_run_keys(configuration, run_set);
  auto digest = routing_digest(configuration);
  if (!digest) return digest.error();
  const bool routing_changed = context.last_routing_digest != *digest;
  if (routing_changed) {
    sink.emit_event(event::ConfigurationLoaded{count_bound_bindings(configuration), !configuration.apply_timing});
  }

  const std::set<RunKey> fast = fast_run_keys(configuration, run_set, bound);
  rebind_scheduled_runs(context.scheduler.schedule, bound, fast, routing_changed);
  sync_running_states(context.scheduler.schedule, configuration, run_set);
  std::erase_if(context.last_uploads, [&](const auto& entry) { return !bound.contains(entry.first); });
  context.last_routing_digest = *digest;
  return first_read_order(configuration, run_set, bound, context.config.run_ids);
}

boost::asio::awaitable<Result<Duration>> run_collector_pass(CollectorContext& context, EventSink& sink) {
  Clock& clock = *context.clock;

  // 1. The configuration read also keeps this collector's lease.
  auto fetched = co_await fetch_configuration(context);
  if (!fetched) {
    // Another collector holding the lease is the lease wait's to report.
    if (!is_collector_in_use(fetched.error())) {
      sink.emit_event(event::QuendaUnavailable{unavailable_reason(fetched.error())});
    }
    co_return fetched.error();
  }
  TessilConfiguration configuration = std::move(*fetched);
  // A successful configuration read ends any wait on another collector's lease.
  context.lease_wait.first_seen.reset();
  context.lease_wait.persistent = false;

  // 2. A protocol 1 service wants the inventory before it says anything else.
  if (configuration.protocol_version == 1) {
    auto answered = co_await upload_inventory(context, sink);
    if (!answered) {
      // Missing inventory support becomes a configuration error with a fixed message instead of
      // the raw server error.
      if (lacks_inventory_support(answered.error())) co_return TessilError::configuration(kNeedsInventorySupport);
      co_return answered.error();
    }
    configuration = std::move(*answered);
  }

  // 3-9. Report the service link and apply what it said.
  report_connection_status(configuration, sink);
  const Duration poll = pass_poll_interval(context.config, configuration);
  // The result is true when the historical requests changed; it is false with no change, or an
  // error.
  auto historical_changed = reconcile_historical_requests(context.historical, configuration);
  if (!historical_changed) co_return historical_changed.error();
  auto digest = routing_digest(configuration);
  if (!digest) co_return digest.error();
  // Must be computed before apply_configuration, which stores the new digest; afterwards the
  // comparison would always be equal.
  const bool routing_changed = context.last_routing_digest != *digest;
  if (*historical_changed) note_historical_change(context, configuration);
  if (routing_changed) context.connected_at.reset();
  auto order = apply_configuration(context, configuration, sink);
  if (!order) co_return order.error();

  // 10. No Orbits work while the reconnect back-off runs.
  if (context.reconnect.next_attempt && *context.reconnect.next_attempt > clock.now()) {
    co_return reconnect_wait(context.reconnect, clock.now());
  }

  // 11-12. The session: open it, or read its metadata again when it went stale or
  // changed and has settled, unless a running run is due.
  {
    const Instant now = clock.now();
    // An unusable session is refreshed even when a running run is due. A stale session, or a
    // settled change, is refreshed only when no active work is due within the poll interval.
    const bool unusable = routing_changed || !session_open(context) || !context.connected_at;
    const bool stale = whole_seconds_since(context.connected_at, now, kMetadataStaleAfter);
    const bool settled_change =
        needs_session_refresh(context, routing_changed) && connection_settled(context.connected_at, now);
    const bool busy = active_work_due(context.scheduler.schedule, now, poll);
    if (unusable || ((stale || settled_change) && !busy)) {
      const Duration wait = budget_wait(context.background, BackgroundCost::Metadata, now);
      if (wait > Duration::zero()) {
        // Waits for the metadata budget, but not past the next due run, clamped to 10 ms..1 s.
        co_return clamp_budget_delay(std::min(wait, time_until_next_due(context.scheduler.schedule, now, poll)));
      }
      // The result is not checked because the wait just computed was zero.
      try_acquire(context.background, BackgroundCost::Metadata, now);
      if (auto step = co_await run_session_step(context, sink); !step) co_return step.error();
      // Applied again because the refresh may have changed the run set the schedule is built from.
      order = apply_configuration(context, configuration, sink);
      if (!order) co_return order.error();
    }
  }

  // 13. A catalogue the service has not accepted: date the runs of an approved
  // event first, then send it.
  if (context.run_set.changed) {
    const Instant now = clock.now();
    // Undated runs are looked up only when no active work is due.
    const auto undated = active_work_due(context.scheduler.schedule, now, poll)
                             ? std::nullopt
                             : next_undated_run(context.undated_runs, configuration, context.run_set, now);
    if (undated) {
      // Without Status budget the sweep is skipped, but the pass still returns the budget delay
      // instead of uploading.
      if (try_acquire(context.background, BackgroundCost::Status, now)) {
        co_await sweep_undated_step(context, *undated, sink);
      }
      co_return status_budget_delay(context);
    }
    // The inventory is held back while an approved event still has runs waiting for dates.
    if (!approved_event_awaits_dates(configuration, context.run_set)) {
      auto answered = co_await upload_inventory(context, sink);
      if (!answered) co_return answered.error();
      configuration = std::move(*answered);
      report_connection_status(configuration, sink);
      order = apply_configuration(context, configuration, sink);
      if (!order) co_return order.error();
      historical_changed = reconcile_historical_requests(context.historical, configuration);
      if (!historical_changed) co_return historical_changed.error();
      if (*historical_changed) {
        note_historical_change(context, configuration);
        // A zero delay starts the next pass at once, so it acts on the new historical requests.
        co_return Duration::zero();
      }
    }
  }

  // 14. Historical requests take their turn first.
  if (context.historical_turn) {
    auto step = co_await run_historical_step(poll, context, configuration, sink);
    if (!step) co_return step.error();
    // A historical step with a delay ends the pass; with none, the pass falls through to undated
    // and scheduled work.
    if (*step) co_return **step;
  }

  // 15. Then one undated run, when no running run waits.
  const auto candidate = next_undated_candidate(context.undated_runs, configuration, context.run_set, clock.now());
  // An undated sweep gives the next turn to historical work and takes the undated turn away until
  // a scheduled read or an idle pass restores it.
  if (context.undated_turn && candidate && !active_work_due(context.scheduler.schedule, clock.now(), poll) &&
      try_acquire(context.background, BackgroundCost::Status, clock.now())) {
    context.undated_turn = false;
    context.historical_turn = true;
    co_await sweep_undated_step(context, *candidate, sink);
    co_return Duration::zero();
  }

  // 16. The scheduled run that is due, if any.
  const Instant now = clock.now();
  const auto due = pick_due_run(context.scheduler, now, poll, *order);
  // With no due run, historical work is tried regardless of its turn. With no undated candidate
  // either, the pass waits for the next due run, at most 15 s. Otherwise it waits for Status
  // budget with the undated turn given back.
  if (!due) {
    context.historical_turn = true;
    auto step = co_await run_historical_step(poll, context, configuration, sink);
    if (!step) co_return step.error();
    if (*step) co_return **step;
    if (!candidate) {
      co_return std::min<Duration>(next_due_in(context.scheduler.schedule, clock.now(), poll), kIdlePassLimit);
    }
    context.undated_turn = true;
    co_return status_budget_delay(context);
  }
  // A full read of a running run skips the budget and leaves historical_turn unchanged.
  const bool running_full_read = due->kind == ReadKind::Full && is_run_running(context.scheduler.schedule, due->key);
  if (running_full_read) {
    // A running run is read whatever the budget says.
    context.undated_turn = true;
  } else {
    // Status reads are charged the Status cost; every other read kind is charged the Snapshot
    // cost.
    const BackgroundCost cost = due->kind == ReadKind::Status ? BackgroundCost::Status : BackgroundCost::Snapshot;
    if (!try_acquire(context.background, cost, now)) {
      const Duration wait = budget_wait(context.background, cost, now);
      // Waits for that budget, but not past the next due run, clamped to 10 ms..1 s.
      co_return clamp_budget_delay(std::min(wait, time_until_next_due(context.scheduler.schedule, now, poll)));
    }
    context.undated_turn = true;
    context.historical_turn = true;
  }

  // 17. The live read.
  auto read = co_await collect_live_run(context, configuration, *due, sink);
  if (read) {
    // A live read that worked proves the link, so the reconnect back-off is cleared.
    reset_reconnect(context.reconnect);
    co_return Duration::zero();
  }
  // Unauthorized ends the pass as an error, with no run error or retry recorded.
  if (innermost_error(read.error()).is(TessilError::Kind::Unauthorized)) co_return read.error();
  // A read failure counts as a session failure only when it also left the session closed.
  if (!session_open(context)) {
    report_orbits_failure(context.connected_at, context.reconnect, read.error(), clock.now(), sink);
  }
  report_run_error(context, due->key.native_run_id, read.error(), sink);
  // The run's own back-off, in seconds, is what the Retrying event reports.
  const std::uint64_t backoff = record_run_failure(context.scheduler, due->key, clock.now());
  sink.emit_event(event::Retrying{backoff});
  co_return Duration::zero();
}

}  // namespace tessil
