#include "service/endpoints.h"

#include "service/model/catalogue.h"
#include "runtime/routing.h"

#include <boost/beast/http/verb.hpp>

namespace tessil {

using boost::beast::http::verb;

std::string configuration_route(const CollectorContext& context) {
  return "api/v1/tessil/config?collector_id=" + context.collector_id.hyphenated();
}

std::string lease_route(const CollectorContext& context) {
  return "api/v1/tessil/lease?collector_id=" + context.collector_id.hyphenated();
}

boost::asio::awaitable<Result<TessilConfiguration>> fetch_configuration(const CollectorContext& context) {
  // Named, not temporaries: g++ 12 mishandles temporaries that live across a co_await.
  const ServiceClient service = context.service();
  const std::string route = configuration_route(context);
  auto configuration = co_await service_request<TessilConfiguration>(service, verb::get, route);
  if (!configuration) co_return configuration.error();
  // A protocol 1 service sends its full answer only after the inventory upload
  // that follows; until this collector has applied one, there is nothing to check.
  const bool first_of_protocol_1 = configuration->protocol_version == 1 && !context.last_routing_digest;
  if (!first_of_protocol_1) {
    if (auto checked = validate_configuration(*configuration); !checked) co_return checked.error();
  }
  co_return configuration;
}

boost::asio::awaitable<Result<TessilConfiguration>> upload_inventory(CollectorContext& context, EventSink& sink) {
  TessilCatalogue catalogue;
  catalogue.protocol_version = 2;
  catalogue.collector_id = context.collector_id.hyphenated();
  catalogue.events = context.run_set.events;
  const ServiceClient service = context.service();
  auto configuration = co_await service_request<TessilConfiguration>(service, verb::post, kInventoryRoute, &catalogue);
  if (!configuration) {
    sink.lock_state().record_event(event::QuendaUnavailable{unavailable_reason(configuration.error())});
    co_return configuration.error();
  }
  if (auto checked = validate_configuration(*configuration); !checked) co_return checked.error();
  context.run_set.changed = false;
  co_return configuration;
}

boost::asio::awaitable<Result<TessilSnapshotResult>> upload_snapshot(const CollectorContext& context,
                                                                    const TessilSnapshot& snapshot) {
  const ServiceClient service = context.service();
  auto result = co_await service_request<TessilSnapshotResult>(service, verb::post, kSnapshotsRoute, &snapshot);
  co_return result;
}

boost::asio::awaitable<Result<JsonNull>> release_lease_request(const CollectorContext& context) {
  const ServiceClient service = context.service();
  const std::string route = lease_route(context);
  auto result = co_await service_request<JsonNull>(service, verb::delete_, route);
  co_return result;
}

}  // namespace tessil
