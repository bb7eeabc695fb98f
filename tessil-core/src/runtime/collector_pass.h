#pragma once

// One collector pass: read the configuration (which keeps the lease), keep the
// Orbits session, start at most one piece of Orbits work, and say how long the
// main loop should wait before the next pass.

#include "base/error.h"
#include "service/model/configuration.h"
#include "runtime/budget.h"
#include "runtime/context.h"
#include "runtime/event_sink.h"
#include "runtime/scheduler.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <vector>

namespace tessil {

// The delay until the next pass, or why this one failed. Abandoning the await at
// any point leaves the context consistent.
boost::asio::awaitable<Result<Duration>> run_collector_pass(CollectorContext& context, EventSink& sink);

// Rebuilds the schedule from the configuration and stores its routing digest;
// returns the order of first full reads. On error the context is unchanged.
Result<std::vector<RunKey>> apply_configuration(CollectorContext& context, const TessilConfiguration& configuration,
                                                EventSink& sink);

// Reports quenda_connected for the configuration (every pass, changed or not).
void report_connection_status(const TessilConfiguration& configuration, EventSink& sink);

// Whether the Orbits session wants opening or its metadata reading again.
bool needs_session_refresh(const CollectorContext& context, bool routing_changed);

// At least 5 whole seconds since the session was (re)read; false when there is none.
bool connection_settled(std::optional<Instant> connected_at, Instant now);

// The settings' interval when set, else the configuration's clamped to 1 s .. 300 s.
Duration pass_poll_interval(const CollectorConfig& settings, const TessilConfiguration& configuration);

// A budget wait as a pass returns it: 10 ms at least, 1 s at most.
Duration clamp_budget_delay(Duration wait);

}  // namespace tessil
