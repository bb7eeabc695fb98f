#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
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

}  // namespace tessil::test
