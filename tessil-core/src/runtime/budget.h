#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tessil {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// The bucket never holds more than this much background work.
inline constexpr Duration BUDGET_CAPACITY = std::chrono::seconds(3);

// What a piece of background Orbits work costs, in whole seconds of budget time.
enum class BackgroundCost : std::uint8_t { Status, Snapshot, Metadata };

Duration background_cost(BackgroundCost cost);

// A token bucket measured in time: it refills at one second per second, up to
// BUDGET_CAPACITY, and each piece of background work takes its cost out of it.
struct BackgroundBudget {
  Duration tokens = BUDGET_CAPACITY;
  Instant last_refill;

  // A full bucket, as a new collector starts with.
  static BackgroundBudget full(Instant now) { return {BUDGET_CAPACITY, now}; }
};

// Refills to `now`, then answers how long until `cost` is affordable (zero when it is).
Duration budget_wait(BackgroundBudget& budget, BackgroundCost cost, Instant now);
// Takes `cost` out of the bucket when it is affordable now; takes nothing otherwise.
bool try_acquire(BackgroundBudget& budget, BackgroundCost cost, Instant now);

// The spacing of attempts to reopen the Orbits session after failures.
struct ReconnectBackoff {
  std::optional<Instant> next_attempt;
  std::uint32_t attempts = 0;

  friend bool operator==(const ReconnectBackoff&, const ReconnectBackoff&) = default;
};

// The delay after `failures` earlier consecutive failures: 1, 2, 4, ... 32, then 60 s.
std::uint64_t backoff_delay_seconds(std::uint32_t failures);

// Counts one more failure and returns the whole seconds until the next attempt.
std::uint64_t schedule_reconnect(ReconnectBackoff& backoff, Instant now);
Duration reconnect_wait(const ReconnectBackoff& backoff, Instant now);
void reset_reconnect(ReconnectBackoff& backoff);

}  // namespace tessil
