/*
 * Checks the token bucket that paces background reads and the backoff between reconnect attempts.
 * Tokens are a Duration capped at 3s that refills one-for-one with elapsed time. Status, Metadata
 * and Snapshot reads cost 1s, 2s and 3s, as the waits from an emptied bucket show. budget_wait
 * refills up to the given instant and reports the missing part of a cost; try_acquire refills the
 * same way and takes the cost only when all of it is there. schedule_reconnect returns a doubling
 * delay in whole seconds capped at 60 and sets next_attempt; reconnect_wait counts down to that
 * instant.
 */
#include "runtime/budget.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessil {
namespace {

using namespace std::chrono_literals;

// T0 sits 1000s after the clock's epoch, so a test can name an instant before it.
const Instant T0 = Instant{} + 1000s;

TEST(BackgroundBudget, NewBudgetAffordsOneSnapshotThenWaitsByCost) {
  BackgroundBudget b = BackgroundBudget::full(T0);
  EXPECT_TRUE(try_acquire(b, BackgroundCost::Snapshot, T0));
  EXPECT_EQ(b.tokens, 0s);
  // The bucket is empty at T0, so each wait is the whole cost of its kind: 1s, 2s and 3s.
  EXPECT_EQ(budget_wait(b, BackgroundCost::Status, T0), 1s);
  EXPECT_EQ(budget_wait(b, BackgroundCost::Metadata, T0), 2s);
  EXPECT_EQ(budget_wait(b, BackgroundCost::Snapshot, T0), 3s);
  // 999ms of refill is 1ms short of a status read's 1s, and the refill still stays in the bucket.
  EXPECT_FALSE(try_acquire(b, BackgroundCost::Status, T0 + 999ms));
  EXPECT_EQ(b.tokens, 999ms);  // a refused acquisition takes nothing
  EXPECT_TRUE(try_acquire(b, BackgroundCost::Status, T0 + 1s));
  EXPECT_EQ(b.tokens, 0s);
}

TEST(BackgroundBudget, ThreeStatusReadsEmptyTheBucket) {
  BackgroundBudget b = BackgroundBudget::full(T0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(try_acquire(b, BackgroundCost::Status, T0)) << i;
  EXPECT_FALSE(try_acquire(b, BackgroundCost::Status, T0));
  EXPECT_EQ(b.tokens, 0s);
}

TEST(BackgroundBudget, WaitIsTheMissingPartOfTheCost) {
  struct Case {
    Duration tokens;
    BackgroundCost cost;
    Duration wait;
  };
  const Case cases[] = {
      {400ms, BackgroundCost::Status, 600ms},  {2500ms, BackgroundCost::Snapshot, 500ms},
      {1s, BackgroundCost::Status, 0s},        {2s, BackgroundCost::Metadata, 0s},
      {1999999999ns, BackgroundCost::Metadata, 1ns}, {0s, BackgroundCost::Metadata, 2s},
  };
  for (const Case& c : cases) {
    // The last refill is T0 and the step also runs at T0, so nothing refills. The wait is the cost
    // minus the tokens, floored at zero: 1s minus 400ms leaves 600ms.
    BackgroundBudget b{c.tokens, T0};
    EXPECT_EQ(budget_wait(b, c.cost, T0), c.wait) << c.tokens.count();
    EXPECT_EQ(b.tokens, c.tokens);
    EXPECT_EQ(try_acquire(b, c.cost, T0), c.wait == 0s);
    if (c.wait == 0s) {
      EXPECT_EQ(b.tokens, c.tokens - background_cost(c.cost));
    }
  }
}

TEST(BackgroundBudget, RefillIsCappedAndNeverRunsBackwards) {
  BackgroundBudget b{500ms, T0};
  // An hour of refill on top of 500ms stops at the 3s cap, and the refill mark moves to the new
  // instant.
  EXPECT_EQ(budget_wait(b, BackgroundCost::Status, T0 + 1h), 0s);
  EXPECT_EQ(b.tokens, 3s);
  EXPECT_EQ(b.last_refill, T0 + 1h);

  // An instant before the last refill adds nothing and keeps the refill mark.
  BackgroundBudget early{1s, T0};
  EXPECT_EQ(budget_wait(early, BackgroundCost::Metadata, T0 - 10s), 1s);
  EXPECT_EQ(early.tokens, 1s);
  EXPECT_EQ(early.last_refill, T0);

  // A bucket far in the past saturates instead of overflowing.
  BackgroundBudget ancient{Duration::max() - 1s, Instant::min()};
  // Adding the whole Instant range to nearly Duration::max would overflow, so the result is held
  // at the 3s cap.
  EXPECT_EQ(budget_wait(ancient, BackgroundCost::Snapshot, Instant::max()), 0s);
  EXPECT_EQ(ancient.tokens, 3s);
}

TEST(ReconnectBackoff, DelaysDoubleToSixtySeconds) {
  ReconnectBackoff r;
  std::vector<std::uint64_t> delays;
  // Successive delays are 1, 2, 4, 8, 16 and 32 seconds; the next doubling, 64, is over the cap
  // and becomes 60.
  for (int i = 0; i < 9; ++i) delays.push_back(schedule_reconnect(r, T0));
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  EXPECT_EQ(r.attempts, 9u);
  EXPECT_EQ(r.next_attempt, T0 + 60s);
  reset_reconnect(r);
  EXPECT_EQ(r, ReconnectBackoff{});
  EXPECT_EQ(schedule_reconnect(r, T0), 1u);
}

TEST(ReconnectBackoff, AttemptsSaturate) {
  // At the uint32 maximum the delay is still 60 and attempts stays at the maximum instead of
  // wrapping.
  ReconnectBackoff r{std::nullopt, 4'294'967'295u};
  EXPECT_EQ(schedule_reconnect(r, T0), 60u);
  EXPECT_EQ(r.attempts, 4'294'967'295u);
}

TEST(ReconnectBackoff, WaitCountsDownToZero) {
  EXPECT_EQ(reconnect_wait(ReconnectBackoff{}, T0), 0s);
  const ReconnectBackoff r{T0 + 10s, 4};
  EXPECT_EQ(reconnect_wait(r, T0 + 7500ms), 2500ms);
  EXPECT_EQ(reconnect_wait(r, T0 + 10s), 0s);
  EXPECT_EQ(reconnect_wait(r, T0 + 11s), 0s);
}

}  // namespace
}  // namespace tessil
