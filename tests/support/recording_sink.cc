/*
 * Keeps every runtime event under one mutex and wakes all waiters on each append, so a test thread
 * can block in wait_for_count while another thread reports.
 */
#include "support/recording_sink.h"

namespace tessil::test {

void RecordingSink::record_event(LockedState&, RuntimeEvent event) {
  // The guard holds mutex_ already.
  events_.push_back(std::move(event));
  recorded_.notify_all();
}

std::vector<RuntimeEvent> RecordingSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingSink::tags() const {
  std::vector<std::string> out;
  // tags and json_lines format a copy taken from events(), so formatting runs without holding the
  // lock.
  for (const RuntimeEvent& e : events()) out.emplace_back(runtime_event_tag(e));
  return out;
}

std::vector<std::string> RecordingSink::json_lines() const {
  std::vector<std::string> out;
  for (const RuntimeEvent& e : events()) out.push_back(runtime_event_json(e));
  return out;
}

std::size_t RecordingSink::size() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

void RecordingSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

bool RecordingSink::wait_for_count(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is checked first, so a count already reached returns at once.
  return recorded_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

}  // namespace tessil::test
