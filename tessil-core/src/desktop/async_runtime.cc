#include "desktop/async_runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace tessil {

namespace asio = boost::asio;

// The program's tasks spend nearly all their time waiting on the network, the
// disk and timers. Every worker beyond two only adds a thread that Asio wakes in
// turn as completions pass from one to the next: with one per processor (eight
// here) the workers woke some 180 times a second between them while collecting
// a meeting in which nothing changed.
unsigned default_worker_count() { return 2; }

AsyncRuntime::AsyncRuntime(unsigned workers, unsigned blocking_threads)
    : io_(static_cast<int>(std::max(1u, workers))),
      work_(io_.get_executor()),
      blocking_(std::max(1u, blocking_threads)) {
  workers_.reserve(std::max(1u, workers));
  for (unsigned i = 0; i < std::max(1u, workers); ++i) workers_.emplace_back([this] { io_.run(); });
}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

void AsyncRuntime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (std::thread& t : workers_) t.join();
  blocking_.stop();
  blocking_.join();
}

namespace task_detail {

using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A waiter may be on another io_context than the task, and that io_context may
// go first. The state therefore never holds a waiter's channel or executor past
// the wait: each waiter registers a hook that posts to its own executor with a
// weak reference to its channel, and takes the hook back (under the mutex the
// hooks are called under) before its wait's frame goes.
struct TaskState {
  std::mutex mutex;
  std::condition_variable ended;
  bool finished = false;
  std::uint64_t next_waiter = 0;
  std::map<std::uint64_t, std::function<void()>> waiters;
  asio::any_io_executor strand;
  asio::cancellation_signal signal;  // touched on `strand` only

  // The hooks stay registered: each waiter takes its own back, so that its
  // executor is let go on the waiter's side while the waiter is still there.
  void finish() {
    {
      std::lock_guard lock(mutex);
      if (finished) return;
      finished = true;
      for (auto& [id, wake] : waiters) wake();
    }
    ended.notify_all();
  }

  // Registers a waiter; nothing when the task has already ended.
  std::optional<std::uint64_t> add(asio::any_io_executor executor, std::weak_ptr<Wakeup> wakeup) {
    auto hook = [executor = std::move(executor), wakeup = std::move(wakeup)] {
      asio::post(executor, [wakeup] {
        if (auto channel = wakeup.lock()) channel->try_send(boost::system::error_code{});
      });
    };
    std::lock_guard lock(mutex);
    if (finished) return std::nullopt;
    const std::uint64_t id = next_waiter++;
    waiters.emplace(id, std::move(hook));
    return id;
  }

  bool is_finished() {
    std::lock_guard lock(mutex);
    return finished;
  }

  void remove(std::uint64_t id) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex);
      auto found = waiters.find(id);
      if (found == waiters.end()) return;
      hook = std::move(found->second);
      waiters.erase(found);
    }
  }
};

// Takes a waiter's hook back however its wait ends, its frame destroyed unresumed included.
struct WaiterRegistration {
  std::shared_ptr<TaskState> state;
  std::uint64_t id;
  ~WaiterRegistration() { state->remove(id); }
};

namespace {

// Marks the task ended however its frame goes away.
struct FinishOnExit {
  std::shared_ptr<TaskState> state;
  ~FinishOnExit() { state->finish(); }
};

asio::awaitable<void> run_task(std::shared_ptr<TaskState> state, asio::awaitable<void> task) {
  FinishOnExit finish{std::move(state)};
  try {
    co_await std::move(task);
  } catch (...) {
    // The task alone ends; its failure has nowhere else to go.
  }
}

}  // namespace
}  // namespace task_detail

TaskHandle spawn_task(asio::any_io_executor executor, asio::awaitable<void> task) {
  auto state = std::make_shared<task_detail::TaskState>();
  state->strand = asio::make_strand(executor);
  // The completion handler keeps the state (and with it the signal whose slot
  // it is bound to) alive until co_spawn has let go of the slot.
  asio::co_spawn(state->strand, task_detail::run_task(state, std::move(task)),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {}));
  return TaskHandle(std::move(state));
}

bool TaskHandle::finished() const { return !state_ || state_->is_finished(); }

void TaskHandle::abort() const {
  if (!state_ || finished()) return;
  asio::post(state_->strand, [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
}

namespace {

// Free coroutines holding the shared state, so that a wait never depends on the
// handle it was started from staying alive.
asio::awaitable<bool> wait_state(std::shared_ptr<task_detail::TaskState> state,
                                 std::chrono::steady_clock::duration bound) {
  if (!state) co_return true;
  auto executor = co_await asio::this_coro::executor;
  auto wakeup = std::make_shared<task_detail::Wakeup>(executor, 1);
  auto id = state->add(executor, wakeup);
  if (!id) co_return true;
  task_detail::WaiterRegistration registration{state, *id};
  // The bound arrives through the channel too, so that its handler shares
  // nothing with this frame but a weak reference to the channel.
  asio::steady_timer timer(executor, bound);
  timer.async_wait([weak = std::weak_ptr<task_detail::Wakeup>(wakeup)](boost::system::error_code ec) {
    if (ec) return;
    if (auto channel = weak.lock()) channel->try_send(asio::error::timed_out);
  });
  co_await wakeup->async_receive(asio::as_tuple(asio::use_awaitable));
  co_return state->is_finished();
}

asio::awaitable<void> wait_state_unbounded(std::shared_ptr<task_detail::TaskState> state) {
  for (;;) {
    bool ended = co_await wait_state(state, std::chrono::hours(24));
    if (ended) co_return;
  }
}

}  // namespace

asio::awaitable<void> TaskHandle::wait() const { return wait_state_unbounded(state_); }

asio::awaitable<bool> TaskHandle::wait_for(std::chrono::steady_clock::duration bound) const {
  return wait_state(state_, bound);
}

bool TaskHandle::wait_blocking(std::chrono::steady_clock::duration bound) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  return state_->ended.wait_for(lock, bound, [&] { return state_->finished; });
}

}  // namespace tessil
