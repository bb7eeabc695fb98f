#pragma once

#include "runtime/budget.h"

#include <optional>

namespace tessil {

class EventSink;
class TessilError;

// Records a failure of the Orbits session: it is no longer trusted (`connected_at`
// cleared), the reconnect back-off advances, and the operator hears why and for
// how long (`orbits_unavailable`, then `retrying`).
void report_orbits_failure(std::optional<Instant>& connected_at, ReconnectBackoff& reconnect,
                           const TessilError& error, Instant now, EventSink& sink);

}  // namespace tessil
