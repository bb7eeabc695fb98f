#include "support/manual_clock.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tessil::testing {

struct ManualClock::Sleeper {
  Instant deadline;
  boost::asio::steady_timer timer;
  bool woken = false;
};

ManualClock::ManualClock()
    : now_(Instant{} + std::chrono::hours(1000)),
      wall_(std::chrono::sys_days{std::chrono::year{2026} / 6 / 1} + std::chrono::hours(12)) {}

Instant ManualClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

WallTime ManualClock::wall_now() {
  std::lock_guard lock(mutex_);
  return wall_;
}

boost::asio::awaitable<void> ManualClock::sleep_until(Instant deadline) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto sleeper = std::make_shared<Sleeper>(Sleeper{deadline, boost::asio::steady_timer(executor, Instant::max()), false});
  {
    std::lock_guard lock(mutex_);
    if (deadline <= now_) co_return;
    sleepers_.push_back(sleeper);
  }
  changed_.notify_all();
  boost::system::error_code ec;
  co_await sleeper->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  std::lock_guard lock(mutex_);
  sleepers_.remove(sleeper);
}

void ManualClock::wake_due_locked() {
  for (auto& s : sleepers_) {
    if (!s->woken && s->deadline <= now_) {
      s->woken = true;
      boost::asio::post(s->timer.get_executor(), [s] { s->timer.cancel(); });
    }
  }
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(mutex_);
  now_ += d;
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  wake_due_locked();
}

std::optional<Instant> ManualClock::wait_for_sleeper(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  auto pending = [&] {
    return std::any_of(sleepers_.begin(), sleepers_.end(), [](auto& s) { return !s->woken; });
  };
  if (!changed_.wait_for(lock, limit, pending)) return std::nullopt;
  Instant earliest = Instant::max();
  for (auto& s : sleepers_) {
    if (!s->woken) earliest = std::min(earliest, s->deadline);
  }
  return earliest;
}

std::optional<Duration> ManualClock::advance_to_next_sleeper(std::chrono::milliseconds limit) {
  auto deadline = wait_for_sleeper(limit);
  if (!deadline) return std::nullopt;
  std::lock_guard lock(mutex_);
  Duration step = std::max(Duration::zero(), *deadline - now_);
  now_ += step;
  wall_ += std::chrono::duration_cast<WallTime::duration>(step);
  wake_due_locked();
  return step;
}

std::size_t ManualClock::sleepers() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(sleepers_.begin(), sleepers_.end(), [](auto& s) { return !s->woken; }));
}

}  // namespace tessil::testing
