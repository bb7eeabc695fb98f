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
// its io_context (with one thread or several) while the test drives time from its
// own. A sleeper whose coroutine is destroyed unwoken, with its io_context, simply
// stops counting: the clock may outlive the io_contexts of its sleepers.
class ManualClock final : public Clock {
 public:
  ManualClock();

  Instant now() override;
  WallTime wall_now() override;
  boost::asio::awaitable<void> sleep_until(Instant deadline) override;
  Uuid new_uuid() override { return Uuid::new_v4(); }

  // Moves time forward and wakes every sleeper whose deadline has come.
  void advance(Duration d);
  // Blocks until some coroutine sleeps; returns the earliest deadline, or nothing
  // when none slept within `limit` of real time (a bound against a runtime that
  // is stuck, not a guess at how long it takes).
  std::optional<Instant> wait_for_sleeper(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Waits for a sleeper and advances exactly to its deadline. Returns the
  // virtual time that passed, or nothing when no sleeper came.
  std::optional<Duration> advance_to_next_sleeper(std::chrono::milliseconds limit = std::chrono::seconds(60));
  std::size_t sleepers();

 private:
  struct Sleeper;
  struct Attach;
  void wake_due_locked();
  // Drops the sleepers whose frames have left.
  void forget_gone_locked();

  std::mutex mutex_;
  std::condition_variable changed_;
  Instant now_;
  WallTime wall_;
  std::list<std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace tessil::testing
