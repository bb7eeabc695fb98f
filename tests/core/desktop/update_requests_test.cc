/*
 * Tests `UpdateRequestQueue`, a queue of bool requests that holds at most four and hands its
 * single receiver out once. A send completes with `true` once its flag is queued. It waits while
 * four are already waiting, and it completes with `false` once the receiver is gone or the queue
 * is closed. Copies of the queue share one state, so closing through any copy wakes a waiting
 * `receive` with `nullopt`. Each test drives the coroutines with bounded `run_for` calls, so a
 * send that must wait cannot hang the test.
 */
#include "desktop/update_requests.h"

#include "support/await_result.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace tessil {
namespace {

using boost::asio::awaitable;

// Starts a send and reports, once it completes, whether it queued.
void start_send(boost::asio::io_context& io, UpdateRequestQueue queue, bool flag, std::optional<bool>& outcome) {
  // The coroutine takes the queue and flag by value so they outlive this function's frame;
  // `outcome` must outlive the io_context's run, and the handler ignores the exception pointer.
  boost::asio::co_spawn(io, [](UpdateRequestQueue q, bool f) -> awaitable<bool> { co_return co_await q.send(f); }(queue, flag),
                        [&outcome](std::exception_ptr, bool queued) { outcome = queued; });
}

TEST(UpdateRequests, FifthSendWaitsUntilTheControlTaskTakesOne) {
  boost::asio::io_context io;
  UpdateRequestQueue queue(io.get_executor());
  auto receiver = queue.take_receiver();
  ASSERT_TRUE(receiver);

  std::vector<std::optional<bool>> outcomes(5);
  const bool flags[] = {false, true, true, false, true};
  // Five sends against a capacity of four: the first four complete at once, the fifth stays
  // pending.
  for (int i = 0; i < 5; ++i) start_send(io, queue, flags[i], outcomes[i]);
  // A bounded run, since the pending fifth send would otherwise keep `run` from returning.
  io.run_for(std::chrono::milliseconds(50));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(outcomes[i], std::optional<bool>(true)) << i;
  EXPECT_FALSE(outcomes[4]) << "the fifth request must wait while four are queued";

  // Taking one makes room: the fifth completes, and the order is kept.
  io.restart();
  // `run_for` left the context stopped, hence the restart; the first receive yields the first flag
  // sent, `false`.
  EXPECT_EQ(test::await_result(io, receiver->receive()), std::optional<bool>(false));
  io.restart();
  // Freeing one slot lets the pending fifth send complete with `true`.
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(outcomes[4], std::optional<bool>(true));
  // The four left come out in send order, the fifth last.
  for (bool expected : {true, true, false, true}) EXPECT_EQ(receiver->try_receive(), std::optional<bool>(expected));
  // An empty queue makes `try_receive` return nothing at once instead of waiting.
  EXPECT_FALSE(receiver->try_receive());
}

TEST(UpdateRequests, ReceiverGoneFailsWaitingAndLaterSends) {
  boost::asio::io_context io;
  UpdateRequestQueue queue(io.get_executor());
  // The receiver is held in an optional so the test can destroy it while sends still wait.
  std::optional<UpdateRequestReceiver> receiver = queue.take_receiver();
  std::vector<std::optional<bool>> outcomes(5);
  for (int i = 0; i < 5; ++i) start_send(io, queue, true, outcomes[i]);
  io.run_for(std::chrono::milliseconds(50));
  // Precondition: the fifth send really is waiting before the receiver goes.
  ASSERT_FALSE(outcomes[4]);

  receiver.reset();  // the control task ended
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  // Losing the receiver wakes the waiting send with `false`.
  EXPECT_EQ(outcomes[4], std::optional<bool>(false));
  // It also closes the queue, so the send below fails at once.
  EXPECT_FALSE(queue.is_open());
  io.restart();
  EXPECT_FALSE(test::await_result(io, queue.send(false)));
}

TEST(UpdateRequests, ReceiverIsHandedOutOnceAndCloseEndsItsWait) {
  boost::asio::io_context io;
  UpdateRequestQueue queue(io.get_executor());
  auto receiver = queue.take_receiver();
  ASSERT_TRUE(receiver);
  // A second `take_receiver` yields nothing.
  EXPECT_FALSE(queue.take_receiver());

  // A copy shares the queue; closing through it wakes a waiting receive with nothing.
  UpdateRequestQueue copy = queue;
  // The close is posted so it runs on the context while `receive` is already waiting.
  boost::asio::post(io, [copy] { copy.close(); });
  // `nullopt` marks a closed queue, unlike a received `false` request.
  EXPECT_EQ(test::await_result(io, receiver->receive(), std::chrono::seconds(5)), std::nullopt);
  io.restart();
  // After the close, sends fail.
  EXPECT_FALSE(test::await_result(io, queue.send(true)));
}

// The sender runs its own io_context on another thread while the receiver runs on `io`, so the
// queue must carry requests across threads.
TEST(UpdateRequests, SendsFromAnotherThreadReachTheReceiver) {
  boost::asio::io_context io;
  UpdateRequestQueue queue(io.get_executor());
  auto receiver = queue.take_receiver();
  boost::asio::io_context other;
  std::thread sender([&] {
    // Odd indices send `true`, even ones `false`, so the receive loop can check both order and
    // value.
    for (int i = 0; i < 8; ++i) test::await_result(other, queue.send(i % 2 == 1), std::chrono::seconds(5));
  });
  for (int i = 0; i < 8; ++i) {
    io.restart();
    EXPECT_EQ(test::await_result(io, receiver->receive(), std::chrono::seconds(5)), std::optional<bool>(i % 2 == 1));
  }
  sender.join();
}

}  // namespace
}  // namespace tessil
