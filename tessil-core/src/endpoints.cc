/*
 * Sends the collector's service requests and checks their answers. These cover fetching the
 * configuration, uploading the event inventory, posting snapshots and releasing the lease.
 * Configuration answers are validated before they are returned, with one exception for the first
 * answer from a protocol 1 service. A successful inventory upload also clears the run set's
 * changed flag.
 */
#include "endpoints.h"

#include "model/catalogue.h"
#include "runtime/routing.h"

#include <boost/beast/http/verb.hpp>

namespace tessil {

using boost::beast::http::verb;

// The collector id goes in the query string as hyphenated UUID text.
std::string configuration_route(const CollectorContext& context) {
  return "api/v1/tessil/config?collector_id=" + context.collector_id.hyphenated();
}

std::string lease_route(const CollectorContext& context) {
  return "api/v1/tessil/lease?collector_id=" + context.collector_id.hyphenated();
}

boost::asio::awaitable<Result<TessilConfiguration>> fetch_configuration(const CollectorContext& context) {
  auto configuration =
      co_await service_request<TessilConfiguration>(context.service(), verb::get, configuration_route(context));
  if (!configuration) co_return configuration.error();
  // A protocol 1 service sends its full answer only after the inventory upload
  // that follows; until this collector has applied one, there is nothing to check.
  const bool first_of_protocol_1 = configuration->protocol_version == 1 && !context.last_routing_digest;
  // A transport or decoding failure has already returned above, so only a decoded configuration
  // gets here.
  if (!first_of_protocol_1) {
    if (auto checked = validate_configuration(*configuration); !checked) co_return checked.error();
  }
  co_return configuration;
}

// The catalogue always declares protocol 2 and carries the run set's events.
boost::asio::awaitable<Result<TessilConfiguration>> upload_inventory(CollectorContext& context, EventSink& sink) {
  TessilCatalogue catalogue;
  catalogue.protocol_version = 2;
  catalogue.collector_id = context.collector_id.hyphenated();
  catalogue.events = context.run_set.events;
  auto configuration =
      co_await service_request<TessilConfiguration>(context.service(), verb::post, kInventoryRoute, &catalogue);
  if (!configuration) {
    // The failure is recorded as an event under the sink's state lock before the error is
    // returned.
    sink.lock_state().record_event(event::QuendaUnavailable{unavailable_reason(configuration.error())});
    co_return configuration.error();
  }
  if (auto checked = validate_configuration(*configuration); !checked) co_return checked.error();
  // The flag is cleared only after the answer passes validation, so a failed or rejected upload
  // leaves it set for a later try.
  context.run_set.changed = false;
  co_return configuration;
}

boost::asio::awaitable<Result<TessilSnapshotResult>> upload_snapshot(const CollectorContext& context,
                                                                    const TessilSnapshot& snapshot) {
  co_return co_await service_request<TessilSnapshotResult>(context.service(), verb::post, kSnapshotsRoute,
                                                           &snapshot);
}

// DELETE on the lease route; the answer body must decode as JSON `null`.
boost::asio::awaitable<Result<JsonNull>> release_lease_request(const CollectorContext& context) {
  co_return co_await service_request<JsonNull>(context.service(), verb::delete_, lease_route(context));
}

}  // namespace tessil
