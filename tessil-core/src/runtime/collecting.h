#pragma once

// The live run step: one read of one due run, and the snapshot upload it leads to.

#include "base/error.h"
#include "service/model/configuration.h"
#include "service/model/snapshot.h"
#include "orbits/request.h"
#include "runtime/context.h"
#include "runtime/event_sink.h"
#include "runtime/scheduler.h"
#include "runtime/snapshot_rows.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>

namespace tessil {

// One status or full read of the due run. Failures are returned for the pass to
// report; the events of each step are reported here.
boost::asio::awaitable<Status> collect_live_run(CollectorContext& context, const TessilConfiguration& configuration,
                                                const DueRead& due, EventSink& sink);

// What Orbits now says about the run, checked against the approved scope and its
// bindings. A mismatch is reported as routing mismatch and returned.
Result<TessilSourceRun> check_run_info_identity(CollectorContext& context, const TessilEventScope& scope,
                                                const ViewData& run_info, std::uint32_t native_run_id,
                                                const TessilConfiguration& configuration, EventSink& sink);

// The first matched scope of the configuration's event for this source event key.
const TessilEventScope* find_approved_scope(const TessilConfiguration& configuration,
                                            std::string_view source_event_key);

// ---- shared with the historical step

// The next snapshot sequence number, or Bound "Tessil sequence" when exhausted.
Result<std::uint64_t> take_snapshot_sequence(CollectorContext& context);

// Who and when, for a snapshot taken now as `sequence`.
SnapshotStamp snapshot_stamp(CollectorContext& context, std::uint64_t sequence);

// Whether a failed upload is worth one immediate repeat: the connection failed
// or the service answered with a 5xx status.
bool upload_retryable(const TessilError& error);

// Uploads the snapshot, repeating it once at once when the failure is retryable.
boost::asio::awaitable<Result<TessilSnapshotResult>> upload_snapshot_once_retried(const CollectorContext& context,
                                                                                  const TessilSnapshot& snapshot);

// `orbits_unavailable` for a failed Orbits read.
void report_orbits_read_failure(EventSink& sink, const TessilError& error);

}  // namespace tessil
