/*
 * Chooses, one read per pass, which bound Orbits run the collector reads next and whether that
 * read is a cheap status read or a full read. A configuration change is applied in the order the
 * header gives: bound_run_keys, then fast_run_keys, then rebind_scheduled_runs, then
 * sync_running_states, then first_read_order. After that, each pass calls pick_due_run and reports
 * the result through record_run_read or record_run_failure. All of these share the RunScheduler's
 * schedule map, where each entry keeps its read times, back-off and running state. They also share
 * last_pick and prefer_status, which together make full and status reads take turns when both are
 * due.
 */
#include "runtime/scheduler.h"

#include "service/model/catalogue.h"
#include "service/model/configuration.h"

#include <algorithm>
#include <limits>

namespace tessil {

namespace {

using std::chrono::seconds;

// ---- configuration and run set -------------------------------------------

bool scopes_matched(const TessilConfiguration& c) {
  // A configuration with an empty event id counts as unmatched even when its status says Matched.
  return c.routing_status == RoutingStatus::Matched && !c.event_id.empty();
}

bool is_matched_scope(const TessilConfiguration& c, const TessilEventScope& s) {
  return s.event_id == c.event_id && s.routing_status == RoutingStatus::Matched;
}

// Calls `f(scope, run)` for every configured run of every matched scope, in configuration order.
template <class F>
void for_each_matched_run(const TessilConfiguration& c, F&& f) {
  if (!scopes_matched(c)) return;
  for (const TessilEventScope& scope : c.scopes) {
    if (!is_matched_scope(c, scope)) continue;
    for (const TessilSourceRun& run : scope.runs) f(scope, run);
  }
}

// A linear search that needs both the native id and the event name to agree, so an event with the
// same id under another name does not match.
const TessilCatalogueEvent* matching_event(CatalogueEvents run_set, const TessilEventScope& scope) {
  for (const TessilCatalogueEvent& e : run_set)
    if (e.native_event_id == scope.native_event_id && e.source_event_name == scope.source_event_name)
      return &e;
  return nullptr;
}

const TessilSourceRun* find_run(const TessilCatalogueEvent* event, std::uint32_t native_run_id) {
  if (!event) return nullptr;
  for (const TessilSourceRun& r : event->runs)
    if (r.native_run_id == native_run_id) return &r;
  return nullptr;
}

// The run's state as the run set records it, else as configured.
const TessilSourceRun& run_state(CatalogueEvents run_set, const TessilEventScope& scope,
                                 const TessilSourceRun& configured) {
  // When the event or run is missing from the run set, the configured copy is used instead, so
  // callers always get a run.
  const TessilSourceRun* rec = find_run(matching_event(run_set, scope), configured.native_run_id);
  return rec ? *rec : configured;
}

RunKey key_of(const TessilEventScope& scope, const TessilSourceRun& run) {
  return RunKey{scope.source_event_key, run.native_run_id};
}

// Only starts in [1, INT64_MAX - 1] count; zero, negative and maximum values count as having no
// start.
std::optional<std::int64_t> valid_start(const TessilSourceRun& r) {
  if (r.start_time_local_us && *r.start_time_local_us >= 1 &&
      *r.start_time_local_us <= std::numeric_limits<std::int64_t>::max() - 1)
    return r.start_time_local_us;
  return std::nullopt;
}

std::optional<std::uint32_t> valid_scheduled(const TessilSourceRun& r) {
  if (r.scheduled_at_unix_seconds && *r.scheduled_at_unix_seconds >= 1 &&
      *r.scheduled_at_unix_seconds <= std::numeric_limits<std::uint32_t>::max() - 1)
    return r.scheduled_at_unix_seconds;
  return std::nullopt;
}

// The fast runs of one scope, among its bound runs: the running ones, the three
// latest started, and the next two due to start.
void select_fast_runs(const TessilEventScope& scope, CatalogueEvents run_set,
                      const std::set<RunKey>& bound, std::set<RunKey>& fast) {
  // Each bound run of the scope, with its state taken from the run set when recorded there.
  struct Candidate {
    RunKey key;
    bool running;
    std::optional<std::int64_t> start;
    std::optional<std::uint32_t> scheduled;
  };
  std::vector<Candidate> runs;
  for (const TessilSourceRun& configured : scope.runs) {
    RunKey key = key_of(scope, configured);
    if (!bound.contains(key)) continue;
    const TessilSourceRun& s = run_state(run_set, scope, configured);
    runs.push_back({std::move(key), s.running, valid_start(s), valid_scheduled(s)});
  }

  std::vector<std::int64_t> starts;
  // Running runs are always fast, and their start times stay out of the ranking below.
  for (const Candidate& r : runs) {
    if (r.running) fast.insert(r.key);
    else if (r.start) starts.push_back(*r.start);
  }
  if (!starts.empty()) {
    std::sort(starts.begin(), starts.end(), std::greater<>());
    // The cut-off is the third-latest start, or the oldest one when there are fewer than three.
    // For starts 50, 40, 30, 20 the cut-off is 30, so 50, 40 and 30 are fast. Equal starts can
    // make more than three fast.
    const std::int64_t third = starts[std::min<std::size_t>(2, starts.size() - 1)];
    for (const Candidate& r : runs)
      if (!r.running && r.start && *r.start >= third) fast.insert(r.key);
  }

  // The reference moment of the event: the earliest running run's schedule, else
  // the schedule of the latest started run.
  std::optional<std::uint32_t> reference;
  for (const Candidate& r : runs)
    if (r.running && r.scheduled && (!reference || *r.scheduled < *reference)) reference = r.scheduled;
  // Among runs sharing the latest start, the earliest schedule wins; a running run with no
  // schedule can still supply that latest start here.
  if (!reference) {
    std::optional<std::int64_t> latest;
    for (const Candidate& r : runs)
      if (r.start && (!latest || *r.start > *latest)) latest = r.start;
    if (latest)
      for (const Candidate& r : runs)
        if (r.start == latest && r.scheduled && (!reference || *r.scheduled < *reference))
          reference = r.scheduled;
  }

  std::vector<std::uint32_t> upcoming;
  auto is_upcoming = [&](const Candidate& r) {
    // Upcoming means not running, not started and scheduled, and also no earlier than the
    // reference when one exists.
    return !r.running && !r.start && r.scheduled && (!reference || *r.scheduled >= *reference);
  };
  for (const Candidate& r : runs)
    if (is_upcoming(r)) upcoming.push_back(*r.scheduled);
  if (!upcoming.empty()) {
    std::sort(upcoming.begin(), upcoming.end());
    // The cut-off is the second-earliest schedule. For 100, 200, 300 the runs at 100 and 200 are
    // fast, and ties at the cut-off are all included.
    const std::uint32_t second = upcoming[std::min<std::size_t>(1, upcoming.size() - 1)];
    for (const Candidate& r : runs)
      if (is_upcoming(r) && *r.scheduled <= second) fast.insert(r.key);
  }
}

// ---- instants ------------------------------------------------------------

bool retry_free(const ScheduledRun& e, Instant now) { return !e.retry_at || *e.retry_at <= now; }

// A run never fully read is due at once. Only Running uses the caller's poll interval; Unconfirmed
// and NotRunning wait 60 s when fast and 300 s otherwise.
Instant full_due(const ScheduledRun& e, Instant now, Duration poll) {
  if (!e.last_full_read) return now;
  if (e.running == RunningState::Running) return *e.last_full_read + poll;
  return *e.last_full_read + (e.fast ? seconds(60) : seconds(300));
}

// A run never read is due at once; otherwise the wait is 15 s when fast and 60 s otherwise.
Instant status_due(const ScheduledRun& e, Instant now) {
  if (!e.last_status) return now;
  return *e.last_status + (e.fast ? seconds(15) : seconds(60));
}

Duration until(Instant at, Instant now) { return at > now ? at - now : Duration::zero(); }

// The entry with the earliest due instant among those `eligible` admits; the first
// in key order on ties.
template <class Eligible, class DueAt>
const RunKey* earliest_due(const Schedule& schedule, Instant now, Eligible eligible, DueAt due_at) {
  const RunKey* best = nullptr;
  Instant best_at{};
  for (const auto& [key, entry] : schedule) {
    if (!eligible(entry)) continue;
    const Instant at = due_at(entry);
    if (at > now) continue;
    if (!best || at < best_at) {
      best = &key;
      best_at = at;
    }
  }
  return best;
}

}  // namespace

// ---- key sets --------------------------------------------------------------

std::set<RunKey> bound_run_keys(const TessilConfiguration& configuration, CatalogueEvents run_set) {
  // A run is bound only when its event is matched by id and name, lists all its runs, and records
  // this run with a schedule or a start. Either field counts whatever its value, unlike the ranges
  // valid_start applies.
  std::set<RunKey> bound;
  for_each_matched_run(configuration, [&](const TessilEventScope& scope, const TessilSourceRun& run) {
    const TessilCatalogueEvent* event = matching_event(run_set, scope);
    if (!event || !event->catalogue_complete) return;
    const TessilSourceRun* rec = find_run(event, run.native_run_id);
    if (rec && (rec->scheduled_at_unix_seconds || rec->start_time_local_us))
      bound.insert(key_of(scope, run));
  });
  return bound;
}

std::set<RunKey> fast_run_keys(const TessilConfiguration& configuration, CatalogueEvents run_set,
                               const std::set<RunKey>& bound) {
  std::set<RunKey> fast;
  // An unmatched configuration yields no fast runs, even for keys present in `bound`.
  if (!scopes_matched(configuration)) return fast;
  for (const TessilEventScope& scope : configuration.scopes)
    if (is_matched_scope(configuration, scope)) select_fast_runs(scope, run_set, bound, fast);
  return fast;
}

void rebind_scheduled_runs(Schedule& schedule, const std::set<RunKey>& bound,
                           const std::set<RunKey>& fast, bool routing_changed) {
  // Entries whose keys are no longer bound are dropped first. schedule[key] then creates a default
  // entry for each new key, which starts out Unconfirmed and never read.
  std::erase_if(schedule, [&](const auto& item) { return !bound.contains(item.first); });
  for (const RunKey& key : bound) {
    ScheduledRun& entry = schedule[key];
    entry.fast = fast.contains(key);
    // A routing change makes every bound run due for a full read at once and clears its back-off.
    // The running state and the last status read are kept.
    if (routing_changed) {
      entry.last_full_read.reset();
      entry.retry_at.reset();
      entry.failures = 0;
    }
  }
}

// Runs the run set does not record, and keys with no schedule entry, are left untouched;
// Unconfirmed entries never change here.
void sync_running_states(Schedule& schedule, const TessilConfiguration& configuration,
                         CatalogueEvents run_set) {
  for_each_matched_run(configuration, [&](const TessilEventScope& scope, const TessilSourceRun& run) {
    const TessilSourceRun* rec = find_run(matching_event(run_set, scope), run.native_run_id);
    if (!rec) return;
    auto it = schedule.find(key_of(scope, run));
    if (it == schedule.end()) return;
    ScheduledRun& entry = it->second;
    // The entry stays Running, so the full read that has just become due is picked first;
    // record_run_read then records the NotRunning state.
    if (entry.running == RunningState::Running && !rec->running) {
      entry.last_full_read.reset();  // the finished run gets a final full read
    } else if (entry.running == RunningState::NotRunning && rec->running) {
      entry.running = RunningState::Unconfirmed;  // a read confirms the start
      entry.last_full_read.reset();
    }
  });
}

// The order in which Unconfirmed runs get their first full read. Bound keys whose run id appears
// in `run_ids` come first, in key order; the match is on run id alone, so every event key with
// that id is listed. Then the configured bound runs follow, running ones first. The `listed` set
// keeps each key to one place.
std::vector<RunKey> first_read_order(const TessilConfiguration& configuration, CatalogueEvents run_set,
                                     const std::set<RunKey>& bound,
                                     std::span<const std::uint32_t> run_ids) {
  std::vector<RunKey> order;
  std::set<RunKey> listed;
  auto add = [&](const RunKey& key) {
    if (listed.insert(key).second) order.push_back(key);
  };
  for (const RunKey& key : bound)
    if (std::find(run_ids.begin(), run_ids.end(), key.native_run_id) != run_ids.end()) add(key);

  std::vector<std::pair<RunKey, bool>> configured;
  for_each_matched_run(configuration, [&](const TessilEventScope& scope, const TessilSourceRun& run) {
    RunKey key = key_of(scope, run);
    if (bound.contains(key)) configured.emplace_back(std::move(key), run_state(run_set, scope, run).running);
  });
  // stable_partition moves running runs to the front without disturbing configuration order inside
  // either group.
  std::stable_partition(configured.begin(), configured.end(), [](const auto& r) { return r.second; });
  for (const auto& [key, running] : configured) add(key);
  return order;
}

// ---- picking and recording -------------------------------------------------

std::optional<DueRead> pick_due_run(RunScheduler& scheduler, Instant now, Duration poll,
                                    std::span<const RunKey> first_read_order) {
  const Schedule& schedule = scheduler.schedule;
  auto full_due_at = [&](const ScheduledRun& e) { return full_due(e, now, poll); };
  auto status_due_at = [&](const ScheduledRun& e) { return status_due(e, now); };

  // Running runs come first: their data is what the operator is watching.
  if (const RunKey* k = earliest_due(
          schedule, now,
          [&](const ScheduledRun& e) { return retry_free(e, now) && e.running == RunningState::Running; },
          full_due_at))
    return DueRead{ReadKind::Full, *k};

  // Second priority is a full read for an Unconfirmed run in first-read order that has never been
  // fully read.
  for (const RunKey& key : first_read_order) {
    auto it = schedule.find(key);
    if (it != schedule.end() && retry_free(it->second, now) &&
        it->second.running == RunningState::Unconfirmed && !it->second.last_full_read)
      return DueRead{ReadKind::Full, key};
  }

  // Third priority is a status read for any other Unconfirmed run, the first one in key order,
  // whether or not it is due.
  for (const auto& [key, entry] : schedule)
    if (retry_free(entry, now) && entry.running == RunningState::Unconfirmed)
      return DueRead{ReadKind::Status, key};

  // At this point every retry-free Running or Unconfirmed entry has already been handled, so the
  // full read chosen below is in practice a NotRunning run.
  const RunKey* status = earliest_due(
      schedule, now,
      [&](const ScheduledRun& e) { return retry_free(e, now) && e.running == RunningState::NotRunning; },
      status_due_at);
  const RunKey* full =
      earliest_due(schedule, now, [&](const ScheduledRun& e) { return retry_free(e, now); }, full_due_at);

  std::optional<DueRead> pick;
  // When both reads are due, prefer_status decides between them; otherwise whichever is due is
  // taken. Only this last step stores last_pick, so the alternation counts only these choices.
  if (full && (!scheduler.prefer_status || !status)) pick = DueRead{ReadKind::Full, *full};
  else if (status) pick = DueRead{ReadKind::Status, *status};
  scheduler.last_pick = pick;
  return pick;
}

void record_run_read(RunScheduler& scheduler, const RunKey& key, RunningState running, bool full,
                     Instant now) {
  const ReadKind kind = full ? ReadKind::Full : ReadKind::Status;
  // The preference flips only when the recorded read is exactly the stored pick. Clearing
  // last_pick stops a second record of the same read from flipping it back.
  if (scheduler.last_pick && scheduler.last_pick->kind == kind && scheduler.last_pick->key == key) {
    scheduler.prefer_status = !scheduler.prefer_status;
    scheduler.last_pick.reset();
  }
  auto it = scheduler.schedule.find(key);
  if (it == scheduler.schedule.end()) return;  // only the key picked in this pass is recorded
  ScheduledRun& entry = it->second;
  // A read that confirms a state or changes it clears the full-read mark. After a status read this
  // leaves a full read due at once; a full read sets the mark again on the next lines.
  if (entry.running == RunningState::Unconfirmed || entry.running != running) entry.last_full_read.reset();
  entry.running = running;
  entry.last_status = now;
  if (full) entry.last_full_read = now;
  entry.retry_at.reset();
  entry.failures = 0;
}

std::uint64_t record_run_failure(RunScheduler& scheduler, const RunKey& key, Instant now) {
  auto it = scheduler.schedule.find(key);
  // An unknown key changes nothing and returns the first-failure delay.
  if (it == scheduler.schedule.end()) return backoff_delay_seconds(0);  // as for a first failure
  ScheduledRun& entry = it->second;
  // The back-off is based on the count before this failure, so the first failure uses
  // backoff_delay_seconds(0). The counter stops at its maximum instead of wrapping.
  const std::uint32_t n = entry.failures;
  if (n != std::numeric_limits<std::uint32_t>::max()) entry.failures = n + 1;
  const std::uint64_t delay = backoff_delay_seconds(n);
  entry.retry_at = now + seconds(delay);
  return delay;
}

// ---- queries -----------------------------------------------------------------

bool is_run_running(const Schedule& schedule, const RunKey& key) {
  auto it = schedule.find(key);
  return it != schedule.end() && it->second.running == RunningState::Running;
}

// True when some Running, retry-free entry is due for a full read; an entry never fully read
// counts as due.
bool active_work_due(const Schedule& schedule, Instant now, Duration poll) {
  return std::any_of(schedule.begin(), schedule.end(), [&](const auto& item) {
    const ScheduledRun& e = item.second;
    return retry_free(e, now) && e.running == RunningState::Running &&
           (!e.last_full_read || *e.last_full_read + poll <= now);
  });
}

// Only Running entries are considered, each waiting for the later of its full-read due time and
// its back-off. With none, the answer is the poll interval.
Duration time_until_next_due(const Schedule& schedule, Instant now, Duration poll) {
  std::optional<Duration> soonest;
  for (const auto& [key, e] : schedule) {
    if (e.running != RunningState::Running) continue;
    const Duration d = until(std::max(full_due(e, now, poll), e.retry_at.value_or(now)), now);
    if (!soonest || d < *soonest) soonest = d;
  }
  return soonest.value_or(poll);
}

// For runs that are not Running, including Unconfirmed ones, the earlier of the full and status
// due times applies, then the back-off, whichever ends later.
Duration run_due_in(const ScheduledRun& entry, Instant now, Duration poll) {
  Instant due = full_due(entry, now, poll);
  if (entry.running != RunningState::Running) due = std::min(due, status_due(entry, now));
  return until(std::max(due, entry.retry_at.value_or(now)), now);
}

// Starting from `poll` caps the answer at the poll interval, also for an empty schedule.
Duration next_due_in(const Schedule& schedule, Instant now, Duration poll) {
  Duration soonest = poll;
  for (const auto& [key, e] : schedule) soonest = std::min(soonest, run_due_in(e, now, poll));
  return soonest;
}

// Makes every entry due for a full read at once, because full_due treats a missing mark as now.
void clear_full_read_marks(Schedule& schedule) {
  for (auto& [key, e] : schedule) e.last_full_read.reset();
}

}  // namespace tessil
