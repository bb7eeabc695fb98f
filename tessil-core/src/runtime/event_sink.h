#pragma once

#include "runtime/events.h"

#include <mutex>
#include <utility>

namespace tessil {

// Where the collection runtime reports its events: the desktop controller. Each
// event is recorded under the controller's one lock, taken for that event alone
// and never held across a wait, a network exchange or a second event.
class EventSink {
 public:
  // The controller state, locked until this guard goes away.
  class LockedState {
   public:
    // Records one event; never fails.
    void record_event(RuntimeEvent event) { sink_->record_event(*this, std::move(event)); }

   private:
    friend class EventSink;
    LockedState(EventSink& sink, std::mutex& mutex) : sink_(&sink), lock_(mutex) {}

    EventSink* sink_;
    std::unique_lock<std::mutex> lock_;
  };

  virtual ~EventSink() = default;

  [[nodiscard]] LockedState lock_state() { return LockedState(*this, state_mutex()); }

  // Takes the lock, records the event and releases the lock.
  void emit_event(RuntimeEvent event) { lock_state().record_event(std::move(event)); }
  void emit_event_value(RuntimeEvent event) { emit_event(std::move(event)); }

 protected:
  // The mutex that guards the controller state.
  virtual std::mutex& state_mutex() = 0;
  // Called with the state locked (the guard proves it). Must not fail, wait or
  // report further events.
  virtual void record_event(LockedState& state, RuntimeEvent event) = 0;
};

}  // namespace tessil
