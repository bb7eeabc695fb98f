#pragma once

#include "base/error.h"
#include "runtime/budget.h"
#include "runtime/context.h"
#include "runtime/event_sink.h"
#include "runtime/stop_signal.h"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace tessil {

// The collection runtime for one start of collection: runs collector passes one
// after another until the stop signal changes (or its sender goes away), or a
// pass fails for a reason no retry mends (settings or token). Then ends the
// Orbits session, gives the lease back (unless no pass began or the token was
// refused) and reports `stopped`.
// Success when stopped; otherwise the error that ended the runtime.
boost::asio::awaitable<Status> run_collector_runtime(std::unique_ptr<CollectorContext> context, StopReceiver stop,
                                                     EventSink& sink);

// Reports the Orbits traffic counters, at most once a minute and only once an
// Orbits client exists.
void emit_native_traffic(CollectorContext& context, Instant now, EventSink& sink);

}  // namespace tessil
