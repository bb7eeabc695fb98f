/*
 * Ends the collection run, the diagnostics delivery task and the program in order. Every read or
 * change of state happens under the controller's lock. Steps that wait first move the task handle
 * out, so no lock is held across the wait. A close runs request_close and then the close task,
 * which stops the run before flushing the outbox; a failed flush reverses closing and restarts
 * delivery.
 */
#include "desktop/shutdown.h"

#include "desktop/async_runtime.h"
#include "desktop/collection.h"
#include "diagnostics/delivery.h"
#include "update/supervised.h"

#include <optional>
#include <string>
#include <utility>

namespace tessil {

namespace {

using boost::asio::awaitable;

// The delivery task's outcome is of no interest to a stop or a close.
constexpr std::chrono::seconds kDeliveryEndBound{5};

void start_delivery_locked(ControllerState& state, const Controller& controller, const DeliveryTaskBody& body) {
  // The caller holds the lock. A finished task's handle is simply replaced, so at most one
  // unfinished delivery task is recorded.
  if (state.closing) return;
  if (state.delivery_task && !state.delivery_task->finished()) return;
  state.delivery_task = spawn_task_after_unlock(controller.executor(), body(controller));
}

// Names one of the overloads, so that it can be a DeliveryTaskBody.
awaitable<void> default_delivery(Controller controller) { return run_diagnostics_delivery(std::move(controller)); }

}  // namespace

awaitable<void> stop_collection(Controller controller, std::chrono::steady_clock::duration bound) {
  std::optional<RunTask> run;
  {
    StateLock state = controller.lock();
    // Taking the run out under the lock means a second stop finds none and only clears the lease
    // wait.
    run = std::exchange(state->run_task, std::nullopt);
    if (run) state->collector = CollectorState::Stopping;
  }
  if (run) {
    run->stop.send(true);
    if (!co_await run->task.wait_for(bound)) {
      // Past the bound the task is aborted and waited for once more, at most kAbortWaitBound,
      // before the links are marked idle.
      run->task.abort();
      co_await run->task.wait_for(kAbortWaitBound);
      StateLock state = controller.lock();
      log_error(*state, "Tessil shutdown exceeded 15 seconds; task aborted.");
    }
    StateLock state = controller.lock();
    state->collector = CollectorState::Stopped;
    state->orbits = ConnectionStatus::Idle;
    state->quenda = ConnectionStatus::Idle;
    log_info(*state, "Tessil stopped.");
  }
  run.reset();
  StateLock state = controller.lock();
  clear_lease_wait(*state);
}

awaitable<TextStatus> flush_diagnostics(Controller controller) {
  std::optional<TaskHandle> delivery;
  {
    StateLock state = controller.lock();
    // The delivery task is taken out under the lock and waited for outside it, for at most
    // kDeliveryEndBound.
    delivery = std::exchange(state->delivery_task, std::nullopt);
  }
  if (delivery) {
    delivery->abort();
    co_await delivery->wait_for(kDeliveryEndBound);
  }
  DiagnosticsHandle outbox;
  {
    StateLock state = controller.lock();
    outbox = state->outbox;
  }
  // The delivery's own flushes may have taken a message whose records are still unsaved.
  if (auto problem = co_await flush_outbox(std::move(outbox), true)) co_return ErrorText{std::move(*problem)};
  co_return TextStatus{};
}

awaitable<TextStatus> shutdown_for_close(Controller controller, std::chrono::steady_clock::duration bound) {
  {
    StateLock state = controller.lock();
    // Set first so that start_delivery_locked refuses to restart delivery while the run stops and
    // the outbox flushes.
    state->closing = true;
    state->close_error.reset();
  }
  co_await stop_collection(controller, bound);
  auto flushed = co_await flush_diagnostics(controller);
  if (flushed) co_return flushed;
  // Delivery resumes in the same hold of the lock that gives the close up, so
  // that no reader sees a refused close without its delivery.
  StateLock state = controller.lock();
  push_activity(*state, flushed.error().text);
  state->close_error = std::string(kCloseErrorPrefix) + flushed.error().text;
  // closing must be cleared before start_delivery_locked is called, because it does nothing while
  // closing is set.
  state->closing = false;
  start_delivery_locked(*state, controller, default_delivery);
  co_return flushed;
}

CloseOutcome request_close(const Controller& controller) {
  StateLock state = controller.lock();
  if (state->closing || state->action != CurrentAction::None) return CloseOutcome::Refused;
  // The intent is recorded before the settings are saved. A failure of either step returns before
  // closing is set.
  if (auto recorded = record_collection_intent(controller.data_dir(), false); !recorded) {
    state->settings_error = recorded.error().message;
    return CloseOutcome::Refused;
  }
  Settings next = state->settings;
  next.collection_requested = false;
  if (auto saved = write_settings(controller.data_dir(), *state, std::move(next)); !saved) {
    state->settings_error = saved.error().text;
    return CloseOutcome::Refused;
  }
  state->closing = true;
  // The outcome only reports whether a run task is alive; both accepted outcomes start the same
  // close task in handle_close.
  return state->run_task_alive() ? CloseOutcome::CloseWithLiveRun : CloseOutcome::CloseWithoutLiveRun;
}

void handle_close(AppHandle& app, RunEvent& event) {
  if (event.kind != RunEvent::Kind::CloseRequested || event.window_label != "main") return;
  auto controller = app.state<Controller>();
  // Without a controller there is nothing to stop or flush.
  if (!controller) return;
  CloseOutcome outcome = request_close(*controller);
  // The close is held back even when refused, so the window stays open. An accepted close ends
  // through app.exit instead.
  event.hold_back_close();
  if (outcome == CloseOutcome::Refused) return;
  spawn_task(controller->executor(), close_and_exit(app, *controller));
}

awaitable<void> close_and_exit(AppHandle& app, Controller controller) {
  auto closed = co_await shutdown_for_close(controller);
  // On failure, shutdown_for_close has already set close_error and restarted delivery, so nothing
  // more is done here.
  if (!closed) co_return;
  record_deliberate_exit(controller);
  app.exit(0);
}

void ensure_diagnostics_delivery(const Controller& controller) {
  ensure_diagnostics_delivery(controller, default_delivery);
}

void ensure_diagnostics_delivery(const Controller& controller, const DeliveryTaskBody& body) {
  StateLock state = controller.lock();
  start_delivery_locked(*state, controller, body);
}

}  // namespace tessil
