#pragma once

#include "base/error.h"
#include "service/json/document.h"
#include "service/model/configuration.h"
#include "service/model/snapshot.h"
#include "runtime/context.h"
#include "runtime/event_sink.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace tessil {

// The collector's routes, relative to the service origin.
std::string configuration_route(const CollectorContext& context);
std::string lease_route(const CollectorContext& context);
inline constexpr std::string_view kInventoryRoute = "api/v1/tessil/inventory";
inline constexpr std::string_view kSnapshotsRoute = "api/v1/tessil/snapshots";

// Reads the configuration under the collector's identity, which also keeps the
// collector's lease. The configuration is checked unless it is the first answer
// of protocol 1, which the inventory upload that follows answers in full.
boost::asio::awaitable<Result<TessilConfiguration>> fetch_configuration(const CollectorContext& context);

// Posts the run set's catalogue; the service answers with the configuration that
// takes it into account. A failed request is reported as quenda_unavailable.
boost::asio::awaitable<Result<TessilConfiguration>> upload_inventory(CollectorContext& context, EventSink& sink);

// Posts one snapshot.
boost::asio::awaitable<Result<TessilSnapshotResult>> upload_snapshot(const CollectorContext& context,
                                                                    const TessilSnapshot& snapshot);

// Releases this collector's lease: an empty 204 or JSON null is success.
boost::asio::awaitable<Result<JsonNull>> release_lease_request(const CollectorContext& context);

}  // namespace tessil
