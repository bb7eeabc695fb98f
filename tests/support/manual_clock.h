#pragma once

#include "runtime/clock.h"

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace tessil::testing {

// Virtual time for the runtime: `now` moves only when the test advances it, and
// sleepers wake when their deadline is reached. Thread-safe: the runtime runs on
// its io_context thread while the test drives time from its own.
class ManualClock final : public Clock {
 public:
  ManualClock();

  Instant now() override;
  WallTime wall_now() override;
  boost::asio::awaitable<void> sleep_until(Instant deadline) override;
  Uuid new_uuid() override { return Uuid::new_v4(); }

  // Moves time forward and wakes every sleeper whose deadline has come.
  void advance(Duration d);
  // Blocks (up to `limit` of real time) until some coroutine sleeps; returns
  // the earliest deadline, or nothing when none slept in time.
  std::optional<Instant> wait_for_sleeper(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Waits for a sleeper and advances exactly to its deadline. Returns the
  // virtual time that passed, or nothing when no sleeper came.
  std::optional<Duration> advance_to_next_sleeper(std::chrono::milliseconds limit = std::chrono::seconds(5));
  std::size_t sleepers();

 private:
  struct Sleeper;
  void wake_due_locked();

  std::mutex mutex_;
  std::condition_variable changed_;
  Instant now_;
  WallTime wall_;
  std::list<std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace tessil::testing
