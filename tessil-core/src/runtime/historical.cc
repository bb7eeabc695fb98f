/*
 * Chooses and collects one historical run per step. reconcile_historical_requests keeps the
 * bookkeeping (request digests, completed runs, backoff entries) in line with the configuration's
 * requests, and next_historical_run then walks requests and their runs in order, skipping
 * completed or backing-off runs. run_historical_step gives way to due active work, waits for an
 * open session and snapshot budget, and calls collect_historical_group. That checks the run
 * against the run set, does a full read with a verdict on its RunInfo, builds the snapshot and
 * uploads it. Success marks the run completed; failure schedules backoff for that run and reports
 * it.
 */
#include "runtime/historical.h"

#include "runtime/collecting.h"
#include "runtime/orbits_failure.h"
#include "runtime/routing.h"
#include "runtime/run_set.h"
#include "runtime/snapshot_rows.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

namespace tessil {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Linear search of the scope's approved runs; the first run with the id wins, and null means the
// request never approved it.
const TessilSourceRun* scope_run(const TessilEventScope& scope, std::uint32_t native_run_id) {
  auto it = std::ranges::find(scope.runs, native_run_id, &TessilSourceRun::native_run_id);
  return it == scope.runs.end() ? nullptr : &*it;
}

// Only an entry whose next_attempt is set and strictly later than now blocks the run; an entry
// without one, or one due exactly now, does not.
bool waiting_in_backoff(const HistoricalBookkeeping& bookkeeping, const HistoricalRunKey& key, Instant now) {
  auto it = bookkeeping.run_backoff.find(key);
  return it != bookkeeping.run_backoff.end() && it->second.next_attempt && *it->second.next_attempt > now;
}

// The native identity must pass the approved-scope check, keep the approved group name, and carry
// at least a local start time or a scheduled date; only then is the binding's kind checked.
Status historical_verdict(const TessilEventScope& scope, const ViewData& run_info, std::uint32_t native_run_id) {
  auto identity = check_approved_scope(scope, run_info, native_run_id);
  if (!identity) return identity.error();
  const TessilSourceRun* approved = scope_run(scope, native_run_id);
  if (!approved || identity->group_name != approved->group_name) {
    return TessilError::protocol("historical native group changed");
  }
  if (!identity->start_time_local_us && !identity->scheduled_at_unix_seconds) {
    return TessilError::protocol("historical native run date is unknown");
  }
  return check_binding_kind(identity->kind, scope.bindings, native_run_id);
}

// The RunInfo of a full read, then the verdict on it, then the rest of the read.
asio::awaitable<Result<FullReadData>> read_historical_run(NativeClient& client, const TessilEventScope& scope,
                                                          std::uint32_t native_run_id) {
  auto handle = co_await start_full_read(client, native_run_id);
  if (!handle) co_return handle.error();
  auto run_info = co_await full_read_run_info(client, *handle);
  if (!run_info) co_return run_info.error();
  // The verdict goes to finish_full_read together with the handle instead of ending the coroutine
  // early, so the started read reaches finish_full_read whichever way the verdict goes.
  Status verdict = historical_verdict(scope, *run_info, native_run_id);
  co_return co_await finish_full_read(client, std::move(*handle), std::move(verdict));
}

// For example, 3 ms becomes 10 ms and 4 s becomes 1 s.
Duration clamp_wait(Duration wait) { return std::clamp<Duration>(wait, 10ms, 1s); }

}  // namespace

// For revision 7 the hashed text is "[7," followed by the scope's JSON and "]".
Result<Fingerprint> historical_request_digest(const TessilHistoricalRequest& request) {
  std::string text = "[" + std::to_string(request.revision) + ",";
  write_tessil_event_scope(request.scope, text);
  text += "]";
  return sha256(text);
}

Result<bool> reconcile_historical_requests(HistoricalBookkeeping& bookkeeping,
                                           const TessilConfiguration& configuration) {
  // Keyed by request id; if two requests share an id, the later one's digest overwrites the
  // earlier.
  std::map<std::string, Fingerprint> digests;
  for (const auto& request : configuration.historical_requests) {
    auto digest = historical_request_digest(request);
    if (!digest) return digest.error();
    digests[request.id] = *digest;
  }
  // Any added, removed or altered request makes the maps differ, so the result is true.
  const bool changed = digests != bookkeeping.request_digests;

  // Only requests whose digest matches the stored one keep their local progress; new or changed
  // requests contribute no keys, so their old completions and backoff are dropped below.
  std::set<HistoricalRunKey> valid;
  for (const auto& request : configuration.historical_requests) {
    auto before = bookkeeping.request_digests.find(request.id);
    if (before == bookkeeping.request_digests.end() || before->second != digests[request.id]) continue;
    for (const auto& run : request.scope.runs) valid.insert(historical_run_ref(request, run.native_run_id));
  }
  std::erase_if(bookkeeping.completed_runs, [&](const HistoricalRunKey& key) { return !valid.contains(key); });
  std::erase_if(bookkeeping.run_backoff, [&](const auto& entry) { return !valid.contains(entry.first); });

  // Completions the service reports are added back for every request, new or changed ones
  // included, after the pruning so they survive it.
  for (const auto& request : configuration.historical_requests) {
    for (std::uint32_t run : request.completed_run_ids) {
      bookkeeping.completed_runs.insert(historical_run_ref(request, run));
    }
  }
  // Stored last, so the next call compares against this configuration.
  bookkeeping.request_digests = std::move(digests);
  return changed;
}

std::optional<HistoricalRun> next_historical_run(const HistoricalBookkeeping& bookkeeping,
                                                 const TessilConfiguration& configuration, Instant now) {
  // Request order first, then scope order; the first eligible run is returned, so earlier requests
  // are drained before later ones.
  for (const auto& request : configuration.historical_requests) {
    for (const auto& run : request.scope.runs) {
      const HistoricalRunKey key = historical_run_ref(request, run.native_run_id);
      if (bookkeeping.completed_runs.contains(key) || waiting_in_backoff(bookkeeping, key, now)) continue;
      return HistoricalRun{request, run.native_run_id};
    }
  }
  return std::nullopt;
}

HistoricalRunKey historical_run_ref(const TessilHistoricalRequest& request, std::uint32_t native_run_id) {
  return HistoricalRunKey{request.id, request.scope.source_event_key, request.revision, native_run_id};
}

asio::awaitable<Result<std::optional<Duration>>> run_historical_step(Duration poll_interval,
                                                                     CollectorContext& context,
                                                                     const TessilConfiguration& configuration,
                                                                     EventSink& sink) {
  const Instant now = context.clock->now();
  const Schedule& schedule = context.scheduler.schedule;
  // Due active work takes precedence: no delay is returned, so this step does nothing.
  if (active_work_due(schedule, now, poll_interval)) co_return std::optional<Duration>{};
  auto next = next_historical_run(context.historical, configuration, now);
  if (!next) co_return std::optional<Duration>{};

  // Opening the session is the pass's work; come back once it has.
  if (context.metadata_refresh_pending || !context.connected_at || !context.native ||
      native_session_needs_open(*context.native)) {
    // The turn is given up and the pass waits at most 1 s for the session work to happen.
    context.historical_turn = false;
    co_return std::optional<Duration>{std::min<Duration>(time_until_next_due(schedule, now, poll_interval), 1s)};
  }
  // Without snapshot budget the wait is the sooner of budget refill and next due work, kept within
  // 10 ms to 1 s; the turn is kept so the run is tried again.
  if (!try_acquire(context.background, BackgroundCost::Snapshot, now)) {
    const Duration wait = std::min(budget_wait(context.background, BackgroundCost::Snapshot, now),
                                   time_until_next_due(schedule, now, poll_interval));
    co_return std::optional<Duration>{clamp_wait(wait)};
  }

  // Cleared before the collect, so the turn is spent whether the collection succeeds or fails.
  context.historical_turn = false;
  const HistoricalRunKey key = historical_run_ref(next->request, next->native_run_id);
  Status collected = co_await collect_historical_group(context, next->request, next->native_run_id, sink);
  // A zero delay ends the pass at once so the next run can follow without waiting.
  if (collected) {
    context.historical.completed_runs.insert(key);
    context.historical.run_backoff.erase(key);
    reset_reconnect(context.reconnect);
    co_return std::optional<Duration>{Duration::zero()};
  }

  const TessilError& error = collected.error();
  // Unauthorized fails the whole pass rather than backing off this one run.
  if (innermost_error(error).is(TessilError::Kind::Unauthorized)) co_return error;
  // Read again after the collection, which may have taken a long time.
  const Instant failed_at = context.clock->now();
  // A failure is reported against the Orbits connection only when the native session is not open.
  if (!context.native || !native_session_open(*context.native)) {
    report_orbits_failure(context.connected_at, context.reconnect, error, failed_at, sink);
  }
  // operator[] creates the run's backoff entry on first failure; the returned seconds are what the
  // Retrying event announces.
  const std::uint64_t seconds = schedule_reconnect(context.historical.run_backoff[key], failed_at);
  sink.emit_event(error_event(next->native_run_id, error, context.config.token));
  sink.emit_event(event::Retrying{seconds});
  // Zero delay even after failure: the backoff entry keeps next_historical_run from choosing this
  // run again until it is due.
  co_return std::optional<Duration>{Duration::zero()};
}

asio::awaitable<Status> collect_historical_group(CollectorContext& context, const TessilHistoricalRequest& request,
                                                 std::uint32_t native_run_id, EventSink& sink) {
  const TessilEventScope& scope = request.scope;
  // Checked before Reading is emitted, so a run that fails the catalogue check produces no read
  // events.
  if (auto checked = check_historical_run(context.run_set, request, native_run_id); !checked) co_return checked;
  sink.emit_event(event::Reading{scope.source_event_key, native_run_id});

  auto data = co_await read_historical_run(ensure_native_client(context), scope, native_run_id);
  if (!data) co_return data.error();

  // When the read's RunInfo yields an identity for the run, the run set is refreshed with it.
  if (auto identity = native_run_identity(data->run_info, native_run_id, scope.source_event_name)) {
    update_run_by_key(context.run_set, scope.native_event_id, std::move(*identity));
  } else {
    // Orbits no longer confirms the run as read: the next pass starts a new session.
    context.connected_at.reset();
  }

  // The sequence is taken only after a successful read, so failed reads consume no sequence
  // number.
  auto sequence = take_snapshot_sequence(context);
  if (!sequence) co_return sequence.error();
  auto snapshot = build_run_snapshot(*data, scope.source_event_name, snapshot_stamp(context, *sequence));
  if (!snapshot) co_return snapshot.error();
  // These are set after building so the snapshot is tied to the request's scope and revision.
  snapshot->source_event_key = scope.source_event_key;
  snapshot->event_id = scope.event_id;
  snapshot->historical_sync_id = request.id;
  snapshot->historical_sync_revision = request.revision;

  sink.emit_event(event::OrbitsRead{});
  // Lap rows that did not become laps are reported as excluded; for 120 rows and 100 laps the
  // count is 20.
  const std::size_t lap_rows = data->lap_times.batch.rows.size();
  if (lap_rows > snapshot->laps.size()) {
    sink.emit_event(event::LapHistoryExcluded{scope.source_event_key, native_run_id, lap_rows - snapshot->laps.size()});
  }

  auto result = co_await upload_snapshot_once_retried(context, *snapshot);
  if (!result) {
    // The upload failure is reported and returned; run_historical_step then puts the run in
    // backoff unless it is Unauthorized.
    sink.emit_event(event::QuendaUnavailable{unavailable_reason(result.error())});
    co_return result.error();
  }
  sink.emit_event(event::Uploaded{scope.source_event_key, native_run_id, snapshot->rows.size(), result->applied,
                                  result->matched_count, result->withheld_count});
  co_return Status{};
}

Status check_historical_run(const RunSet& run_set, const TessilHistoricalRequest& request,
                            std::uint32_t native_run_id) {
  const TessilEventScope& scope = request.scope;
  // The run must be one the request approved, and must still appear in the run set within a
  // complete event.
  const TessilSourceRun* approved = scope_run(scope, native_run_id);
  if (!approved) return TessilError::protocol("run is outside historical request");
  const TessilSourceRun* seen = find_native_run(run_set, scope, native_run_id);
  if (!seen || !run_in_complete_event(run_set, scope, native_run_id)) {
    return TessilError::protocol("historical native source disappeared");
  }
  // The approved identity must be non-empty and start with the scope's native event id, and
  // identity, name, group, kind and scheduled time must all equal what the run set shows now.
  const bool agree = !approved->native_identity.empty() && approved->native_identity.front() == scope.native_event_id &&
                     approved->native_identity == seen->native_identity && approved->name == seen->name &&
                     approved->group_name == seen->group_name && approved->kind == seen->kind &&
                     approved->scheduled_at_unix_seconds == seen->scheduled_at_unix_seconds;
  if (!agree) return TessilError::protocol("historical native configuration changed; review the request");
  return {};
}

}  // namespace tessil
