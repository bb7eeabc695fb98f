#pragma once

#include "runtime/event_sink.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace tessil::test {

// An event sink that keeps every event it is given, for tests to inspect.
// Safe to read from the test's thread while the runtime reports from another.
class RecordingSink final : public EventSink {
 public:
  std::vector<RuntimeEvent> events() const;
  // The kinds' tags in reporting order, e.g. {"orbits_unavailable", "retrying"}.
  std::vector<std::string> tags() const;
  // Each event's JSON form.
  std::vector<std::string> json_lines() const;
  std::size_t size() const;
  void clear();

  // Waits until at least `count` events were recorded; false when `timeout` passed first.
  bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout) const;

 protected:
  std::mutex& state_mutex() override { return mutex_; }
  void record_event(LockedState& state, RuntimeEvent event) override;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::vector<RuntimeEvent> events_;
};

}  // namespace tessil::test
