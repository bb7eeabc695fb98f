#pragma once

// Finding the dates of runs Orbits lists without one: one RunInfo read per step,
// each run read at most once a minute, with a back-off after failures.

#include "base/error.h"
#include "service/model/configuration.h"
#include "runtime/context.h"
#include "runtime/event_sink.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace tessil {

struct UndatedCandidate {
  TessilEventScope scope;
  TessilSourceRun run;
};

// A run with neither a start time nor a scheduled date.
bool run_is_undated(const TessilSourceRun& run);

// The next run to date among the approved events, shared by the two choices below.
std::optional<UndatedCandidate> pick_undated_run(const UndatedRuns& undated_runs,
                                                 const TessilConfiguration& configuration, const RunSet& run_set,
                                                 Instant now);
// Among approved events whose runs are all undated (while the catalogue waits for them).
std::optional<UndatedCandidate> next_undated_run(const UndatedRuns& undated_runs,
                                                 const TessilConfiguration& configuration, const RunSet& run_set,
                                                 Instant now);
// Among all approved events.
std::optional<UndatedCandidate> next_undated_candidate(const UndatedRuns& undated_runs,
                                                       const TessilConfiguration& configuration,
                                                       const RunSet& run_set, Instant now);

// Reads the candidate's RunInfo and, when it still is the approved run, writes
// what it shows into the run set. A failure retires the Orbits session.
boost::asio::awaitable<Status> sweep_undated_run(CollectorContext& context, const UndatedCandidate& candidate,
                                                 EventSink& sink);

// Records one attempt of a run.
void undated_run_state(UndatedRuns& undated_runs, std::uint32_t native_event_id, std::uint32_t native_run_id,
                       Instant now, bool succeeded, const std::optional<std::vector<std::uint32_t>>& identity_path);

// Forgets runs that left the run set.
void prune_undated_runs(UndatedRuns& undated_runs, const RunSet& run_set);

// Whether an approved, complete event still has only undated runs, so that the
// catalogue upload waits for their dates.
bool approved_event_awaits_dates(const TessilConfiguration& configuration, const RunSet& run_set);

}  // namespace tessil
