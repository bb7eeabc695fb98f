/*
 * Tests a single-value channel whose two ends, a sender and a receiver, are made by make_one_shot
 * on an io_context executor. Each test waits through test::await_result with a time bound, either
 * on the receiver's receive() or on the sender's wait_receiver_gone(). The tests check what the
 * receiver gets after each thing the sender can do: send, send twice, move or be destroyed. The
 * receiver gets the value, or nullopt when the sender went away without one. The last two tests
 * drop one end on a thread_pool thread while the other end is already waiting on the io_context.
 */
#include "orbits/one_shot.h"

#include "support/await_result.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace tessil {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Sender = OneShotSender<std::string>;
using Receiver = OneShotReceiver<std::string>;

// What the sender does before the receiver waits, and what the receiver then gets.
TEST(OneShot, ReceiverSeesTheValueOrTheSendersDrop) {
  struct Case {
    const char* name;
    // Moving the sender into a local inside the lambda destroys that local when the lambda
    // returns, which is how these cases drop the sender.
    std::function<void(Sender&)> sender_does;
    // nullopt is what the receiver gets when the sender went away without sending.
    std::optional<std::string> received;
  };
  const Case cases[] = {
      {"sent, sender kept", [](Sender& s) { EXPECT_TRUE(s.send("reply")); }, "reply"},
      {"sent, then sender dropped", [](Sender& s) { EXPECT_TRUE(s.send("reply")); Sender gone = std::move(s); },
       "reply"},
      {"dropped without a value", [](Sender& s) { Sender gone = std::move(s); }, std::nullopt},
      {"second send refused, first kept",
       [](Sender& s) {
         EXPECT_TRUE(s.send("first"));
         // Only one value is accepted, so the second send returns false and the receiver still
         // gets "first".
         EXPECT_FALSE(s.send("second"));
       },
       "first"},
      {"moved into another sender that sends",
       [](Sender& s) {
         Sender other;
         // Move-assignment has to carry the channel end into other, so the send from other reaches
         // this receiver.
         other = std::move(s);
         EXPECT_TRUE(other.send("moved"));
       },
       "moved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own io_context and channel, so nothing carries over between cases.
    asio::io_context io;
    auto [sender, receiver] = make_one_shot<std::string>(io.get_executor());
    c.sender_does(sender);
    // The receiver waits only after sender_does has run, so these cases cover a value or drop that
    // happened first. The 2s bound turns a lost completion into a failure instead of a hang.
    EXPECT_EQ(test::await_result(io, receiver.receive(), 2s), c.received);
  }
}

TEST(OneShot, DroppedReceiverIsNoticedAndTheValueDiscarded) {
  asio::io_context io;
  auto [sender, receiver] = make_one_shot<std::string>(io.get_executor());
  EXPECT_FALSE(sender.receiver_gone());
  { Receiver gone = std::move(receiver); }
  // Destroying the receiver is visible to the sender at once, and from then on send returns false.
  EXPECT_TRUE(sender.receiver_gone());
  EXPECT_FALSE(sender.send("nobody listens"));
  // Already gone: the wait completes at once.
  test::await_result(io, [](Sender& s) -> asio::awaitable<bool> {
    // The receiver is already gone, so this wait must complete without blocking until the 2s
    // bound.
    co_await s.wait_receiver_gone();
    co_return true;
  }(sender), 2s);
}

TEST(OneShot, ReceiverDroppedOnAnotherThreadWakesTheWaitingSender) {
  asio::io_context io;
  auto [sender, receiver] = make_one_shot<std::string>(io.get_executor());
  asio::thread_pool other(1);
  // The sender waits first; the receiver is dropped from another thread a little later.
  asio::post(other, [r = std::move(receiver)]() mutable {
    // The pause lets the sender start waiting on the io_context first, so the wake-up has to come
    // from the other thread.
    std::this_thread::sleep_for(20ms);
    Receiver gone = std::move(r);
  });
  auto waited = [](Sender& s) -> asio::awaitable<bool> {
    co_await s.wait_receiver_gone();
    // Returning receiver_gone checks that the wait ended because of the drop.
    co_return s.receiver_gone();
  };
  EXPECT_TRUE(test::await_result(io, waited(sender), 5s));
  other.join();
}

TEST(OneShot, ValueOrDropCrossesThreadsToAWaitingReceiver) {
  // Runs both outcomes: a value sent before the drop, and a drop with no value.
  for (const bool sends : {true, false}) {
    SCOPED_TRACE(sends ? "sends" : "drops");
    asio::io_context io;
    auto [sender, receiver] = make_one_shot<std::string>(io.get_executor());
    asio::thread_pool other(1);
    // The short pause lets the receiver be waiting already; either order must give the same answer.
    asio::post(other, [s = std::move(sender), sends]() mutable {
      std::this_thread::sleep_for(20ms);
      if (sends) {
        EXPECT_TRUE(s.send("from afar"));
      }
      // Dropping the sender after a successful send must not turn the delivered value into
      // nullopt.
      Sender gone = std::move(s);
    });
    const auto received = test::await_result(io, receiver.receive(), 5s);
    EXPECT_EQ(received, sends ? std::optional<std::string>("from afar") : std::nullopt);
    other.join();
  }
}

}  // namespace
}  // namespace tessil
