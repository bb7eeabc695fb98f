#pragma once

#include "runtime/budget.h"

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace tessil {

struct TessilConfiguration;
struct TessilCatalogueEvent;

// A bound run: the service scope's key and the Orbits run id. Ordered by the
// key's bytes (a proper prefix first), then by run id.
struct RunKey {
  std::string source_event_key;
  std::uint32_t native_run_id = 0;

  friend auto operator<=>(const RunKey&, const RunKey&) = default;
  friend bool operator==(const RunKey&, const RunKey&) = default;
};

enum class RunningState : std::uint8_t { NotRunning, Running, Unconfirmed };

struct ScheduledRun {
  std::optional<Instant> last_full_read;
  std::optional<Instant> last_status;  // the last read of either kind
  std::optional<Instant> retry_at;     // failure back-off: no read before this
  std::uint32_t failures = 0;
  bool fast = false;
  RunningState running = RunningState::Unconfirmed;

  friend bool operator==(const ScheduledRun&, const ScheduledRun&) = default;
};

enum class ReadKind : std::uint8_t { Full, Status };

struct DueRead {
  ReadKind kind = ReadKind::Full;
  RunKey key;

  friend bool operator==(const DueRead&, const DueRead&) = default;
};

using Schedule = std::map<RunKey, ScheduledRun>;

// The scheduler's share of the collector's state.
struct RunScheduler {
  Schedule schedule;
  std::optional<DueRead> last_pick;
  bool prefer_status = false;
};

// The run set's catalogue of Orbits events, which tells whether runs exist, are
// dated and are running.
using CatalogueEvents = std::span<const TessilCatalogueEvent>;

// Rebuilding the schedule from a configuration, in the order the pass calls them.
std::set<RunKey> bound_run_keys(const TessilConfiguration& configuration, CatalogueEvents run_set);
std::set<RunKey> fast_run_keys(const TessilConfiguration& configuration, CatalogueEvents run_set,
                               const std::set<RunKey>& bound);
void rebind_scheduled_runs(Schedule& schedule, const std::set<RunKey>& bound,
                           const std::set<RunKey>& fast, bool routing_changed);
void sync_running_states(Schedule& schedule, const TessilConfiguration& configuration,
                         CatalogueEvents run_set);
std::vector<RunKey> first_read_order(const TessilConfiguration& configuration, CatalogueEvents run_set,
                                     const std::set<RunKey>& bound,
                                     std::span<const std::uint32_t> run_ids);

// One read per pass: which run, and whether a status or a full read.
std::optional<DueRead> pick_due_run(RunScheduler& scheduler, Instant now, Duration poll,
                                    std::span<const RunKey> first_read_order);
// `key` is the one picked in this pass (any other is ignored); `running` is
// NotRunning or Running.
void record_run_read(RunScheduler& scheduler, const RunKey& key, RunningState running, bool full,
                     Instant now);
// `key` is the one picked in this pass. Returns the back-off in whole seconds.
std::uint64_t record_run_failure(RunScheduler& scheduler, const RunKey& key, Instant now);

bool is_run_running(const Schedule& schedule, const RunKey& key);
bool active_work_due(const Schedule& schedule, Instant now, Duration poll);
Duration time_until_next_due(const Schedule& schedule, Instant now, Duration poll);
Duration run_due_in(const ScheduledRun& entry, Instant now, Duration poll);
Duration next_due_in(const Schedule& schedule, Instant now, Duration poll);
void clear_full_read_marks(Schedule& schedule);

}  // namespace tessil
