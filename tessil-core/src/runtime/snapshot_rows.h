#pragma once

#include "base/error.h"
#include "service/model/snapshot.h"
#include "orbits/request.h"
#include "base/uuid.h"
#include "orbits/views.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessil {

// Who took the snapshot, when, and as which of the collector's snapshots.
struct SnapshotStamp {
  Uuid collector_id;
  std::uint64_t sequence = 0;
  Uuid snapshot_id;  // new for every snapshot
  std::chrono::sys_time<std::chrono::nanoseconds> observed_at;
};

// Turns one full read of a run into its snapshot, checking everything Orbits sent
// before trusting it: the run must be the one asked for in the expected event, and
// displayed values must be of forms the service can use and agree with raw ones.
// The caller fills in source_event_key, event_id, rescan_revision and the
// historical fields. Fails with a Protocol or Bound error, never half-built.
Result<TessilSnapshot> build_run_snapshot(const FullReadData& views, std::string_view source_event_name,
                                          const SnapshotStamp& stamp);

// A displayed duration such as "1:02:03.4" in milliseconds; absent when empty or zero.
Result<std::optional<std::uint32_t>> parse_duration_cell(const ViewRow& row, std::string_view label);

// The run's phase and progress from its RunInfo row; absent when the row shows none.
std::optional<TessilSourceLifecycle> read_run_timing(const ViewRow& row, bool running);

// One of the twelve result markers (DNF, DSQ, ...), in any letter case.
bool is_outcome_marker(std::string_view text);

}  // namespace tessil
