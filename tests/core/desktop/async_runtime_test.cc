/*
 * Tests AsyncRuntime, spawn_task and TaskHandle. Tasks run on the runtime's executor and blocking
 * calls on its blocking executor. A handle reports whether its task ended, lets coroutines or
 * plain threads wait for it with or without a bound, and can abort it. The last two tests check
 * that a waiter on a short-lived io_context can vanish before the task ends.
 */
#include "desktop/async_runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

namespace tessil {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Runs `task` on the runtime and blocks the test's thread for its result.
template <class T>
T run_on(AsyncRuntime& runtime, asio::awaitable<T> task) {
  // The coroutine takes the promise by reference, and done.get() below blocks until the value is
  // set.
  std::promise<T> result;
  auto done = result.get_future();
  spawn_task(runtime.executor(), [](asio::awaitable<T> t, std::promise<T>& out) -> asio::awaitable<void> {
    out.set_value(co_await std::move(t));
  }(std::move(task), result));
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  return done.get();
}

TEST(AsyncRuntime, RunsTasksOnSeveralWorkersAndBlockingCallsBesideThem) {
  AsyncRuntime runtime(2, 1);
  // The lambda runs on the blocking executor, and its result comes back to the awaiting task.
  int value = run_on(runtime, run_blocking(runtime.blocking_executor(), [] { return 41 + 1; }));
  EXPECT_EQ(value, 42);
  EXPECT_GE(default_worker_count(), 2u);
}

TEST(TaskHandle, ReportsAnEndedTaskAndWakesItsWaiter) {
  AsyncRuntime runtime(2, 1);
  TaskHandle task = spawn_task(runtime.executor(), sleep_for(50ms));
  EXPECT_FALSE(task.finished());
  // wait_for yields true once the task has ended within the bound.
  EXPECT_TRUE(run_on(runtime, task.wait_for(10s)));
  EXPECT_TRUE(task.finished());
  // Waiting for an ended task completes at once.
  EXPECT_TRUE(run_on(runtime, task.wait_for(0ms)));
  // A default-constructed handle has no task and reports finished.
  EXPECT_TRUE(TaskHandle().finished());
}

TEST(TaskHandle, ABoundedWaitGivesUpThenAnAbortEndsTheTask) {
  AsyncRuntime runtime(2, 1);
  TaskHandle task = spawn_task(runtime.executor(), sleep_for(1h));
  auto started = std::chrono::steady_clock::now();
  // False means the bound ran out while the hour-long sleep was still pending.
  EXPECT_FALSE(run_on(runtime, task.wait_for(30ms)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
  EXPECT_FALSE(task.finished());
  task.abort();
  // An unbounded wait returns once the abort has ended the task.
  run_on(runtime, [](TaskHandle t) -> asio::awaitable<bool> {
    co_await t.wait();
    co_return true;
  }(task));
  EXPECT_TRUE(task.finished());
}

// Counts its waits. The abort interrupts the first sleep and the exception is swallowed. The
// second sleep then fails immediately, so the third increment is never reached and the count stops
// at 2.
asio::awaitable<void> catch_once_then_wait(std::atomic<int>& waits) {
  ++waits;
  try {
    co_await sleep_for(1h);
  } catch (const std::exception&) {
  }
  ++waits;
  co_await sleep_for(1h);  // fails at once: the task was aborted
  ++waits;
}

TEST(TaskHandle, AfterAnAbortEveryLaterWaitOfTheTaskFailsAtOnce) {
  AsyncRuntime runtime(2, 1);
  std::atomic<int> waits{0};
  // The loop below spins until the task is inside its first sleep, so the abort lands there.
  TaskHandle task = spawn_task(runtime.executor(), catch_once_then_wait(waits));
  while (waits == 0) std::this_thread::sleep_for(1ms);
  task.abort();
  EXPECT_TRUE(task.wait_blocking(10s));
  EXPECT_EQ(waits.load(), 2);
}

TEST(TaskHandle, AThrowingTaskEndsAloneAndSeveralWaitersAreWoken) {
  AsyncRuntime runtime(2, 1);
  TaskHandle task = spawn_task(runtime.executor(), []() -> asio::awaitable<void> {
    co_await sleep_for(30ms);
    // The exception ends only this task.
    throw std::runtime_error("task failed");
  }());
  TaskHandle first = spawn_task(runtime.executor(), [](TaskHandle t) -> asio::awaitable<void> {
    co_await t.wait_for(10s);
  }(task));
  TaskHandle second = spawn_task(runtime.executor(), [](TaskHandle t) -> asio::awaitable<void> {
    co_await t.wait();
  }(task));
  EXPECT_TRUE(task.wait_blocking(10s));
  EXPECT_TRUE(first.wait_blocking(10s));
  EXPECT_TRUE(second.wait_blocking(10s));
  // The runtime goes on running tasks.
  EXPECT_EQ(run_on(runtime, run_blocking(runtime.blocking_executor(), [] { return 7; })), 7);
}

// A waiter on an io_context of its own that goes while it waits: the task's
// later end, and the handle's last copy, must not touch what it owned.
TEST(TaskHandle, AWaiterWhoseIoContextWentFirstLeavesTheTaskSafe) {
  AsyncRuntime runtime(2, 1);
  for (bool abort : {false, true}) {
    TaskHandle task = spawn_task(runtime.executor(), sleep_for(abort ? 1h : 50ms));
    {
      auto io = std::make_unique<asio::io_context>();
      asio::co_spawn(asio::make_strand(*io), [](TaskHandle t) -> asio::awaitable<void> {
        // The waiter runs on a strand of a context that is destroyed after 20 ms, while the waiter
        // is still suspended.
        auto waiting = t.wait_for(1h);
        co_await std::move(waiting);
      }(task), asio::detached);
      io->run_for(20ms);  // the waiter is registered and suspended
    }
    // Each round ends the task a different way: on its own after 50 ms, or by abort.
    if (abort) task.abort();
    EXPECT_TRUE(task.wait_blocking(10s));
  }
}

// The same with the task ending while the waiter's io_context is being torn down.
TEST(TaskHandle, ATaskEndingDuringAWaitersTeardownIsSafe) {
  AsyncRuntime runtime(2, 1);
  for (int round = 0; round < 100; ++round) {
    TaskHandle task = spawn_task(runtime.executor(), sleep_for(1h));
    auto io = std::make_unique<asio::io_context>();
    asio::co_spawn(*io, [](TaskHandle t) -> asio::awaitable<void> {
      co_await t.wait();
    }(task), asio::detached);
    // poll runs the waiter until it suspends, and the abort then races the context's destruction
    // over 100 rounds.
    io->poll();
    task.abort();
    io.reset();
    EXPECT_TRUE(task.wait_blocking(10s));
  }
}

}  // namespace
}  // namespace tessil
