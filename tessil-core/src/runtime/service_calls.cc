/*
 * Calls the service endpoints with the collector's client and id, and checks the configurations
 * they return before handing them back. The inventory upload sends the run set's events as a
 * protocol 2 catalogue. It also reports failed requests to the event sink and clears the run set's
 * changed flag once an answer passes the check.
 */
#include "runtime/service_calls.h"

#include "runtime/routing.h"

namespace tessil {

boost::asio::awaitable<Result<TessilConfiguration>> fetch_configuration(const CollectorContext& context) {
  // Named, not temporaries: g++ 12 mishandles temporaries that live across a co_await.
  const ServiceClient service = context.service();
  auto configuration = co_await fetch_configuration(service, context.collector_id);
  if (!configuration) co_return configuration.error();
  // A protocol 1 service sends its full answer only after the inventory upload
  // that follows; until this collector has applied one, there is nothing to check.
  const bool first_of_protocol_1 = configuration->protocol_version == 1 && !context.last_routing_digest;
  // The check is skipped only for a protocol 1 answer that arrives before any routing digest has
  // been recorded.
  if (!first_of_protocol_1) {
    if (auto checked = validate_configuration(*configuration); !checked) co_return checked.error();
  }
  co_return configuration;
}

boost::asio::awaitable<Result<TessilConfiguration>> upload_inventory(CollectorContext& context, EventSink& sink) {
  TessilCatalogue catalogue;
  catalogue.protocol_version = 2;
  catalogue.collector_id = context.collector_id.hyphenated();
  // The catalogue carries a copy of the run set's events as they stand when the call starts.
  catalogue.events = context.run_set.events;
  const ServiceClient service = context.service();
  auto configuration = co_await upload_inventory(service, catalogue);
  if (!configuration) {
    // Only a failed request is reported to the sink, under its lock. A configuration that fails
    // the check returns its error without being reported.
    sink.lock_state().record_event(event::QuendaUnavailable{unavailable_reason(configuration.error())});
    co_return configuration.error();
  }
  if (auto checked = validate_configuration(*configuration); !checked) co_return checked.error();
  // The flag is cleared only after the answer has passed the check, so a failed request or a
  // rejected answer leaves it set.
  context.run_set.changed = false;
  co_return configuration;
}

boost::asio::awaitable<Result<TessilSnapshotResult>> upload_snapshot(const CollectorContext& context,
                                                                    const TessilSnapshot& snapshot) {
  const ServiceClient service = context.service();
  auto result = co_await upload_snapshot(service, snapshot);
  co_return result;
}

boost::asio::awaitable<Result<JsonNull>> release_lease_request(const CollectorContext& context) {
  const ServiceClient service = context.service();
  auto result = co_await release_lease_request(service, context.collector_id);
  co_return result;
}

}  // namespace tessil
