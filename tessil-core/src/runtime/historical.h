#pragma once

// Runs the service asks to have sent again: which run is next, and the check,
// read and upload of one run per step.

#include "base/error.h"
#include "service/model/configuration.h"
#include "runtime/context.h"
#include "runtime/event_sink.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>

namespace tessil {

// SHA-256 of `[revision,scope]`: changes with the revision or anything in the scope.
Result<Fingerprint> historical_request_digest(const TessilHistoricalRequest& request);

// Brings the bookkeeping in line with the configuration's requests: a new or
// changed request starts again from the service's completed runs, a request that
// disappeared leaves nothing behind. Returns whether any request is new, changed
// or gone.
Result<bool> reconcile_historical_requests(HistoricalBookkeeping& bookkeeping,
                                           const TessilConfiguration& configuration);

struct HistoricalRun {
  TessilHistoricalRequest request;
  std::uint32_t native_run_id = 0;
};

// The first run, in request and scope order, neither completed nor backing off.
std::optional<HistoricalRun> next_historical_run(const HistoricalBookkeeping& bookkeeping,
                                                 const TessilConfiguration& configuration, Instant now);

HistoricalRunKey historical_run_ref(const TessilHistoricalRequest& request, std::uint32_t native_run_id);

// One historical run, when one is waiting and nothing more urgent is. None: nothing
// to do now; a delay: the pass ends with it; an error: the pass fails with it.
boost::asio::awaitable<Result<std::optional<Duration>>> run_historical_step(Duration poll_interval,
                                                                            CollectorContext& context,
                                                                            const TessilConfiguration& configuration,
                                                                            EventSink& sink);

// Check, full read, snapshot and upload of one run of a request.
boost::asio::awaitable<Status> collect_historical_group(CollectorContext& context,
                                                        const TessilHistoricalRequest& request,
                                                        std::uint32_t native_run_id, EventSink& sink);

// Whether Orbits' catalogue still shows the run as the request approved it.
Status check_historical_run(const RunSet& run_set, const TessilHistoricalRequest& request,
                            std::uint32_t native_run_id);

}  // namespace tessil
