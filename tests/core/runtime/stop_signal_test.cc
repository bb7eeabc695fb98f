#include "runtime/stop_signal.h"

#include "support/await_result.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace tessil {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Whether `changed()` completes before a short real-time timer: false means it is still waiting.
asio::awaitable<bool> changes_within(StopReceiver& receiver, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto raced = co_await (receiver.changed() || timer.async_wait(asio::use_awaitable));
  co_return raced.index() == 0;
}

TEST(StopSignal, ChangeSentBeforeTheWaitIsSeenOnce) {
  asio::io_context io;
  auto [sender, receiver] = make_stop_signal();
  EXPECT_FALSE(receiver.value());
  EXPECT_FALSE(test::await_result(io, changes_within(receiver, 20ms)));
  sender.send(true);
  EXPECT_TRUE(receiver.value());
  EXPECT_TRUE(test::await_result(io, changes_within(receiver, 1min)));
  EXPECT_FALSE(test::await_result(io, changes_within(receiver, 20ms)));
  // Sending the same value again still counts as a change.
  sender.send(true);
  EXPECT_TRUE(test::await_result(io, changes_within(receiver, 1min)));
}

TEST(StopSignal, AbandonedWaitLeavesTheSignalUsable) {
  asio::io_context io;
  auto [sender, receiver] = make_stop_signal();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(test::await_result(io, changes_within(receiver, 5ms)));
  sender.send(false);
  EXPECT_TRUE(test::await_result(io, changes_within(receiver, 1min)));
}

TEST(StopSignal, DroppedSenderWakesTheWaiterForGood) {
  asio::io_context io;
  auto signal = make_stop_signal();
  StopReceiver receiver = std::move(signal.second);
  std::thread dropper([sender = std::move(signal.first)]() mutable {
    std::this_thread::sleep_for(10ms);
    StopSender gone = std::move(sender);
  });
  EXPECT_TRUE(test::await_result(io, changes_within(receiver, 1min)));
  dropper.join();
  EXPECT_TRUE(receiver.closed());
  EXPECT_FALSE(receiver.value());
  EXPECT_TRUE(test::await_result(io, changes_within(receiver, 1min)));
}

// The runtime waits on a pool of threads while the controller sets the signal
// from its own: no change may be lost between checking and waiting.
TEST(StopSignal, NoChangeIsLostAcrossThreads) {
  constexpr int kRounds = 300;
  asio::io_context io;
  // References, not a structured binding: clang 14 cannot capture a binding in the lambdas below.
  auto signal = make_stop_signal();
  auto& sender = signal.first;
  auto& receiver = signal.second;
  std::atomic<int> seen{0};
  std::promise<void> done;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        do {
          co_await receiver.changed();
          ++seen;
        } while (!receiver.value());
      },
      [&](std::exception_ptr) { done.set_value(); });
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });
  for (int i = 0; i < kRounds; ++i) sender.send(false);
  sender.send(true);
  const bool ended = done.get_future().wait_for(5s) == std::future_status::ready;
  io.stop();
  for (auto& t : pool) t.join();
  EXPECT_TRUE(ended) << "the waiter missed the final change";
  EXPECT_GE(seen, 1);
}

// An abandoned wait leaves Asio's channel (in Boost 1.81) refusing the next
// message until another wait begins, so a change sent just as the next wait
// begins, after its look at the value and before it listens, must not rely on
// that channel.
TEST(StopSignal, ChangeSentAsAWaitBeginsAfterAnAbandonedOneIsSeen) {
  constexpr int kRounds = 2000;
  asio::io_context io;
  auto signal = make_stop_signal();
  auto& sender = signal.first;
  auto& receiver = signal.second;
  std::atomic<int> released{0};
  std::atomic<bool> quit{false};
  std::thread sending([&] {
    for (int round = 1; round <= kRounds; ++round) {
      while (released.load() < round) {
        if (quit) return;
        std::this_thread::yield();
      }
      sender.send(false);
    }
  });
  auto rounds = [&]() -> asio::awaitable<int> {
    for (int round = 1; round <= kRounds; ++round) {
      // Nothing is sent while this wait lasts: it is abandoned.
      co_await changes_within(receiver, 0ms);
      released.store(round);
      if (!co_await changes_within(receiver, 10s)) co_return round;
    }
    co_return 0;
  };
  const int lost = test::await_result(io, rounds(), 5min);
  quit = true;
  sending.join();
  EXPECT_EQ(lost, 0) << "the change of round " << lost << " never woke the wait";
}

}  // namespace
}  // namespace tessil
