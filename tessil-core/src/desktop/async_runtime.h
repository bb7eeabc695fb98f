#pragma once

// The desktop program's asynchronous runtime: one io_context run by a few
// worker threads, a small pool for blocking calls, and the handle of a task
// spawned on it that can be awaited with a bound and aborted.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessil {

// Two workers, so that a task that blocks briefly never stalls the rest.
unsigned default_worker_count();

// The runtime. Starts its threads when built; `shutdown` (or the destructor)
// stops the io_context, ends the blocking pool and joins every thread. Tasks
// still pending at that point never run on, and their handles never report
// them finished (the process is ending; every wait is bounded).
class AsyncRuntime {
 public:
  explicit AsyncRuntime(unsigned workers = default_worker_count(), unsigned blocking_threads = 2);
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;
  ~AsyncRuntime();

  // Where the program's tasks run.
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // Where blocking calls (token reads, name resolution) run, away from the workers.
  boost::asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }

  // Stops and joins; idempotent. Must not be called from one of its own threads.
  void shutdown();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

// Runs `call` on `pool` and resumes the awaiting coroutine with its result.
// Not a coroutine itself: g++ 12 destroyed the call, a lambda moved into a
// coroutine's frame, twice.
template <class Call>
boost::asio::awaitable<std::invoke_result_t<Call&>> run_blocking(boost::asio::any_io_executor pool, Call call) {
  using Result = std::invoke_result_t<Call&>;
  return boost::asio::co_spawn(
      std::move(pool), [call = std::move(call)]() mutable -> boost::asio::awaitable<Result> { co_return call(); },
      boost::asio::use_awaitable);
}

namespace task_detail {
struct TaskState;
}

// A task spawned with `spawn_task`: it can be asked whether it has finished,
// awaited (with or without a bound) and aborted.
//
// The task runs on a strand of its own over the given executor, so `abort`
// (which emits a terminal cancellation on that strand) never races the task's
// own steps. Abort ends the operation the task is waiting on with
// operation_aborted, and every later wait of the task fails at once, so a task
// ends unless it swallows those failures in a loop; callers therefore wait for
// an aborted task with a bound too. Whatever way the task ends (returned,
// threw or aborted), the handle sees it as finished and every waiter is woken.
//
// Copies share the task. Every member may be called from any thread.
class TaskHandle {
 public:
  TaskHandle() = default;

  // True once the task has ended (also for a default handle, which has no task).
  bool finished() const;

  // Asks the task to end; returns at once. Use `wait` to see it end.
  void abort() const;

  // Completes when the task has ended.
  boost::asio::awaitable<void> wait() const;

  // Completes when the task has ended (true) or `bound` has passed (false).
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration bound) const;

  // Blocks the calling thread (never a runtime worker) until the task ended or
  // `bound` passed; true when it ended. For the main thread and tests.
  bool wait_blocking(std::chrono::steady_clock::duration bound) const;

 private:
  friend TaskHandle spawn_task(boost::asio::any_io_executor, boost::asio::awaitable<void>);
  explicit TaskHandle(std::shared_ptr<task_detail::TaskState> state) : state_(std::move(state)) {}

  std::shared_ptr<task_detail::TaskState> state_;
};

// Starts `task` on `executor` (on a strand of its own) and returns its handle.
// An exception that leaves the task ends the task only.
TaskHandle spawn_task(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task);

}  // namespace tessil
