#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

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

}  // namespace tessil::test
