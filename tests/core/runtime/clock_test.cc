// The runtime's clocks: the system clock, and the manual clock that drives the
// runtime's tests in virtual time.

#include "runtime/clock.h"

#include "support/await_result.h"
#include "support/manual_clock.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace tessil {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Clock, AbandonedSleepEndsAtOnce) {
  struct Case {
    const char* name;
    std::shared_ptr<Clock> clock;
  };
  const Case cases[] = {
      {"system clock", make_system_clock()},
      {"manual clock", std::make_shared<testing::ManualClock>()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto took = test::await_result(io, test::time_to_abandon(c.clock->sleep_for(1h), 50ms));
    ASSERT_TRUE(took) << "a sleep of an hour ended by itself";
    EXPECT_LT(*took, 30s);  // not the hour
  }
  auto manual = std::make_shared<testing::ManualClock>();
  asio::io_context io;
  test::await_result(io, test::time_to_abandon(manual->sleep_for(1h), 50ms));
  EXPECT_EQ(manual->sleepers(), 0u) << "an abandoned sleeper still counts";
}

TEST(ManualClock, SleeperDestroyedUnwokenWithItsEventLoopLeavesNothingBehind) {
  testing::ManualClock clock;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto io = std::make_unique<asio::io_context>();
    asio::co_spawn(*io, clock.sleep_for(1h), asio::detached);
    std::thread runner([&] { io->run(); });
    ASSERT_TRUE(clock.wait_for_sleeper(30s));
    io->stop();
    runner.join();
    io.reset();  // destroys the sleeping frame, unwoken
    EXPECT_EQ(clock.sleepers(), 0u);
    EXPECT_FALSE(clock.wait_for_sleeper(0ms));
    // Nothing is woken on the event loop that is gone.
    clock.advance(2h);
  }
}

TEST(ManualClock, WakeUpIsNotLostOnAnEventLoopOfSeveralThreads) {
  // The sleeper's thread may still be on its way into the wait when another
  // thread of its loop, or the test, wakes it.
  testing::ManualClock clock;
  asio::thread_pool pool(4);
  struct Ending {
    asio::thread_pool& pool;
    ~Ending() {
      pool.stop();  // a sleeper that was never woken is not waited for
      pool.join();
    }
  } ending{pool};
  for (int round = 0; round < 1000; ++round) {
    auto slept = asio::co_spawn(pool, clock.sleep_for(1s), asio::use_future);
    ASSERT_TRUE(clock.advance_to_next_sleeper(30s)) << "round " << round;
    ASSERT_EQ(slept.wait_for(30s), std::future_status::ready) << "round " << round << ": the wake-up was lost";
  }
}

}  // namespace
}  // namespace tessil
