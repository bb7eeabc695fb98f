/*
 * Supplies the production Clock: the steady and system clocks for time, random version-4 UUIDs for
 * identifiers, and an asio steady_timer on the calling coroutine's executor for sleeps.
 */
#include "runtime/clock.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessil {

namespace {

class SystemClock final : public Clock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() override { return std::chrono::system_clock::now(); }
  Uuid new_uuid() override { return Uuid::new_v4(); }

  boost::asio::awaitable<void> sleep_until(Instant deadline) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    boost::system::error_code ec;
    // Redirecting the error into ec means a cancelled or failed wait returns normally instead of
    // throwing.
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
};

}  // namespace

std::shared_ptr<Clock> make_system_clock() { return std::make_shared<SystemClock>(); }

}  // namespace tessil
