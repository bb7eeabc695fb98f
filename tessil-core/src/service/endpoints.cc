/*
 * Builds the collector's service routes and sends its four service requests. Each coroutine hands
 * a verb, a route and an optional body to service_request and returns that Result unchanged. The
 * configuration and lease routes carry the collector id as a query parameter, while inventory and
 * snapshots use fixed routes.
 */
#include "service/endpoints.h"

#include <boost/beast/http/verb.hpp>

namespace tessil {

using boost::beast::http::verb;

std::string configuration_route(const Uuid& collector_id) {
  // The route is relative, with no leading slash, and names the collector by its hyphenated id in
  // the query.
  return "api/v1/tessil/config?collector_id=" + collector_id.hyphenated();
}

std::string lease_route(const Uuid& collector_id) {
  return "api/v1/tessil/lease?collector_id=" + collector_id.hyphenated();
}

boost::asio::awaitable<Result<TessilConfiguration>> fetch_configuration(const ServiceClient& service,
                                                                        const Uuid& collector_id) {
  // Named, not temporaries: g++ 12 mishandles temporaries that live across a co_await.
  const std::string route = configuration_route(collector_id);
  auto configuration = co_await service_request<TessilConfiguration>(service, verb::get, route);
  co_return configuration;
}

boost::asio::awaitable<Result<TessilConfiguration>> upload_inventory(const ServiceClient& service,
                                                                     const TessilCatalogue& catalogue) {
  // The catalogue goes by address as the request body. Since the coroutine holds only a reference,
  // the caller must keep the catalogue alive until the await completes.
  auto configuration = co_await service_request<TessilConfiguration>(service, verb::post, kInventoryRoute, &catalogue);
  co_return configuration;
}

boost::asio::awaitable<Result<TessilSnapshotResult>> upload_snapshot(const ServiceClient& service,
                                                                    const TessilSnapshot& snapshot) {
  auto result = co_await service_request<TessilSnapshotResult>(service, verb::post, kSnapshotsRoute, &snapshot);
  co_return result;
}

boost::asio::awaitable<Result<JsonNull>> release_lease_request(const ServiceClient& service,
                                                               const Uuid& collector_id) {
  const std::string route = lease_route(collector_id);
  // Sends a DELETE without a body; a JsonNull result means the service answered with no content to
  // use.
  auto result = co_await service_request<JsonNull>(service, verb::delete_, route);
  co_return result;
}

}  // namespace tessil
