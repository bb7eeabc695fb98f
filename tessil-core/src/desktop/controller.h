#pragma once

// The controller: everything the desktop program knows at run time, in one
// record behind one mutex, and the operations that read and change it.
//
// Locking rules:
// - Take the lock with `controller.lock()` (or `lock_state`) for one short
//   synchronous section. Never hold it across a co_await, a wait for a task or a
//   timer, a network exchange or a call to the desktop keyring (another process,
//   with a time limit of seconds). Settings and token file access is allowed.
// - The commands that change the configuration or the run (start, save a
//   connection, stop, finish timing) first take their turn
//   (`co_await controller.command_turn()`), one command at a time. Waiting for
//   the turn suspends the command's task and holds no thread. A start or a save
//   asks the keyring during its turn on the pool for blocking calls with the
//   lock released, then takes the lock again and checks once more what a close
//   or an installation may have changed meanwhile (neither takes a turn: the
//   window's close must never wait on the keyring). The turn is never taken
//   while holding the lock.
// - Operations documented as "called with the lock held" take a
//   `ControllerState&` obtained from a live `StateLock`.
// - A holder that leaves its section by an exception marks the lock broken. The
//   next taker writes "Tessil controller state" to stderr and ends the process
//   with exit code 101 (`controller_state_broken`): the state may be half
//   changed, every later holder (the page's one-second poll included) would
//   stop the same way, and ending at once loses nothing the outbox's disk
//   thread has not already been given. This is the same on the main thread and
//   in tasks.

#include "desktop/async_runtime.h"
#include "desktop/desktop_state.h"
#include "desktop/settings.h"
#include "diagnostics/outbox.h"
#include "service/model/lease.h"
#include "runtime/stop_signal.h"
#include "base/version.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessil {

// The controller action in progress.
enum class CurrentAction : std::uint8_t { None, Stop, Install };

// The most activity lines kept; the oldest goes first.
inline constexpr std::size_t kActivityLimit = 50;

// Poison text of the controller lock.
inline constexpr std::string_view kControllerStateBroken = "Tessil controller state";

// The collection run: the sender of its stop signal and its task.
//
// Stopping a run (see the stop path): take `run_task` out of the state under
// the lock, release the lock, `stop.send(true)`, then
// `co_await task.wait_for(15s)`; when that gives false, `task.abort()` and
// `co_await task.wait()`. `task.finished()` tells a live run from one that has
// ended by itself; a finished run may stay recorded until the next start or stop
// replaces it.
struct RunTask {
  StopSender stop;
  TaskHandle task;
};

// All run-time state of the desktop program. Initial values are those of
// `new_controller`.
struct ControllerState {
  DiagnosticsHandle outbox;
  std::string version{program_version()};
  std::deque<Diagnostic> activity;  // oldest first, at most kActivityLimit
  std::optional<Connection> connection;
  std::optional<TessilConnectionLease> connection_lease;
  std::optional<TimingTarget> target;
  std::optional<std::string> last_read;
  std::optional<std::string> last_upload;
  std::optional<std::string> settings_error;
  std::optional<std::string> close_error;
  Update update;
  std::optional<std::string> last_good_version;
  bool maintenance = false;  // mirror of the saved flag
  bool recovery_ready = false;
  bool event_protected = true;
  bool collection_requested = false;  // mirror of the saved flag
  CollectorState collector = CollectorState::Stopped;
  ConnectionStatus orbits = ConnectionStatus::Idle;
  ConnectionStatus quenda = ConnectionStatus::Idle;
  Settings settings;  // the source of every save; may run ahead of the file
  std::optional<RunTask> run_task;
  std::optional<TaskHandle> delivery_task;
  bool closing = false;
  CurrentAction action = CurrentAction::None;

  // A run task is recorded and has not finished.
  bool run_task_alive() const { return run_task && !run_task->task.finished(); }
};

// The refusal of whatever needs a saved connection (a start, an update request) before there is one.
inline constexpr std::string_view kSaveConnectionFirst = "Save a connection first.";

namespace controller_detail {
// What every clone of a controller shares.
// The command turn, waited for without holding a thread (see controller.cc).
class TurnQueue;
struct TurnQueueDelete {
  void operator()(TurnQueue* queue) const;
};

struct Shared {
  Shared(ControllerState initial, const boost::asio::any_io_executor& executor);
  std::unique_ptr<TurnQueue, TurnQueueDelete> turn;  // ordered before `mutex`
  std::mutex mutex;
  std::atomic<bool> broken{false};
  ControllerState state;
  // The page's last status answer, kept beside the state it was written from.
  DesktopStateAnswer state_answer;
};

// Marks the lock broken when destroyed during stack unwinding that began after
// it was built (the section it guards failed).
class BreakOnUnwind {
 public:
  explicit BreakOnUnwind(Shared& shared) : shared_(&shared), exceptions_(std::uncaught_exceptions()) {}
  BreakOnUnwind(BreakOnUnwind&& other) noexcept
      : shared_(std::exchange(other.shared_, nullptr)), exceptions_(other.exceptions_) {}
  BreakOnUnwind& operator=(BreakOnUnwind&&) = delete;
  ~BreakOnUnwind() {
    if (shared_ && std::uncaught_exceptions() > exceptions_) shared_->broken = true;
  }

 private:
  Shared* shared_;
  int exceptions_;
};
}  // namespace controller_detail

// Writes "Tessil controller state" to stderr and ends the process with code 101.
[[noreturn]] void controller_state_broken();

// The controller state, locked for as long as this lives.
class StateLock {
 public:
  StateLock(StateLock&&) noexcept = default;
  StateLock& operator=(StateLock&&) = delete;

  ControllerState& operator*() const { return shared_->state; }
  ControllerState* operator->() const { return &shared_->state; }

 private:
  friend class Controller;
  explicit StateLock(controller_detail::Shared& shared);

  controller_detail::Shared* shared_;
  std::unique_lock<std::mutex> lock_;
  controller_detail::BreakOnUnwind break_on_unwind_;  // destroyed before the unlock
};

// One command's turn, given back when this is destroyed (on any thread).
class CommandTurn {
 public:
  CommandTurn(CommandTurn&& other) noexcept : shared_(std::move(other.shared_)) {}
  CommandTurn& operator=(CommandTurn&&) = delete;
  ~CommandTurn();

 private:
  friend class Controller;
  explicit CommandTurn(std::shared_ptr<controller_detail::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<controller_detail::Shared> shared_;
};

// The handle every holder clones; clones share the data directory, the state
// and the executors of the program's asynchronous runtime.
class Controller {
 public:
  // Without `blocking`, blocking calls run on `executor` (only tests do that).
  Controller(std::filesystem::path data_dir, ControllerState initial, boost::asio::any_io_executor executor,
             boost::asio::any_io_executor blocking = {});

  const std::filesystem::path& data_dir() const { return *data_dir_; }
  // Where the controller's tasks (run, delivery, commands) are spawned.
  const boost::asio::any_io_executor& executor() const { return executor_; }
  // The runtime's pool for blocking calls (opening a saved token), where one
  // call that hangs does not hold up the next.
  const boost::asio::any_io_executor& blocking_executor() const { return blocking_ ? blocking_ : executor_; }

  // Takes the lock; stops the program when it is broken.
  StateLock lock() const { return StateLock(*shared_); }

  // Waits for the command in progress (see the locking rules) without holding
  // a thread, and gives this command the turn. Never call it with the lock held.
  boost::asio::awaitable<CommandTurn> command_turn() const;

  // The turn when no command holds it, else none; never waits. For the
  // start-up, which runs before any command can come.
  std::optional<CommandTurn> try_command_turn() const;

  // For the runtime's event sink, which locks the mutex itself.
  controller_detail::Shared& shared() const { return *shared_; }

 private:
  std::shared_ptr<const std::filesystem::path> data_dir_;
  std::shared_ptr<controller_detail::Shared> shared_;
  boost::asio::any_io_executor executor_;
  boost::asio::any_io_executor blocking_;
};

inline StateLock lock_state(const Controller& controller) { return controller.lock(); }

// Starts the outbox in `data_dir`/"diagnostics", loads the settings (on failure:
// the defaults, with the error text in `settings_error`) and builds the state.
// Never fails.
Controller new_controller(std::filesystem::path data_dir, bool updates_enabled,
                          boost::asio::any_io_executor executor, boost::asio::any_io_executor blocking = {});

// The shared preconditions of state-changing operations, in order: "The Tessil
// is closing.", "Wait for the current Tessil action to finish.", "Stop the
// Tessil first.". Called with the lock held.
TextStatus check_idle(const ControllerState& state);

// True exactly when `check_idle` would refuse.
bool configuration_locked(const ControllerState& state);

// Holds the stop or install action; releasing it (explicitly or by destruction)
// clears `action` only when it still holds this guard's action. Takes the lock:
// never release or destroy a guard while holding the lock.
class ActionGuard {
 public:
  ActionGuard(Controller controller, CurrentAction action)
      : controller_(std::move(controller)), action_(action) {}
  ActionGuard(ActionGuard&& other) noexcept
      : controller_(other.controller_), action_(std::exchange(other.action_, CurrentAction::None)) {}
  ActionGuard& operator=(ActionGuard&&) = delete;
  ActionGuard(const ActionGuard&) = delete;
  ~ActionGuard();

  CurrentAction action() const { return action_; }

 private:
  friend void release_action_guard(ActionGuard guard);
  Controller controller_;
  CurrentAction action_;  // None once released or moved from
};

// Sets `action` and returns its guard. Called with the lock held, after the
// caller's own checks (the action must be none).
ActionGuard begin_action(const Controller& controller, ControllerState& state, CurrentAction action);

// Releases the guard now (takes the lock).
void release_action_guard(ActionGuard guard);

// Appends one activity line stamped with the local time, unless it repeats the
// newest line byte for byte; keeps at most kActivityLimit lines. Lock held.
void push_activity(ControllerState& state, std::string_view message);

// Records a diagnostic entry at `level` ("info" or "error") when a pairing is
// saved, then adds the activity line in every case. Lock held.
void log_at(ControllerState& state, std::string_view level, std::string_view message);
inline void log_info(ControllerState& state, std::string_view message) { log_at(state, "info", message); }
inline void log_error(ControllerState& state, std::string_view message) { log_at(state, "error", message); }

// Writes `next` to "settings.json"; only on success `settings` becomes `next`
// and both mirrors (`maintenance`, `collection_requested`) take its values, so
// the page always shows what the file holds. Lock held.
TextStatus write_settings(const std::filesystem::path& data_dir, ControllerState& state, Settings next);

// Sets `collection_requested` inside `settings` (kept even when the write fails:
// the in-memory settings may run ahead of the file) and writes the settings;
// the mirrors follow only a successful write. Lock held.
TextStatus save_collection_requested(const std::filesystem::path& data_dir, ControllerState& state,
                                     bool requested);

// Drops the other collector's lease and resets a waiting Quenda status to idle.
// Lock held.
void clear_lease_wait(ControllerState& state);

// Saves a validated connection (refused while busy) and resets the link state.
// Seals or opens the token on the pool for blocking calls; the request's token
// copy is wiped there.
boost::asio::awaitable<TextStatus> save_connection(Controller controller, SaveConnection request);

// Saves the maintenance flag. Lock held.
TextStatus set_maintenance(const std::filesystem::path& data_dir, ControllerState& state, bool value);

// Declares timing finished for the day (maintenance on).
boost::asio::awaitable<TextStatus> finish_timing(Controller controller);

}  // namespace tessil
