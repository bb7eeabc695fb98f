#pragma once

// Runs the real Orbits client on the test thread against an OrbitsServer on loopback.

#include "service/native_bounds.h"
#include "support/orbits_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <cstdlib>

namespace tessil::test_orbits {

// Bounds that keep a healthy exchange far from its limits but let a stalled one
// fail within a fraction of a second.
inline NativeBounds test_bounds(std::chrono::milliseconds io_timeout = std::chrono::milliseconds(2000),
                                std::chrono::milliseconds window = std::chrono::milliseconds(4000)) {
  NativeBounds b;
  b.io_timeout = io_timeout;
  b.window = window;
  return b;
}

class IoRunner {
 public:
  // Runs the coroutine to its end on this thread (with anything else the
  // io_context has to do meanwhile), failing the test after `limit`.
  template <class T>
    requires(!std::is_void_v<T>)
  T run(boost::asio::awaitable<T> coro, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    // Results need not be default-constructible, so the value travels in an optional.
    auto slot = std::make_shared<std::optional<T>>();
    auto future = boost::asio::co_spawn(
        io_,
        [](boost::asio::awaitable<T> c, std::shared_ptr<std::optional<T>> out) -> boost::asio::awaitable<void> {
          out->emplace(co_await std::move(c));
        }(std::move(coro), slot),
        boost::asio::use_future);
    if (!pump_until([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, limit))
      std::abort();  // a coroutine still running would outlive what it refers to
    future.get();
    return std::move(**slot);
  }

  void run(boost::asio::awaitable<void> coro, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    auto future = boost::asio::co_spawn(io_, std::move(coro), boost::asio::use_future);
    if (!pump_until([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, limit))
      std::abort();
    future.get();
  }

  // Runs handlers until `done` holds; false when `limit` passed first.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) {
        ADD_FAILURE() << "the exchange did not finish in time";
        return false;
      }
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
};

inline boost::asio::awaitable<void> pause(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace tessil::test_orbits
