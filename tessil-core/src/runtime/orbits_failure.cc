/*
 * Clears the connected time and advances the back-off before emitting anything, so the `retrying`
 * event carries the new delay from schedule_reconnect; only an UnsupportedOrbitsTag error is
 * reported as an unsupported version.
 */
#include "runtime/orbits_failure.h"

#include "base/error.h"
#include "runtime/event_sink.h"

namespace tessil {

void report_orbits_failure(std::optional<Instant>& connected_at, ReconnectBackoff& reconnect,
                           const TessilError& error, Instant now, EventSink& sink) {
  connected_at.reset();
  const std::uint64_t delay = schedule_reconnect(reconnect, now);
  sink.emit_event(event::OrbitsUnavailable{error.is(TessilError::Kind::UnsupportedOrbitsTag)
                                               ? OrbitsUnavailableReason::UnsupportedVersion
                                               : OrbitsUnavailableReason::Unavailable});
  sink.emit_event(event::Retrying{delay});
}

}  // namespace tessil
