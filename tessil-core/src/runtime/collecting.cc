/*
 * Carries out one due read of a live run from Orbits and, for full reads, turns it into a snapshot
 * uploaded to the service. collect_live_run finds the approved scope, copies it and dispatches to
 * the status read or the full read. Both paths check what the RunInfo says about the run against
 * the scope, retire the native session on a mismatch and record the read with the scheduler. An
 * upload is skipped when the fingerprint matches the last upload of the same run within a minute,
 * and a failed upload is repeated once when it is retryable.
 */
#include "runtime/collecting.h"

#include "runtime/service_calls.h"
#include "base/redact.h"
#include "runtime/routing.h"
#include "runtime/row_checks.h"
#include "runtime/run_set.h"

#include <chrono>
#include <limits>
#include <utility>

namespace tessil {

namespace asio = boost::asio;

namespace {

RunningState running_state(bool running) { return running ? RunningState::Running : RunningState::NotRunning; }

// Emits a connected event with Mismatch status, carrying the error chain with the configured token
// redacted, and marks it observe-only when timing is not applied.
void report_routing_mismatch(const CollectorContext& context, const TessilConfiguration& configuration,
                             const TessilEventScope& scope, std::string_view parent, const TessilError& error,
                             EventSink& sink) {
  sink.emit_event(event::QuendaConnected{
      .organization = configuration.organization_name,
      .event_name = scope.event_name,
      .event_start_date = scope.start_date,
      .event_end_date = scope.end_date,
      .source_event_name = std::string(parent),
      .routing_status = RoutingStatus::Mismatch,
      .routing_message = redact_token(error_chain_text(error), context.config.token),
      .observe_only = !configuration.apply_timing,
  });
}

// The verdict the session waits for before it reads Results and LapTimes.
Status run_info_verdict(const TessilEventScope& scope, const ViewData& run_info, std::uint32_t native_run_id) {
  // Runs the same scope and binding checks as check_run_info_identity but without its side
  // effects, so the verdict can be handed to the read before any event is reported.
  auto identity = check_approved_scope(scope, run_info, native_run_id);
  if (!identity) return identity.error();
  return check_binding_kind(identity->kind, scope.bindings, native_run_id);
}

asio::awaitable<Status> read_status(CollectorContext& context, const TessilConfiguration& configuration,
                                    const TessilEventScope& scope, const DueRead& due, EventSink& sink) {
  auto run_info = co_await read_native_run(ensure_native_client(context), due.key.native_run_id);
  if (!run_info) {
    report_orbits_read_failure(sink, run_info.error());
    co_return run_info.error();
  }
  auto identity = check_run_info_identity(context, scope, *run_info, due.key.native_run_id, configuration, sink);
  if (!identity) {
    // A run whose identity no longer matches is not read further on this session; the mismatch
    // event was already emitted by the check.
    co_await retire_native_session(ensure_native_client(context));
    co_return identity.error();
  }
  sink.emit_event(event::OrbitsRead{});
  record_run_read(context.scheduler, due.key, running_state(identity->running), false, context.clock->now());
  sink.emit_event(event::NativeStatus{due.key.source_event_key, due.key.native_run_id, identity->running});
  co_return Status{};
}

// F3 to F7: the full read with its verdict on the RunInfo. On success the views
// have arrived and the RunInfo passed every check.
asio::awaitable<Result<FullReadData>> read_full(CollectorContext& context, const TessilConfiguration& configuration,
                                                const TessilEventScope& scope, std::uint32_t native_run_id,
                                                EventSink& sink) {
  NativeClient& client = ensure_native_client(context);
  auto handle = co_await start_full_read(client, native_run_id);
  if (!handle) {
    report_orbits_read_failure(sink, handle.error());
    co_return handle.error();
  }
  auto run_info = co_await full_read_run_info(client, *handle);
  if (!run_info) {
    report_orbits_read_failure(sink, run_info.error());
    co_return run_info.error();
  }
  Status verdict = run_info_verdict(scope, *run_info, native_run_id);
  // The verdict goes into finish_full_read, and the identity check comes after it, so its mismatch
  // report and session retirement take precedence over a failure of the data itself.
  auto data = co_await finish_full_read(client, std::move(*handle), std::move(verdict));
  auto identity = check_run_info_identity(context, scope, *run_info, native_run_id, configuration, sink);
  if (!identity) {
    co_await retire_native_session(ensure_native_client(context));
    co_return identity.error();
  }
  if (!data) {
    report_orbits_read_failure(sink, data.error());
    co_return data.error();
  }
  co_return std::move(*data);
}

bool unchanged_since_upload(const CollectorContext& context, const RunKey& key, const Fingerprint& fingerprint,
                            Instant now) {
  auto it = context.last_uploads.find(key);
  if (it == context.last_uploads.end() || it->second.fingerprint != fingerprint) return false;
  // duration_cast truncates, so an upload 59.9 s ago counts as 59 and still suppresses a repeat,
  // while one 60.0 s ago does not.
  auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.uploaded_at);
  return whole_seconds.count() <= 59;
}

asio::awaitable<Status> read_full_and_upload(CollectorContext& context, const TessilConfiguration& configuration,
                                             const TessilEventScope& scope, const DueRead& due, EventSink& sink) {
  const RunKey& key = due.key;
  sink.emit_event(event::Reading{key.source_event_key, key.native_run_id});
  // Zero is refused before any Orbits traffic, because a full read needs a concrete run.
  if (key.native_run_id == 0) co_return TessilError::configuration("native run is required");

  auto data = co_await read_full(context, configuration, scope, key.native_run_id, sink);
  if (!data) co_return data.error();

  // The sequence is consumed before the snapshot is built, so a failure while building still
  // advances the counter.
  auto sequence = take_snapshot_sequence(context);
  if (!sequence) co_return sequence.error();
  auto identity = native_run_identity(data->run_info, key.native_run_id, scope.source_event_name);
  if (!identity) co_return identity.error();
  update_run_by_key(context.run_set, scope.native_event_id, std::move(*identity));

  auto snapshot = build_run_snapshot(*data, scope.source_event_name, snapshot_stamp(context, *sequence));
  if (!snapshot) {
    co_await retire_native_session(ensure_native_client(context));
    co_return snapshot.error();
  }
  snapshot->source_event_key = scope.source_event_key;
  snapshot->event_id = scope.event_id;
  snapshot->rescan_revision = configuration.rescan_revision;

  sink.emit_event(event::OrbitsRead{});
  const std::size_t lap_rows = data->lap_times.batch.rows.size();
  // LapTimes rows that the snapshot left out of its laps are reported by count; for example, 12
  // rows and 10 laps reports 2.
  if (lap_rows > snapshot->laps.size()) {
    sink.emit_event(event::LapHistoryExcluded{scope.source_event_key, key.native_run_id,
                                              lap_rows - snapshot->laps.size()});
  }

  auto fingerprint = snapshot_fingerprint(*snapshot, configuration);
  if (!fingerprint) co_return fingerprint.error();
  // An unchanged snapshot is not uploaded, but the read is still recorded so the schedule moves
  // on, and last_uploads keeps its earlier time.
  if (unchanged_since_upload(context, key, *fingerprint, context.clock->now())) {
    record_run_read(context.scheduler, key, running_state(snapshot->running), true, context.clock->now());
    sink.emit_event(event::Unchanged{key.source_event_key, key.native_run_id, snapshot->rows.size()});
    co_return Status{};
  }

  auto result = co_await upload_snapshot_once_retried(context, *snapshot);
  if (!result) {
    sink.emit_event(event::QuendaUnavailable{unavailable_reason(result.error())});
    co_return result.error();
  }
  // The time after the service answered becomes both the read time and the start of the one-minute
  // unchanged window.
  const Instant answered = context.clock->now();
  record_run_read(context.scheduler, key, running_state(snapshot->running), true, answered);
  context.last_uploads[key] = UploadRecord{*fingerprint, answered};
  sink.emit_event(event::Uploaded{key.source_event_key, key.native_run_id, snapshot->rows.size(), result->applied,
                                  result->matched_count, result->withheld_count});
  co_return Status{};
}

}  // namespace

const TessilEventScope* find_approved_scope(const TessilConfiguration& configuration,
                                            std::string_view source_event_key) {
  // Without a matched configuration and a non-empty event id there is no approved scope at all.
  if (configuration.routing_status != RoutingStatus::Matched || configuration.event_id.empty()) return nullptr;
  for (const auto& scope : configuration.scopes) {
    if (scope.event_id == configuration.event_id && scope.routing_status == RoutingStatus::Matched &&
        scope.source_event_key == source_event_key) {
      // Returns a pointer into configuration.scopes, which stays valid only as long as that
      // configuration object does.
      return &scope;
    }
  }
  return nullptr;
}

asio::awaitable<Status> collect_live_run(CollectorContext& context, const TessilConfiguration& configuration,
                                         const DueRead& due, EventSink& sink) {
  const TessilEventScope* scope = find_approved_scope(configuration, due.key.source_event_key);
  if (!scope) co_return TessilError::protocol("approved native source scope disappeared");
  // The due run must still be in the run set under this scope's complete event; otherwise the read
  // is refused as a protocol error.
  if (!run_in_complete_event(context.run_set, *scope, due.key.native_run_id)) {
    co_return TessilError::protocol("native run left its catalogue event scope");
  }
  // The configuration may be replaced while we wait; keep our own copy of the scope.
  const TessilEventScope scope_copy = *scope;
  // Status reads go to read_status; every other kind takes the full read and upload.
  if (due.kind == ReadKind::Status) co_return co_await read_status(context, configuration, scope_copy, due, sink);
  co_return co_await read_full_and_upload(context, configuration, scope_copy, due, sink);
}

Result<TessilSourceRun> check_run_info_identity(CollectorContext& context, const TessilEventScope& scope,
                                                const ViewData& run_info, std::uint32_t native_run_id,
                                                const TessilConfiguration& configuration, EventSink& sink) {
  // The native source identity is taken from the first RunInfo row only.
  if (run_info.batch.rows.empty()) return TessilError::protocol("RunInfo has no native source identity");
  auto parent_view = text_column(run_info.batch.rows.front(), "lgHeader_ParentEvent");
  if (!parent_view) return parent_view.error();
  const std::string parent(*parent_view);

  // A different parent event leaves the run set untouched; the run's identity is stored only when
  // the parent matches.
  if (parent != scope.source_event_name) {
    // Orbits moved the run: the next pass reads the metadata on a new session.
    context.connected_at.reset();
  } else {
    auto identity = native_run_identity(run_info, native_run_id, parent);
    if (!identity) return identity.error();
    update_run_by_key(context.run_set, scope.native_event_id, std::move(*identity));
  }

  auto checked = check_approved_scope(scope, run_info, native_run_id);
  if (checked) {
    // A binding-kind failure replaces the success, so one mismatch report covers both checks.
    if (auto kind = check_binding_kind(checked->kind, scope.bindings, native_run_id); !kind) {
      checked = kind.error();
    }
  }
  if (!checked) {
    report_routing_mismatch(context, configuration, scope, parent, checked.error(), sink);
    return checked.error();
  }
  return checked;
}

Result<std::uint64_t> take_snapshot_sequence(CollectorContext& context) {
  // Refusing at the maximum means the pre-increment below never wraps; each successful call
  // returns the previous value plus one.
  if (context.snapshot_sequence == std::numeric_limits<std::uint64_t>::max()) {
    return TessilError::bound("Tessil sequence");
  }
  return ++context.snapshot_sequence;
}

SnapshotStamp snapshot_stamp(CollectorContext& context, std::uint64_t sequence) {
  // Each stamp draws a fresh identifier and the calendar time, cast to nanoseconds to fit
  // observed_at.
  return SnapshotStamp{
      .collector_id = context.collector_id,
      .sequence = sequence,
      .snapshot_id = context.clock->new_uuid(),
      .observed_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(context.clock->wall_now()),
  };
}

bool upload_retryable(const TessilError& error) {
  // Classification looks at the innermost wrapped error, so an Http failure wrapped in context is
  // still retried. For example, a Server error with status 503 is retried, while one with 404 is
  // not.
  const TessilError& inner = innermost_error(error);
  if (inner.is(TessilError::Kind::Http)) return true;
  return inner.is(TessilError::Kind::Server) && inner.status() >= 500 && inner.status() <= 599;
}

asio::awaitable<Result<TessilSnapshotResult>> upload_snapshot_once_retried(const CollectorContext& context,
                                                                           const TessilSnapshot& snapshot) {
  auto result = co_await upload_snapshot(context, snapshot);
  // At most two attempts are made; the second result is returned whatever it is.
  if (!result && upload_retryable(result.error())) result = co_await upload_snapshot(context, snapshot);
  co_return result;
}

void report_orbits_read_failure(EventSink& sink, const TessilError& error) {
  // An unsupported Orbits tag is reported as an unsupported version; every other failure is
  // reported as plain unavailability.
  const bool unsupported = error.is(TessilError::Kind::UnsupportedOrbitsTag);
  sink.emit_event(event::OrbitsUnavailable{unsupported ? OrbitsUnavailableReason::UnsupportedVersion
                                                       : OrbitsUnavailableReason::Unavailable});
}

}  // namespace tessil
