#include "support/manual_clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tessil::testing {

using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One sleeping coroutine as the clock sees it. The wake-up itself lives in the
// sleeping frame, with that frame's event loop; the clock reaches it only while
// the frame is there to take it, so a frame destroyed unwoken (its event loop
// ended) leaves nothing behind that belongs to a loop that is gone.
struct ManualClock::Sleeper {
  explicit Sleeper(Instant d) : deadline(d) {}

  const Instant deadline;
  std::mutex mutex;      // taken after the clock's
  Wake* wake = nullptr;  // set while the frame waits
  bool woken = false;
  bool gone = false;     // the frame has left, woken or not

  bool pending() {
    std::lock_guard lock(mutex);
    return !woken && !gone;
  }
};

// Ties the frame's wake-up to its sleeper for as long as the frame lives.
struct ManualClock::Attach {
  Attach(std::shared_ptr<Sleeper> s, Wake& wake) : sleeper(std::move(s)) {
    std::lock_guard lock(sleeper->mutex);
    sleeper->wake = &wake;
  }
  ~Attach() {
    std::lock_guard lock(sleeper->mutex);
    sleeper->wake = nullptr;
    sleeper->gone = true;
  }
  Attach(const Attach&) = delete;
  Attach& operator=(const Attach&) = delete;

  std::shared_ptr<Sleeper> sleeper;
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
  // Buffered, so that a wake-up sent before the frame waits is not lost.
  Wake wake(co_await boost::asio::this_coro::executor, 1);
  const Attach attached(std::make_shared<Sleeper>(deadline), wake);
  {
    std::lock_guard lock(mutex_);
    if (deadline <= now_) co_return;
    forget_gone_locked();
    sleepers_.push_back(attached.sleeper);
  }
  changed_.notify_all();
  // Woken, or abandoned by whoever awaits us: either way the sleep is over.
  co_await wake.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
}

void ManualClock::forget_gone_locked() {
  sleepers_.remove_if([](const std::shared_ptr<Sleeper>& s) {
    std::lock_guard lock(s->mutex);
    return s->gone;
  });
}

void ManualClock::wake_due_locked() {
  forget_gone_locked();
  for (auto& s : sleepers_) {
    if (s->deadline > now_) continue;
    std::lock_guard lock(s->mutex);
    if (s->woken || s->gone) continue;
    s->woken = true;
    if (s->wake) s->wake->try_send(boost::system::error_code{});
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
  auto pending = [&] { return std::any_of(sleepers_.begin(), sleepers_.end(), [](auto& s) { return s->pending(); }); };
  if (!changed_.wait_for(lock, limit, pending)) return std::nullopt;
  Instant earliest = Instant::max();
  for (auto& s : sleepers_) {
    if (s->pending()) earliest = std::min(earliest, s->deadline);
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
      std::count_if(sleepers_.begin(), sleepers_.end(), [](auto& s) { return s->pending(); }));
}

}  // namespace tessil::testing
