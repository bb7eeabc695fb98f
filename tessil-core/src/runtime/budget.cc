/*
 * Paces background work with a token bucket counted in time, and spaces reconnect attempts with
 * exponential back-off. budget_wait refills the bucket to now before comparing it with a cost, and
 * try_acquire deducts only when that wait is zero. schedule_reconnect sets the time that
 * reconnect_wait measures against.
 */
#include "runtime/budget.h"

#include <algorithm>
#include <limits>

namespace tessil {

Duration background_cost(BackgroundCost cost) {
  using std::chrono::seconds;
  switch (cost) {
    case BackgroundCost::Status: return seconds(1);
    case BackgroundCost::Snapshot: return seconds(3);
    case BackgroundCost::Metadata: return seconds(2);
  }
  // Reached only for a value outside the named enumerators, which then pays the largest cost.
  return seconds(3);
}

namespace {

Duration saturating_add(Duration a, Duration b) {
  constexpr auto max = Duration::max().count();
  if (b.count() > 0 && a.count() > max - b.count()) return Duration::max();
  return a + b;
}

// How far `later` lies after `earlier`: zero when it does not, the largest
// duration when the gap does not fit.
Duration elapsed_between(Instant earlier, Instant later) {
  if (later <= earlier) return Duration::zero();
  // Subtracting as unsigned keeps a very wide gap from overflowing signed arithmetic.
  const auto gap = static_cast<std::uint64_t>(later.time_since_epoch().count()) -
                   static_cast<std::uint64_t>(earlier.time_since_epoch().count());
  constexpr auto max = static_cast<std::uint64_t>(Duration::max().count());
  return gap > max ? Duration::max() : Duration(static_cast<Duration::rep>(gap));
}

void refill(BackgroundBudget& budget, Instant now) {
  const Duration elapsed = elapsed_between(budget.last_refill, now);
  budget.tokens = std::min(saturating_add(budget.tokens, elapsed), BUDGET_CAPACITY);
  // An earlier now leaves last_refill in place, so reads that arrive out of order never credit the
  // same time twice.
  budget.last_refill = std::max(budget.last_refill, now);
}

}  // namespace

Duration budget_wait(BackgroundBudget& budget, BackgroundCost cost, Instant now) {
  refill(budget, now);
  const Duration c = background_cost(cost);
  // Example: 1 s of tokens against a 3 s Snapshot gives a wait of 2 s.
  return budget.tokens >= c ? Duration::zero() : c - budget.tokens;
}

bool try_acquire(BackgroundBudget& budget, BackgroundCost cost, Instant now) {
  if (budget_wait(budget, cost, now) != Duration::zero()) return false;
  budget.tokens -= background_cost(cost);
  return true;
}

std::uint64_t backoff_delay_seconds(std::uint32_t failures) {
  // Example: failures=3 waits 8 s; from 6 failures on, 1<<6 = 64 is capped to 60.
  return std::min<std::uint64_t>(std::uint64_t{1} << std::min<std::uint32_t>(failures, 6), 60);
}

std::uint64_t schedule_reconnect(ReconnectBackoff& backoff, Instant now) {
  const std::uint32_t n = backoff.attempts;
  const std::uint64_t delay = backoff_delay_seconds(n);
  // Saturates so the count never wraps back to zero.
  if (n != std::numeric_limits<std::uint32_t>::max()) backoff.attempts = n + 1;
  backoff.next_attempt = now + std::chrono::seconds(delay);
  return delay;
}

Duration reconnect_wait(const ReconnectBackoff& backoff, Instant now) {
  if (!backoff.next_attempt || *backoff.next_attempt <= now) return Duration::zero();
  return *backoff.next_attempt - now;
}

void reset_reconnect(ReconnectBackoff& backoff) { backoff = ReconnectBackoff{}; }

}  // namespace tessil
