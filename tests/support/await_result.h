#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

namespace tessil::test {

// Runs `task` on `io` from the test's thread until it completes, for at most
// `limit`, and returns its value. A task still running at the limit fails the test.
template <class T>
T await_result(boost::asio::io_context& io, boost::asio::awaitable<T> task,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::optional<T> value;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T result) {
    if (e) failure = e;
    else value.emplace(std::move(result));
    io.stop();  // work left behind (a late resolver answer) is not waited for
  });
  io.restart();
  io.run_for(limit);
  if (failure) std::rethrow_exception(failure);
  if (!value) throw std::runtime_error("task did not finish in time");
  return std::move(*value);
}

// Races `task` against a timer of `after`. When the timer wins, the task is
// abandoned (cancelled) and the result is how long the task took to end from
// that moment; when the task ends first, the result is empty.
template <class T>
boost::asio::awaitable<std::optional<std::chrono::steady_clock::duration>> time_to_abandon(
    boost::asio::awaitable<T> task, std::chrono::milliseconds after) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  auto fired = std::make_shared<Clock::time_point>();
  auto alarm = [](std::chrono::milliseconds after, std::shared_ptr<Clock::time_point> fired) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, after);
    co_await timer.async_wait(boost::asio::use_awaitable);
    *fired = Clock::now();
  };
  auto outcome = co_await (std::move(task) || alarm(after, fired));
  if (outcome.index() == 0) co_return std::nullopt;
  co_return Clock::now() - *fired;
}

// Runs `task` on `io` on a thread of its own and waits on the test's thread for
// `ready()`, which blocks until the moment the test wants (a peer saw a request,
// a lookup began). Then cancels the task and returns how long it took to end from
// that moment; empty when `ready()` said false or the task had already ended.
// A task that does not end within `limit` of the cancel fails the test.
template <class T>
std::optional<std::chrono::steady_clock::duration> time_to_abandon_when(
    boost::asio::io_context& io, boost::asio::awaitable<T> task, const std::function<bool()>& ready,
    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  using Clock = std::chrono::steady_clock;
  boost::asio::cancellation_signal cancel;
  std::promise<Clock::time_point> ended;
  auto ended_at = ended.get_future();
  // Its value is not needed, and need not be default-constructible.
  auto run = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<void> { co_await std::move(t); };
  boost::asio::co_spawn(io, run(std::move(task)),
                        boost::asio::bind_cancellation_slot(
                            cancel.slot(), [&ended](std::exception_ptr) { ended.set_value(Clock::now()); }));
  auto work = boost::asio::make_work_guard(io);
  io.restart();
  std::thread runner([&io] { io.run(); });
  std::optional<Clock::duration> took;
  if (ready() && ended_at.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    const auto fired = Clock::now();
    boost::asio::post(io, [&cancel] { cancel.emit(boost::asio::cancellation_type::terminal); });
    if (ended_at.wait_for(limit) == std::future_status::ready) {
      took = ended_at.get() - fired;
    } else {
      ADD_FAILURE() << "the task did not end when cancelled";
    }
  }
  work.reset();
  io.stop();
  runner.join();
  return took;
}

}  // namespace tessil::test
