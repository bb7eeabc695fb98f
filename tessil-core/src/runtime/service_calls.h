#pragma once

#include "base/error.h"
#include "runtime/context.h"
#include "runtime/event_sink.h"
#include "service/endpoints.h"

#include <boost/asio/awaitable.hpp>

namespace tessil {

// The service endpoints as one collector calls them: under its identity, through
// its client, with its run set.

// The configuration, checked unless it is the first answer of protocol 1, which
// the inventory upload that follows answers in full.
boost::asio::awaitable<Result<TessilConfiguration>> fetch_configuration(const CollectorContext& context);

// Posts the run set's catalogue and checks the configuration the service answers.
// A failed request is reported as quenda_unavailable; an accepted answer clears
// the run set's changed flag.
boost::asio::awaitable<Result<TessilConfiguration>> upload_inventory(CollectorContext& context, EventSink& sink);

boost::asio::awaitable<Result<TessilSnapshotResult>> upload_snapshot(const CollectorContext& context,
                                                                    const TessilSnapshot& snapshot);

boost::asio::awaitable<Result<JsonNull>> release_lease_request(const CollectorContext& context);

}  // namespace tessil
