#include "diagnostics/one_shot.h"

#include "support/await_result.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tessil {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using TextSender = ReplySender<std::string>;
using TextReceiver = ReplyReceiver<std::string>;

// Runs `work` on a thread of its own and joins it.
void on_other_thread(const std::function<void()>& work) { std::thread(work).join(); }

TEST(DiagnosticsReply, TheAskerGetsTheAnswerOrLearnsThatNoneCame) {
  struct Case {
    const char* name;
    std::function<void(TextSender&)> before_wait;
    std::optional<std::string> received;
  };
  const Case cases[] = {
      {"answered before the wait", [](TextSender& s) { s.send("answer"); }, "answer"},
      {"dropped unanswered before the wait", [](TextSender& s) { TextSender gone = std::move(s); }, std::nullopt},
      {"replaced by another reply, which closes this one",
       [](TextSender& s) {
         auto [other, unused] = make_reply<std::string>(asio::any_io_executor{});
         s = std::move(other);
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [sender, receiver] = make_reply<std::string>(io.get_executor());
    c.before_wait(sender);
    EXPECT_EQ(test::await_result(io, receiver.receive(), 2s), c.received);
  }
}

// The answer comes from another thread while the asker waits on a strand of a
// runtime with several threads, as the delivery and close tasks do.
TEST(DiagnosticsReply, AnAnswerFromAnotherThreadWakesAWaitingAsker) {
  asio::thread_pool runtime(3);
  for (int round = 0; round < 50; ++round) {
    auto [sender, receiver] = make_reply<std::string>(runtime.get_executor());
    std::promise<std::optional<std::string>> got;
    auto ask = [](TextReceiver r) -> asio::awaitable<std::optional<std::string>> {
      auto waiting = r.receive();
      co_return co_await std::move(waiting);
    };
    asio::co_spawn(asio::make_strand(runtime), ask(std::move(receiver)),
                   [&got](std::exception_ptr, std::optional<std::string> v) { got.set_value(std::move(v)); });
    on_other_thread([&s = sender] { s.send("round"); });
    auto future = got.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), "round");
  }
}

TEST(DiagnosticsReply, TheTimeLimitEndsTheWaitAndALateAnswerIsHarmless) {
  asio::io_context io;
  auto [sender, receiver] = make_reply<std::string>(io.get_executor());
  const auto began = std::chrono::steady_clock::now();
  auto outcome = test::await_result(io, receiver.receive_within(50ms), 1min);
  EXPECT_TRUE(outcome.timed_out);
  EXPECT_FALSE(outcome.answer);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);  // the limit, not the answer that never comes
  on_other_thread([&s = sender] { s.send("late"); });
  io.restart();
  EXPECT_EQ(io.poll(), 0u) << "nothing is left behind for the asker's executor to run";
}

TEST(DiagnosticsReply, AnAnswerWithinTheLimitIsNotATimeOut) {
  asio::io_context io;
  auto [sender, receiver] = make_reply<std::string>(io.get_executor());
  std::thread answering([&s = sender] {
    std::this_thread::sleep_for(20ms);  // the asker is waiting by then, or finds the answer at once
    s.send("in time");
  });
  auto outcome = test::await_result(io, receiver.receive_within(5s), 10s);
  answering.join();
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.answer, "in time");
}

TEST(DiagnosticsReply, AnAbandonedWaitEndsAtOnce) {
  asio::io_context io;
  auto [sender, receiver] = make_reply<std::string>(io.get_executor());
  auto took = test::await_result(io, test::time_to_abandon(receiver.receive(), 20ms), 1min);
  ASSERT_TRUE(took);
  EXPECT_LT(*took, 30s);  // the abandon, not the answer that never comes
}

// The fault this guards against: an answer still queued in the disk thread
// outlives its asker, whose io_context goes first; answering it, or letting it
// go unanswered, must not touch what that io_context owned.
TEST(DiagnosticsReply, AnAskerWhoseIoContextWentFirstLeavesTheSenderSafe) {
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer ? "answered afterwards" : "dropped afterwards");
    std::optional<TextSender> late;
    {
      auto io = std::make_unique<asio::io_context>();
      auto strand = asio::make_strand(*io);
      auto [sender, receiver] = make_reply<std::string>(strand);
      late.emplace(std::move(sender));
      auto ask = [](TextReceiver r) -> asio::awaitable<void> {
        auto waiting = r.receive_within(1h);
        co_await std::move(waiting);
      };
      asio::co_spawn(strand, ask(std::move(receiver)), asio::detached);
      io->run_for(20ms);  // the asker is now suspended in its wait
      ASSERT_FALSE(io->stopped());
    }
    on_other_thread([&] {
      if (answer) late->send("too late");
      late.reset();
    });
  }
}

// The same, with the answer racing the io_context's destruction.
TEST(DiagnosticsReply, AnAnswerRacingTheAskersTeardownIsSafe) {
  for (int round = 0; round < 200; ++round) {
    auto io = std::make_unique<asio::io_context>();
    auto [sender, receiver] = make_reply<std::string>(io->get_executor());
    auto ask = [](TextReceiver r) -> asio::awaitable<void> {
      auto waiting = r.receive();
      co_await std::move(waiting);
    };
    asio::co_spawn(*io, ask(std::move(receiver)), asio::detached);
    io->poll();
    std::atomic<bool> go{false};
    std::thread answering([&go, s = std::move(sender), answer = round % 2 == 0]() mutable {
      while (!go) std::this_thread::yield();
      if (answer) s.send("racing");
      TextSender gone = std::move(s);
    });
    go = true;
    io.reset();
    answering.join();
  }
}

}  // namespace
}  // namespace tessil
