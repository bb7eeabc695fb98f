/*
 * Keeps the controller's shared record and runs the commands that save a connection and finish
 * timing. Every Controller clone shares one Shared block, which holds the one-slot turn channel,
 * the mutex, the broken flag and the state. A command awaits its turn first, then takes the lock
 * only for short synchronous sections. save_connection releases the lock while the keyring work
 * runs on the blocking pool, then locks again and repeats the idle check. write_settings changes
 * the in-memory settings and the mirrors only after the file write succeeds.
 */
#include "desktop/controller.h"

#include "desktop/connection_save.h"
#include "desktop/local_time.h"

#include "base/wipe.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <cstdio>

namespace tessil {

// The length is passed explicitly because a string_view need not end in a null. The flush is
// needed because _exit runs no atexit handlers and flushes no stdio buffers.
void controller_state_broken() {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(kControllerStateBroken.size()), kControllerStateBroken.data());
  std::fflush(stderr);
  ::_exit(101);
}

// lock_ is built before the flag is read, so the check sees a flag set by any earlier holder that
// unwound. break_on_unwind_ records the uncaught-exception count at this point, so only exceptions
// thrown later in the section mark the lock broken.
StateLock::StateLock(controller_detail::Shared& shared)
    : shared_(&shared), lock_(shared.mutex), break_on_unwind_(shared) {
  if (shared.broken) controller_state_broken();
}

// Members are initialized in declaration order: data_dir_, shared_, executor_, blocking_. shared_
// therefore gets its copy of `executor` before executor_ moves from it.
Controller::Controller(std::filesystem::path data_dir, ControllerState initial,
                       boost::asio::any_io_executor executor, boost::asio::any_io_executor blocking)
    : data_dir_(std::make_shared<const std::filesystem::path>(std::move(data_dir))),
      shared_(std::make_shared<controller_detail::Shared>(std::move(initial), executor)),
      executor_(std::move(executor)),
      blocking_(std::move(blocking)) {}

namespace controller_detail {

// A channel with room for one message. Taking the turn puts the message in,
// waiting (suspended, on no thread) while another command's message is there;
// giving the turn back takes the message out, which lets the longest waiter in.
class TurnQueue {
 public:
  explicit TurnQueue(const boost::asio::any_io_executor& executor) : channel(executor, 1) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

// The deleter is defined here, where TurnQueue is a complete type, so the header can hold the
// unique_ptr without the class definition.
void TurnQueueDelete::operator()(TurnQueue* queue) const { delete queue; }

Shared::Shared(ControllerState initial, const boost::asio::any_io_executor& executor)
    : turn(new TurnQueue(executor)), state(std::move(initial)) {}

}  // namespace controller_detail

// A moved-from turn has a null shared_ and gives nothing back. Otherwise the one message is taken
// out, which frees the slot for the next waiting sender. The received error code is ignored.
CommandTurn::~CommandTurn() {
  if (shared_) shared_->turn->channel.try_receive([](boost::system::error_code) {});
}

// While another command's message fills the slot, the send suspends this coroutine. The returned
// turn holds a shared_ptr to Shared, so the queue lives until the turn is given back.
boost::asio::awaitable<CommandTurn> Controller::command_turn() const {
  co_await shared_->turn->channel.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
  co_return CommandTurn(shared_);
}

// try_send fails exactly when the one slot is already full, that is, while another command holds
// the turn.
std::optional<CommandTurn> Controller::try_command_turn() const {
  if (!shared_->turn->channel.try_send(boost::system::error_code{})) return std::nullopt;
  return CommandTurn(shared_);
}

// If loading fails, settings keep their default values. The connection and both mirrors are then
// taken from those defaults, just as they are taken from loaded settings on success.
Controller new_controller(std::filesystem::path data_dir, bool updates_enabled,
                          boost::asio::any_io_executor executor, boost::asio::any_io_executor blocking) {
  ControllerState state;
  state.outbox = start_diagnostics_disk_worker(data_dir / "diagnostics");
  if (auto loaded = load_settings(data_dir)) {
    state.settings = *loaded;
  } else {
    state.settings_error = loaded.error().text;
  }
  if (state.settings.pairing) state.connection = state.settings.pairing->connection;
  state.update.status = updates_enabled ? UpdateStatus::Idle : UpdateStatus::Disabled;
  state.maintenance = state.settings.maintenance;
  state.collection_requested = state.settings.collection_requested;
  return Controller(std::move(data_dir), std::move(state), std::move(executor), std::move(blocking));
}

// The order decides which refusal is reported. For example, a close during a stop action reports
// only the closing text. An empty status means idle.
TextStatus check_idle(const ControllerState& state) {
  if (state.closing) return ErrorText{"The Tessil is closing."};
  if (state.action != CurrentAction::None) return ErrorText{"Wait for the current Tessil action to finish."};
  if (state.run_task_alive()) return ErrorText{"Stop the Tessil first."};
  return {};
}

// check_idle's status converts to false on refusal, so this is true when any of its three
// conditions holds.
bool configuration_locked(const ControllerState& state) { return !check_idle(state); }

// The action is cleared only while it is still this guard's own. If a Stop guard finds Install
// recorded, it leaves Install in place. Setting action_ to None marks the guard as released.
ActionGuard::~ActionGuard() {
  if (action_ == CurrentAction::None) return;
  StateLock state = controller_.lock();
  if (state->action != CurrentAction::None && state->action == action_) state->action = CurrentAction::None;
  action_ = CurrentAction::None;
}

// The guard gets its own copy of the controller, so it can take the lock later, after the caller's
// lock has gone.
ActionGuard begin_action(const Controller& controller, ControllerState& state, CurrentAction action) {
  state.action = action;
  return ActionGuard(controller, action);
}

// The caller's guard is moved into the parameter, which leaves the original set to None so it does
// nothing. The parameter's destructor clears the action on return.
void release_action_guard(ActionGuard guard) {
  // The guard's destructor does the work when it leaves this scope.
  (void)guard;
}

// Only the newest line is compared, so "A", "B", "A" keeps all three lines. At 50 lines, the
// oldest is dropped before the push, so the count never passes kActivityLimit.
void push_activity(ControllerState& state, std::string_view message) {
  if (!state.activity.empty() && state.activity.back().message == message) return;
  while (state.activity.size() >= kActivityLimit) state.activity.pop_front();
  state.activity.push_back(Diagnostic{local_timestamp_now(), std::string(message)});
}

// Without a saved pairing, nothing goes to the outbox, but the activity line is still added.
void log_at(ControllerState& state, std::string_view level, std::string_view message) {
  if (state.settings.pairing)
    record_diagnostic(state.outbox, *state.settings.pairing, local_timestamp_now(), level, message);
  push_activity(state, message);
}

// On a failed save, the function returns the error before touching state, so the settings and
// mirrors keep their old values. The mirrors are read from `next` before it is moved into
// settings.
TextStatus write_settings(const std::filesystem::path& data_dir, ControllerState& state, Settings next) {
  if (auto saved = save_settings(data_dir, next); !saved) return saved.error();
  state.maintenance = next.maintenance;
  state.collection_requested = next.collection_requested;
  state.settings = std::move(next);
  return {};
}

TextStatus save_collection_requested(const std::filesystem::path& data_dir, ControllerState& state,
                                     bool requested) {
  // The flag is set in settings before the write, so after a failure the settings hold the new
  // value while the mirror does not.
  state.settings.collection_requested = requested;
  return write_settings(data_dir, state, state.settings);
}

// Only the two waiting statuses fall back to Idle. Any other Quenda status, such as Connected, is
// kept.
void clear_lease_wait(ControllerState& state) {
  state.connection_lease.reset();
  if (state.quenda == ConnectionStatus::CollectorInUse || state.quenda == ConnectionStatus::WaitingForTessil)
    state.quenda = ConnectionStatus::Idle;
}

boost::asio::awaitable<TextStatus> save_connection(Controller controller, SaveConnection request) {
  // `turn` lives until the coroutine ends, so no other command can run between the two locked
  // sections.
  auto turn = co_await controller.command_turn();
  std::optional<Pairing> saved_pairing;
  {
    StateLock state = controller.lock();
    if (auto idle = check_idle(*state); !idle) {
      // On refusal, the request never reaches the blocking pool, so its token is wiped here.
      if (request.token) wipe(*request.token);
      co_return idle;
    }
    saved_pairing = state->settings.pairing;
  }
  // Sealing or opening a token asks the keyring: on the pool for blocking
  // calls and not under the lock, so that the runtime's workers, the page's
  // poll and the window's close never wait on it. The turn keeps the saved
  // pairing as it was read.
  auto prepare = [data_dir = controller.data_dir(), saved_pairing, request = std::move(request)]() mutable {
    // The token copy is wiped after preparing, whether or not preparing succeeded.
    auto prepared = prepare_connection(data_dir, saved_pairing, request, KeyringUnlock::Prompt);
    if (request.token) wipe(*request.token);
    return prepared;
  };
  auto prepared = co_await run_blocking(controller.blocking_executor(), std::move(prepare));
  // This error path needs no lock, because nothing has been changed yet.
  if (!prepared) co_return prepared.error();

  StateLock state = controller.lock();
  // A close or an installation that began meanwhile comes first.
  if (auto idle = check_idle(*state); !idle) {
    // The prepared result goes to discard_connection instead of being committed, and the state is
    // left as it was.
    discard_connection(controller.data_dir(), *prepared);
    co_return idle;
  }
  // The commit starts from the settings read under this lock, not from the saved_pairing snapshot
  // taken before the keyring call.
  auto saved = commit_connection(controller.data_dir(), state->settings, *prepared);
  if (!saved) co_return saved.error();
  Settings next = std::move(*saved);
  // The connection follows the committed pairing, and it becomes empty when the new settings hold
  // no pairing.
  state->connection = next.pairing ? std::optional<Connection>(next.pairing->connection) : std::nullopt;
  // A successful commit replaces any earlier settings load error.
  state->settings_error.reset();
  // The target and the last read and upload belong to the old connection. Both links go back to
  // Idle, and the other collector's lease is dropped whatever the Quenda status was.
  state->target.reset();
  state->last_read.reset();
  state->last_upload.reset();
  state->quenda = ConnectionStatus::Idle;
  state->connection_lease.reset();
  state->orbits = ConnectionStatus::Idle;
  // The file now holds these flags (an earlier failed write may have left them
  // ahead of the mirrors), so the page follows the file.
  state->maintenance = next.maintenance;
  state->collection_requested = next.collection_requested;
  state->settings = std::move(next);
  log_info(*state, "Connection saved.");
  co_return TextStatus{};
}

// Cases: turning on when already on writes nothing. Turning off when already off rewrites the same
// settings. Any other call copies the settings with the flag changed. A failed write leaves the
// flag and mirror unchanged.
TextStatus set_maintenance(const std::filesystem::path& data_dir, ControllerState& state, bool value) {
  if (value == state.settings.maintenance) {
    if (value) return {};
    // Writing the unchanged settings again proves the file is still writable.
    return write_settings(data_dir, state, state.settings);
  }
  Settings next = state.settings;
  next.maintenance = value;
  return write_settings(data_dir, state, std::move(next));
}

boost::asio::awaitable<TextStatus> finish_timing(Controller controller) {
  auto turn = co_await controller.command_turn();
  StateLock state = controller.lock();
  if (auto idle = check_idle(*state); !idle) co_return idle;
  // While settings_error is set, the settings may be the defaults rather than the file's content,
  // and set_maintenance would write them over the file.
  if (state->settings_error) co_return ErrorText{*state->settings_error};
  if (!state->settings.maintenance) {
    if (auto set = set_maintenance(controller.data_dir(), *state, true); !set) co_return set;
  }
  // When maintenance was already on, only the log line is added, and push_activity drops it if it
  // repeats the newest line.
  log_info(*state, "Timing finished for today.");
  co_return TextStatus{};
}

}  // namespace tessil
