/*
 * Keeps the RunSet catalogue of Orbits events and runs, and builds routing summaries and a digest
 * from a configuration. update_run_set replaces the whole catalogue. A run keeps its learned start
 * time only when it stays at the same identity path and is otherwise unchanged, and `changed` is
 * set when anything differs. update_run_by_key refreshes one run in place. Lookups match an event
 * by native id together with source event name, and a run by native run id. The digest is `sha256`
 * of a bracketed text of the configuration's routing fields.
 */
#include "runtime/run_set.h"

#include "service/json/writer.h"

#include <algorithm>
#include <string>

namespace tessil {
namespace {

// The first event matching the scope by id and name.
const TessilCatalogueEvent* scope_event(const RunSet& run_set, const TessilEventScope& scope) {
  const auto found = std::ranges::find_if(run_set.events, [&](const TessilCatalogueEvent& event) {
    return event.native_event_id == scope.native_event_id && event.source_event_name == scope.source_event_name;
  });
  return found == run_set.events.end() ? nullptr : &*found;
}

const std::vector<std::uint32_t>* path_of(const NativeEventPaths& paths, std::uint32_t event_id,
                                          std::uint32_t run_id) {
  const auto found = paths.find({event_id, run_id});
  return found == paths.end() ? nullptr : &found->second;
}

// Start times are learned for a run in one place of the Orbits hierarchy; a run that
// moved or vanished forgets its own.
void drop_start_times_of_moved_runs(RunSet& run_set, const NativeEventPaths& new_paths) {
  for (TessilCatalogueEvent& event : run_set.events) {
    for (TessilSourceRun& run : event.runs) {
      const auto* before = path_of(run_set.identity_paths, event.native_event_id, run.native_run_id);
      const auto* after = path_of(new_paths, event.native_event_id, run.native_run_id);
      // A run is in the same place when it has no path before or after, or the same path both
      // times. A run known at [7, 12] and now at [7, 15] loses its start time. `changed` is set
      // only when a start time is actually dropped.
      const bool same_place = (before == nullptr && after == nullptr) || (before && after && *before == *after);
      if (same_place) continue;
      if (run.start_time_local_us) run_set.changed = true;
      run.start_time_local_us.reset();
    }
  }
}

// Compares everything but the start time and the running state, so a run that starts or stops
// still keeps its learned start time.
bool same_catalogue_run(const TessilSourceRun& a, const TessilSourceRun& b) {
  return a.native_identity == b.native_identity && a.native_run_id == b.native_run_id && a.name == b.name &&
         a.group_name == b.group_name && a.kind == b.kind && a.scheduled_at_unix_seconds == b.scheduled_at_unix_seconds;
}

// The start time a new run keeps: that of the unchanged run it replaces, if any.
std::optional<std::int64_t> kept_start_time(const RunSet& run_set, const TessilCatalogueEvent& new_event,
                                            const TessilSourceRun& new_run) {
  const auto event = std::ranges::find_if(run_set.events, [&](const TessilCatalogueEvent& current) {
    return current.native_event_id == new_event.native_event_id &&
           current.source_event_name == new_event.source_event_name;
  });
  if (event == run_set.events.end()) return std::nullopt;
  const auto run = std::ranges::find_if(
      event->runs, [&](const TessilSourceRun& current) { return same_catalogue_run(current, new_run); });
  if (run == event->runs.end()) return std::nullopt;
  return run->start_time_local_us;
}

}  // namespace

void update_run_set(RunSet& run_set, std::vector<TessilCatalogueEvent> events, NativeEventPaths paths) {
  // Dropping comes first, so kept_start_time reads the already cleared value for runs that moved.
  drop_start_times_of_moved_runs(run_set, paths);
  for (TessilCatalogueEvent& event : events) {
    for (TessilSourceRun& run : event.runs) run.start_time_local_us = kept_start_time(run_set, event, run);
    // Sorting by id makes the comparison below ignore order in which Orbits reported events and
    // runs; the stable sort keeps equal ids in their reported order.
    std::ranges::stable_sort(event.runs, {}, &TessilSourceRun::native_run_id);
  }
  std::ranges::stable_sort(events, {}, &TessilCatalogueEvent::native_event_id);

  // The first update always counts as a change, even when the catalogue is empty.
  if (!run_set.initialized || events != run_set.events) run_set.changed = true;
  run_set.events = std::move(events);
  run_set.identity_paths = std::move(paths);
  run_set.initialized = true;
}

void update_run_by_key(RunSet& run_set, std::uint32_t native_event_id, TessilSourceRun identity) {
  const auto event = std::ranges::find(run_set.events, native_event_id, &TessilCatalogueEvent::native_event_id);
  if (event == run_set.events.end()) return;
  const auto run = std::ranges::find(event->runs, identity.native_run_id, &TessilSourceRun::native_run_id);
  if (run == event->runs.end()) return;

  // The incoming identity has an empty path, so the stored path is carried over and `changed`
  // reflects only fields Orbits reported.
  identity.native_identity = run->native_identity;
  if (identity != *run) run_set.changed = true;
  *run = std::move(identity);
}

const TessilSourceRun* find_native_run(const RunSet& run_set, const TessilEventScope& scope,
                                       std::uint32_t native_run_id) {
  const TessilCatalogueEvent* event = scope_event(run_set, scope);
  if (!event) return nullptr;
  const auto run = std::ranges::find(event->runs, native_run_id, &TessilSourceRun::native_run_id);
  return run == event->runs.end() ? nullptr : &*run;
}

// False unless the event's catalogue is complete and lists the run.
bool run_in_complete_event(const RunSet& run_set, const TessilEventScope& scope, std::uint32_t native_run_id) {
  const TessilCatalogueEvent* event = scope_event(run_set, scope);
  return event && event->catalogue_complete &&
         std::ranges::find(event->runs, native_run_id, &TessilSourceRun::native_run_id) != event->runs.end();
}

const std::vector<std::uint32_t>* run_identity_path(const RunSet& run_set, std::uint32_t native_event_id,
                                                   std::uint32_t native_run_id) {
  return path_of(run_set.identity_paths, native_event_id, native_run_id);
}

// Sums the runs of every event, so a run listed under two events counts twice.
std::uint64_t count_candidate_runs(const RunSet& run_set) {
  std::uint64_t count = 0;
  for (const TessilCatalogueEvent& event : run_set.events) count += event.runs.size();
  return count;
}

std::vector<ScopeSummary> approved_scope_summaries(const TessilConfiguration& configuration) {
  std::vector<ScopeSummary> summaries;
  // Empty unless the configuration is matched to an event. Scopes of other events or with another
  // status are skipped.
  if (configuration.routing_status != RoutingStatus::Matched || configuration.event_id.empty()) return summaries;
  for (const TessilEventScope& scope : configuration.scopes) {
    if (scope.event_id != configuration.event_id || scope.routing_status != RoutingStatus::Matched) continue;
    summaries.push_back(ScopeSummary{scope.source_event_key, scope.event_id, scope.source_event_name,
                                     scope.native_event_id, scope.start_date, scope.end_date,
                                     RoutingStatus::Matched, scope.bindings});
  }
  return summaries;
}

std::string routing_digest_text(const TessilConfiguration& configuration) {
  // The text is [tessil_id, event_id, apply_timing, rescan_revision, scope summaries]; a change to
  // any of these changes the digest.
  std::string text = "[";
  append_json_string(text, configuration.tessil_id);
  text += ',';
  append_json_string(text, configuration.event_id);
  text += configuration.apply_timing ? ",true," : ",false,";
  text += std::to_string(configuration.rescan_revision);
  text += ',';
  write_event_scope_list(approved_scope_summaries(configuration), text);
  text += ']';
  return text;
}

Result<RoutingDigest> routing_digest(const TessilConfiguration& configuration) {
  return sha256(routing_digest_text(configuration));
}

}  // namespace tessil
