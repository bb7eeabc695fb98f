/*
 * Chooses which undated run of an approved event to read next, reads it and records each attempt.
 * pick_undated_run walks the configuration's matched scopes, finds each scope's complete catalogue
 * event in the run set, skips runs that are dated, read within the last minute or still backing
 * off, and keeps the lowest Candidate::order; next_undated_run first drops scopes whose event has
 * any dated run. sweep_undated_run reads one run's RunInfo, writes a checked result into the run
 * set, then records the attempt through undated_run_state. The attempt map is keyed by event id
 * and run id and tied to the run's identity path; prune_undated_runs removes keys whose run left
 * the run set.
 */
#include "runtime/undated.h"

#include "runtime/routing.h"
#include "runtime/run_set.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <tuple>
#include <utility>

namespace tessil {

namespace asio = boost::asio;

namespace {

using Path = std::optional<std::vector<std::uint32_t>>;

Path path_copy(const std::vector<std::uint32_t>* path) { return path ? Path(*path) : std::nullopt; }

bool approved_scope(const TessilConfiguration& configuration, const TessilEventScope& scope) {
  // Both the configuration and each scope carry a routing status. A scope counts only when it
  // names the configured event and is itself matched.
  return scope.event_id == configuration.event_id && scope.routing_status == RoutingStatus::Matched;
}

bool routed_to_event(const TessilConfiguration& configuration) {
  return configuration.routing_status == RoutingStatus::Matched && !configuration.event_id.empty();
}

// The event must match both the native id and the source name, and the first such event wins.
// Picking and approved_event_awaits_dates pass complete_only, while next_undated_run's filter does
// not.
const TessilCatalogueEvent* scope_event(const RunSet& run_set, const TessilEventScope& scope, bool complete_only) {
  for (const auto& event : run_set.events) {
    if (event.native_event_id != scope.native_event_id || event.source_event_name != scope.source_event_name) continue;
    if (complete_only && !event.catalogue_complete) continue;
    return &event;
  }
  return nullptr;
}

bool only_undated_runs(const TessilCatalogueEvent& event) {
  // An event without runs yields false, so it neither holds back the catalogue nor passes
  // next_undated_run's filter.
  return !event.runs.empty() && std::ranges::all_of(event.runs, run_is_undated);
}

struct Candidate {
  std::optional<Instant> last_attempt;  // none: never attempted
  const TessilEventScope* scope = nullptr;
  const TessilSourceRun* run = nullptr;

  // Tuples compare left to right, and false sorts before true, so a run never attempted beats any
  // attempted one. Among attempted runs, the earlier last_attempt wins. The ids break ties, so the
  // same inputs always give the same pick.
  auto order() const {
    // Never attempted first, then the longest waiting.
    return std::tuple(last_attempt.has_value(), last_attempt.value_or(Instant{}), scope->native_event_id,
                      run->native_run_id);
  }
};

}  // namespace

bool run_is_undated(const TessilSourceRun& run) {
  return !run.start_time_local_us && !run.scheduled_at_unix_seconds;
}

std::optional<UndatedCandidate> pick_undated_run(const UndatedRuns& undated_runs,
                                                 const TessilConfiguration& configuration, const RunSet& run_set,
                                                 Instant now) {
  if (!routed_to_event(configuration)) return std::nullopt;
  std::optional<Candidate> best;
  for (const auto& scope : configuration.scopes) {
    if (!approved_scope(configuration, scope)) continue;
    const TessilCatalogueEvent* event = scope_event(run_set, scope, true);
    if (!event) continue;
    for (const auto& run : event->runs) {
      if (!run_is_undated(run)) continue;
      Candidate candidate{std::nullopt, &scope, &run};
      // An entry stored under a different identity path is ignored below. The run then counts as
      // never attempted and is eligible at once.
      const Path path = path_copy(run_identity_path(run_set, event->native_event_id, run.native_run_id));
      auto entry = undated_runs.find({event->native_event_id, run.native_run_id});
      if (entry != undated_runs.end() && entry->second.identity_path == path) {
        const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - entry->second.last_attempt);
        // For example, with the last attempt at 10:00:00 and now at 10:00:45, since is 45, so the
        // run is skipped; at 10:01:00 it is eligible unless retry_at is still ahead. A now earlier
        // than last_attempt gives a negative count and also skips.
        if (since.count() < 60 || (entry->second.retry_at && now < *entry->second.retry_at)) continue;
        candidate.last_attempt = entry->second.last_attempt;
      }
      if (!best || candidate.order() < best->order()) best = candidate;
    }
  }
  if (!best) return std::nullopt;
  return UndatedCandidate{*best->scope, *best->run};
}

std::optional<UndatedCandidate> next_undated_run(const UndatedRuns& undated_runs,
                                                 const TessilConfiguration& configuration, const RunSet& run_set,
                                                 Instant now) {
  // A copy, so the filter leaves the caller's configuration untouched.
  TessilConfiguration reduced = configuration;
  std::erase_if(reduced.scopes, [&](const TessilEventScope& scope) {
    const TessilCatalogueEvent* event = scope_event(run_set, scope, false);
    return !event || !only_undated_runs(*event);
  });
  return pick_undated_run(undated_runs, reduced, run_set, now);
}

std::optional<UndatedCandidate> next_undated_candidate(const UndatedRuns& undated_runs,
                                                       const TessilConfiguration& configuration,
                                                       const RunSet& run_set, Instant now) {
  // No filtering: every approved, complete event takes part.
  return pick_undated_run(undated_runs, configuration, run_set, now);
}

asio::awaitable<Status> sweep_undated_run(CollectorContext& context, const UndatedCandidate& candidate,
                                          EventSink& sink) {
  const TessilEventScope& scope = candidate.scope;
  const std::uint32_t run_id = candidate.run.native_run_id;
  Status outcome;
  // A failed read becomes the outcome, and the attempt is still recorded below.
  auto run_info = co_await read_native_run(ensure_native_client(context), run_id);
  if (!run_info) {
    outcome = run_info.error();
  } else {
    // Only this run is compared, so any run of the approved Orbits event can be dated.
    TessilEventScope single = scope;
    // Only the chosen run is left in the scope, so other runs cannot make the check fail.
    single.runs = {candidate.run};
    auto identity = check_approved_scope(single, *run_info, run_id);
    if (!identity) {
      outcome = identity.error();
    } else {
      // The run set changes only when the check succeeds.
      update_run_by_key(context.run_set, scope.native_event_id, std::move(*identity));
      sink.emit_event(event::OrbitsRead{});
    }
  }
  // The path is read after the update, so a success is recorded under the run's new identity and a
  // failure under its old one.
  const Path path = path_copy(run_identity_path(context.run_set, scope.native_event_id, run_id));
  undated_run_state(context.undated_runs, scope.native_event_id, run_id, context.clock->now(), bool(outcome), path);
  // The session is retired only after the attempt is recorded, so the back-off holds even if
  // retiring is slow.
  if (!outcome) co_await retire_native_session(ensure_native_client(context));
  co_return outcome;
}

void undated_run_state(UndatedRuns& undated_runs, std::uint32_t native_event_id, std::uint32_t native_run_id,
                       Instant now, bool succeeded, const std::optional<std::vector<std::uint32_t>>& identity_path) {
  // A new entry already holds this path and time, with no back-off. An existing entry keeps its
  // state until the steps below.
  auto [it, inserted] =
      undated_runs.try_emplace({native_event_id, native_run_id}, UndatedEntry{identity_path, now, std::nullopt, 0});
  UndatedEntry& entry = it->second;
  // A changed identity is a new run for back-off purposes, so earlier failures no longer count.
  if (entry.identity_path != identity_path) {
    entry.retry_at.reset();
    entry.failures = 0;
  }
  entry.identity_path = identity_path;
  entry.last_attempt = now;
  if (succeeded) {
    entry.retry_at.reset();
    entry.failures = 0;
    return;
  }
  // The delay uses the failure count from before this failure, so the first failure gets
  // backoff_delay_seconds(0). The count stops at the uint32 maximum rather than wrapping to zero.
  const std::uint64_t delay = backoff_delay_seconds(entry.failures);
  if (entry.failures != std::numeric_limits<std::uint32_t>::max()) ++entry.failures;
  entry.retry_at = now + std::chrono::seconds(delay);
}

void prune_undated_runs(UndatedRuns& undated_runs, const RunSet& run_set) {
  // An entry goes when no event with its event id lists its run id. The source name is not
  // compared.
  std::erase_if(undated_runs, [&](const auto& entry) {
    // Plain copies: clang 14 cannot capture structured bindings in the lambda below.
    const std::uint32_t event_id = entry.first.first;
    const std::uint32_t run_id = entry.first.second;
    return !std::ranges::any_of(run_set.events, [&](const TessilCatalogueEvent& event) {
      return event.native_event_id == event_id &&
             std::ranges::find(event.runs, run_id, &TessilSourceRun::native_run_id) != event.runs.end();
    });
  });
}

bool approved_event_awaits_dates(const TessilConfiguration& configuration, const RunSet& run_set) {
  // With no scopes, no event routing or an empty run set, nothing can be waiting.
  if (configuration.scopes.empty() || !routed_to_event(configuration) || run_set.events.empty()) return false;
  return std::ranges::any_of(configuration.scopes, [&](const TessilEventScope& scope) {
    if (!approved_scope(configuration, scope)) return false;
    const TessilCatalogueEvent* event = scope_event(run_set, scope, true);
    return event && only_undated_runs(*event);
  });
}

}  // namespace tessil
