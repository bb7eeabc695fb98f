#pragma once

// The controller as the collection runtime's event sink: each runtime event
// becomes at most one JSON line and one text in the diagnostics outbox, status
// changes, and a line of the activity log.

#include "desktop/controller.h"
#include "runtime/event_sink.h"
#include "runtime/events.h"

#include <mutex>

namespace tessil {

// Handles one event. Called with the controller lock held; does no input or
// output and never waits (outbox sends do not block).
void record_event(ControllerState& state, RuntimeEvent event);

// The sink the run task hands to the runtime; holds a controller clone.
class ControllerEventSink final : public EventSink {
 public:
  explicit ControllerEventSink(Controller controller) : controller_(std::move(controller)) {}

  const Controller& controller() const { return controller_; }

 protected:
  std::mutex& state_mutex() override;
  void record_event(LockedState& state, RuntimeEvent event) override;

 private:
  Controller controller_;
};

}  // namespace tessil
