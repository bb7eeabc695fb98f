#pragma once

#include "base/error.h"
#include "base/uuid.h"
#include "service/json/document.h"
#include "service/model/configuration.h"
#include "service/model/catalogue.h"
#include "service/model/snapshot.h"
#include "service/service_request.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace tessil {

// The collector's routes, relative to the service origin.
std::string configuration_route(const Uuid& collector_id);
std::string lease_route(const Uuid& collector_id);
inline constexpr std::string_view kInventoryRoute = "api/v1/tessil/inventory";
inline constexpr std::string_view kSnapshotsRoute = "api/v1/tessil/snapshots";

// Reads the configuration under the collector's identity, which also keeps the
// collector's lease. What it says is the caller's to check.
boost::asio::awaitable<Result<TessilConfiguration>> fetch_configuration(const ServiceClient& service,
                                                                        const Uuid& collector_id);

// Posts a run set's catalogue; the service answers with the configuration that
// takes it into account, which is the caller's to check.
boost::asio::awaitable<Result<TessilConfiguration>> upload_inventory(const ServiceClient& service,
                                                                     const TessilCatalogue& catalogue);

// Posts one snapshot.
boost::asio::awaitable<Result<TessilSnapshotResult>> upload_snapshot(const ServiceClient& service,
                                                                    const TessilSnapshot& snapshot);

// Releases this collector's lease: an empty 204 or JSON null is success.
boost::asio::awaitable<Result<JsonNull>> release_lease_request(const ServiceClient& service,
                                                               const Uuid& collector_id);

}  // namespace tessil
