#pragma once

#include "runtime/budget.h"
#include "base/uuid.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace tessil {

using WallTime = std::chrono::system_clock::time_point;

// Time and identity as the runtime sees them. Injected so that schedules,
// budgets, back-offs and lease waits can be driven in virtual time by tests.
class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time: every duration the runtime measures.
  virtual Instant now() = 0;
  // Calendar time: what is written into documents.
  virtual WallTime wall_now() = 0;
  // Suspends until `deadline` on the monotonic clock. Abandoning the await
  // (cancellation) ends it at once.
  virtual boost::asio::awaitable<void> sleep_until(Instant deadline) = 0;
  virtual Uuid new_uuid() = 0;

  boost::asio::awaitable<void> sleep_for(Duration d) { return sleep_until(now() + d); }
};

// The real clocks, timers on the given executor and random identifiers.
std::shared_ptr<Clock> make_system_clock();

}  // namespace tessil
