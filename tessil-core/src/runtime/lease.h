#pragma once

#include "base/error.h"
#include "service/json/reader.h"
#include "service/model/lease.h"
#include "runtime/budget.h"
#include "runtime/context.h"
#include "runtime/event_sink.h"

#include <boost/asio/awaitable.hpp>

#include <optional>

namespace tessil {

// The lease of the collector that holds it, from a 409 "tessil_connection_in_use"
// answer; absent when the answer carries none or its details fail the checks
// (an owner that is a real identifier, a sane version, times that make sense).
std::optional<TessilConnectionLease> parse_connection_lease(const TessilError& error);

// A lease written as an object with its keys, or as an array in field order.
Result<TessilConnectionLease> read_lease_value(JsonReader& r);
Result<TessilConnectionLease> read_lease_map(JsonReader& r);

// After a pass refused because another collector holds the lease: updates the
// wait tracker, tells the operator who holds it and whether the wait now looks
// persistent, and returns how long to wait before the next pass (1 s to 5 s).
// `token` is kept out of the error texts reported.
Duration wait_after_collector_in_use(LeaseWaitTracker& tracker, const TessilError& error, Instant now,
                                     EventSink& sink, std::string_view token);

// Gives the service's lease back when collection stops: at most two DELETE
// attempts of 2 s each, 250 ms apart, the second only after a time-out, a
// transport failure or a 5xx answer. Reports lease_release after each attempt;
// never fails.
boost::asio::awaitable<void> release_lease(const CollectorContext& context, EventSink& sink);

}  // namespace tessil
