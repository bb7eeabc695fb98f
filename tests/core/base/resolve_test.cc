/*
 * Exercises resolve_host, which turns a host name and port into TCP endpoints before a deadline.
 * SlowResolver holds lookups of slow_host names so a test can count begun and held lookups and
 * then release them. Thread counts read from /proc show that a lookup its caller gave up on keeps
 * its thread until the resolver answers. At most kMaxRunningLookups such lookups run at once, and
 * later ones queue for a slot until their deadline or cancellation.
 */
#include "base/resolve.h"

#include "support/await_result.h"
#include "support/slow_resolver.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tessil {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Resolved = boost::system::result<ResolvedAddresses>;
using test::SlowResolver;
using test::slow_host;

// Each entry of /proc/self/task is one thread of this process, so the count includes the test's
// own threads; this works only on Linux.
std::size_t running_threads() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Threads end a moment after their last act; waits until no more run than `count`.
bool threads_back_to(std::size_t count) {
  // Polls every 10 ms for up to 30 s and returns false if the count never falls that far.
  const auto give_up = Clock::now() + 30s;
  while (running_threads() > count) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

Resolved resolve(asio::io_context& io, std::string host, Clock::time_point deadline) {
  // Every lookup here asks for port 8443 and waits at most 60 s for the coroutine to finish on io.
  return test::await_result(io, resolve_host(std::move(host), 8443, deadline), 60s);
}

TEST(ResolveHost, AnswersInTheResolversOrderAndTakesAnAddressAsItIs) {
  asio::io_context io;
  SlowResolver slow(200ms);
  auto named = resolve(io, slow_host("orbits"), Clock::now() + 30s);
  ASSERT_TRUE(named) << named.error().message();
  ASSERT_EQ(named->size(), 1u);
  EXPECT_EQ(named->front(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8443));
  // The held name took exactly one lookup through the resolver.
  EXPECT_EQ(slow.begun(), 1u);

  auto address = resolve(io, "::1", Clock::now() + 30s);
  ASSERT_TRUE(address);
  EXPECT_EQ(*address, ResolvedAddresses{asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 8443)});
  EXPECT_EQ(slow.begun(), 1u) << "an address needs no lookup";

  auto unknown = resolve(io, "no-such-host.invalid", Clock::now() + 30s);
  ASSERT_FALSE(unknown);
  // Either error code is accepted, since the platform resolver may report an unknown name as
  // permanent or as retryable.
  EXPECT_TRUE(unknown.error() == asio::error::host_not_found || unknown.error() == asio::error::host_not_found_try_again)
      << unknown.error().message();
}

TEST(ResolveHost, LeavesAHeldLookupAtItsDeadlineOrWhenCancelled) {
  SlowResolver slow(20s);
  {
    SCOPED_TRACE("deadline");
    asio::io_context io;
    const auto started = Clock::now();
    // The resolver holds this answer for 20 s, so only the 300 ms deadline can end the wait.
    auto r = resolve(io, slow_host("deadline"), started + 300ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), asio::error::timed_out);
    EXPECT_GE(Clock::now() - started, 300ms);
    EXPECT_EQ(slow.held(), 1u) << "the answer was awaited";
  }
  {
    SCOPED_TRACE("cancelled");
    asio::io_context io;
    // This is the second lookup the resolver has seen, so waiting for two begun shows it started
    // before the cancel.
    auto took = test::time_to_abandon_when(io, resolve_host(slow_host("cancelled"), 80, Clock::now() + 1h),
                                           [&] { return slow.wait_for_begun(2); });
    ASSERT_TRUE(took) << "the lookup never began";
    EXPECT_LT(*took, 1min);  // the cancel, not the hour
    EXPECT_EQ(slow.held(), 2u) << "the answer was awaited";
  }
  // release lets the held lookups answer so their threads can end.
  EXPECT_TRUE(slow.release());
}

TEST(ResolveHost, AnEventLoopEndingDuringALookupIsNotHeldUpByIt) {
  const std::size_t threads = running_threads();
  SlowResolver slow(20s);
  {
    auto io = std::make_unique<asio::io_context>();
    asio::co_spawn(*io, resolve_host(slow_host("ending"), 80, Clock::now() + 1h), asio::detached);
    std::thread runner([&] { io->run(); });
    ASSERT_TRUE(slow.wait_for_begun(1));
    // Stopping and then destroying the context while the lookup is held leaves its thread running
    // with no frame to resume.
    io->stop();
    runner.join();
    io.reset();  // destroys the waiting frame
    EXPECT_EQ(slow.held(), 1u) << "the event loop waited for the lookup";
  }
  // The late answer finds nobody waiting and touches nothing of the loop that is gone.
  EXPECT_TRUE(slow.release());
  // Getting back to the starting count shows that the late answer let its thread end.
  EXPECT_TRUE(threads_back_to(threads));
}

TEST(ResolveHost, AbandonedLookupsAreBoundedAndEndWhenTheResolverAnswers) {
  const std::size_t threads = running_threads();
  SlowResolver slow(60s);
  asio::io_context io;
  for (std::size_t i = 0; i < kMaxRunningLookups; ++i) {
    // A deadline of now gives up at once, but each lookup has already begun and stays held, so
    // together they fill every slot.
    auto r = resolve(io, slow_host("held-" + std::to_string(i)), Clock::now());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), asio::error::timed_out);
  }
  ASSERT_TRUE(slow.wait_for_begun(kMaxRunningLookups));

  // One more would add a thread beyond the bound: it waits for a slot, and with
  // none freed it ends at its own deadline without a lookup begun.
  const auto started = Clock::now();
  auto refused = resolve(io, slow_host("one-more"), started + 300ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), asio::error::timed_out) << refused.error().message();
  EXPECT_GE(Clock::now() - started, 300ms);
  EXPECT_EQ(slow.begun(), kMaxRunningLookups);
  // Each abandoned lookup still holds one thread, and the refused lookup added none.
  EXPECT_EQ(running_threads(), threads + kMaxRunningLookups);

  EXPECT_TRUE(slow.release());
  EXPECT_TRUE(threads_back_to(threads)) << "abandoned lookups left threads behind";
  // Once the slots free up, a fresh lookup runs normally and its thread ends as well.
  auto again = resolve(io, "localhost", Clock::now() + 30s);
  EXPECT_TRUE(again) << again.error().message();
  EXPECT_TRUE(threads_back_to(threads)) << "the last lookup left its thread behind";
}

TEST(ResolveHost, ALookupBeyondTheBoundWaitsForAFreeSlotUntilItsStop) {
  const std::size_t threads = running_threads();
  SlowResolver slow(60s);
  {
    asio::io_context io;
    for (std::size_t i = 0; i < kMaxRunningLookups; ++i) {
      // These contexts are destroyed at the block's end while their lookups stay held, so all
      // slots stay taken for the cases below.
      auto r = resolve(io, slow_host("held-" + std::to_string(i)), Clock::now());
      ASSERT_FALSE(r);
    }
  }
  ASSERT_TRUE(slow.wait_for_begun(kMaxRunningLookups));
  {
    SCOPED_TRACE("cancelled while waiting");
    asio::io_context io;
    // The 200 ms pause lets the lookup queue for a slot before it is cancelled.
    auto took = test::time_to_abandon_when(io, resolve_host("localhost", 80, Clock::now() + 1h), [] {
      std::this_thread::sleep_for(200ms);
      return true;
    });
    ASSERT_TRUE(took) << "the lookup ended before it was cancelled";
    EXPECT_LT(*took, 1min);  // the cancel, not the hour
  }
  {
    SCOPED_TRACE("waiting when its event loop ends");
    auto gone = std::make_unique<asio::io_context>();
    asio::co_spawn(*gone, resolve_host("localhost", 80, Clock::now() + 1h), asio::detached);
    // 100 ms gives the coroutine time to start and queue for a slot.
    gone->run_for(100ms);
    gone.reset();  // destroys the waiting frame; the slot freed below must not reach it
  }
  EXPECT_EQ(slow.begun(), kMaxRunningLookups);
  EXPECT_EQ(running_threads(), threads + kMaxRunningLookups);
  {
    SCOPED_TRACE("a slot frees");
    asio::io_context io;
    // The lookup runs on another thread so this thread can release the resolver while it waits.
    auto waiting = std::async(std::launch::async, [&] { return resolve(io, "localhost", Clock::now() + 60s); });
    // Still pending after 300 ms shows the lookup is queued rather than being served.
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "it did not wait for a slot";
    EXPECT_TRUE(slow.release());
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    auto r = waiting.get();
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_FALSE(r->empty());
    EXPECT_TRUE(r->front().address().is_loopback());
    // The port comes from the resolve helper, not from the name.
    EXPECT_EQ(r->front().port(), 8443);
  }
  EXPECT_TRUE(threads_back_to(threads)) << "a lookup left a thread behind";
}

// Many more callers than slots, each looking up a name over and over: lookups
// queue for a slot and are handed one while others end. Whatever the order, a
// lookup answers with its own lookup's addresses, never with the message that
// handed it its slot.
TEST(ResolveHost, LookupsQueuedForASlotAnswerWithTheirOwnAddresses) {
  // Twenty callers run for five seconds, each on its own io_context.
  constexpr std::size_t kCallers = 20;
  constexpr auto kFor = 5s;
  static_assert(kCallers > kMaxRunningLookups);
  const std::size_t threads = running_threads();
  struct Tally {
    std::size_t answered = 0;
    std::size_t empty = 0;
    std::vector<std::string> failures;
  };
  // Each caller has its own tally, written only by its own thread and read only after the joins.
  std::vector<Tally> tallies(kCallers);
  std::atomic<bool> stop = false;
  std::vector<std::thread> callers;
  const auto until = Clock::now() + kFor;
  for (Tally& tally : tallies) {
    callers.emplace_back([&tally, &stop, until] {
      asio::io_context io;
      while (!stop && Clock::now() < until) {
        auto r = resolve(io, "localhost", Clock::now() + 60s);
        ++tally.answered;
        if (!r) {
          tally.failures.push_back(r.error().message());
        } else if (r->empty()) {
          ++tally.empty;
        }
        // The shared flag ends every caller's loop at its next check.
        if (tally.empty > 0 || !tally.failures.empty()) stop = true;  // the first wrong answer is enough
      }
    });
  }
  for (auto& caller : callers) caller.join();

  std::size_t answered = 0;
  for (const Tally& tally : tallies) {
    answered += tally.answered;
    EXPECT_EQ(tally.empty, 0u) << "a lookup succeeded with no address";
    for (const auto& failure : tally.failures) ADD_FAILURE() << "a lookup of localhost failed: " << failure;
  }
  // More answers than callers means at least one caller went round more than once.
  EXPECT_GT(answered, kCallers);
  EXPECT_TRUE(threads_back_to(threads)) << "a lookup left a thread behind";
}

}  // namespace
}  // namespace tessil
