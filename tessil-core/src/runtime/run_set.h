#pragma once

// The collector's own catalogue of the Orbits events and runs it sees, with the
// start times it learned from RunInfo reads, and the digest of a configuration's
// routing.

#include "base/error.h"
#include "service/model/catalogue.h"
#include "service/model/configuration.h"
#include "orbits/metadata.h"
#include "runtime/fingerprint.h"

#include <cstdint>
#include <vector>

namespace tessil {

struct RunSet {
  // Events ascending by native_event_id, the runs of each ascending by native_run_id.
  std::vector<TessilCatalogueEvent> events;
  // Each run's identity path from the latest native inventory.
  NativeEventPaths identity_paths;
  bool initialized = false;  // an inventory has been merged
  bool changed = false;      // the service has not yet accepted this catalogue

  friend bool operator==(const RunSet&, const RunSet&) = default;
};

using RoutingDigest = Fingerprint;

// Merges a native inventory. A learned start time survives only while its run is unchanged.
void update_run_set(RunSet& run_set, std::vector<TessilCatalogueEvent> events, NativeEventPaths paths);

// Replaces one run by what its RunInfo read showed; nothing happens for an unknown run.
void update_run_by_key(RunSet& run_set, std::uint32_t native_event_id, TessilSourceRun identity);

// The run of the scope's event (matched by id and name) with that id, or nullptr.
const TessilSourceRun* find_native_run(const RunSet& run_set, const TessilEventScope& scope,
                                       std::uint32_t native_run_id);

// Whether the scope's event lists all its runs and this one among them.
bool run_in_complete_event(const RunSet& run_set, const TessilEventScope& scope, std::uint32_t native_run_id);

// The identity path of that run, or nullptr.
const std::vector<std::uint32_t>* run_identity_path(const RunSet& run_set, std::uint32_t native_event_id,
                                                   std::uint32_t native_run_id);

std::uint64_t count_candidate_runs(const RunSet& run_set);

// The matched scopes of the configuration's event, in configuration order; none unless
// the configuration itself is matched to an event.
std::vector<ScopeSummary> approved_scope_summaries(const TessilConfiguration& configuration);

// The text the routing digest hashes.
std::string routing_digest_text(const TessilConfiguration& configuration);

// SHA-256 of what decides where collected runs go.
Result<RoutingDigest> routing_digest(const TessilConfiguration& configuration);

}  // namespace tessil
