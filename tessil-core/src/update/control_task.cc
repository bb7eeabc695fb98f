#include "update/control_task.h"

#include "desktop/app_handle.h"
#include "desktop/controller.h"
#include "desktop/desktop_state.h"
#include "desktop/settings.h"
#include "desktop/update_ops.h"
#include "update/control_channel.h"
#include "update/handover.h"
#include "update/helper.h"
#include "update/installer_cache.h"
#include "update/manifest.h"
#include "update/platform.h"
#include "update/startup.h"
#include "update/startup_overrides.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessil {
namespace {

namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

UpdateError failure(std::string_view text) { return update_error(std::string(text)); }

bool is_protected(const TessilControlResponse& response) {
  return response.event_protection != EventProtection::Clear;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

boost::asio::awaitable<ControlResult> report(const ControlContext& context, const Controller& controller,
                                             KeyringUnlock unlock = KeyringUnlock::Never) {
  // Named first: g++ 12 mishandles temporaries inside a co_await.
  ControlHost host = control_host(controller, unlock);
  std::optional<TessilCommandAcknowledgement> no_acknowledgement;
  co_return co_await send_control_request(context.service, std::move(host), context.data_dir,
                                          context.installation_id, std::move(no_acknowledgement));
}

// The protection of a fresh response, with the recovery facts the page shows now.
void keep_protection(const Controller& controller, bool event_protected) {
  DesktopState state = desktop_state(controller);
  set_recovery_status(controller, event_protected, state.recovery_ready, state.last_good_version);
}

// A report that a check of the program's own could not make only because the
// keyring is locked: nothing failed, and a later check reads the token once
// the operator has unlocked the keyring. Only a check the operator asked for
// (which may prompt) fails on it.
bool waits_for_keyring(const ControlError& error, KeyringUnlock unlock) {
  return error.keyring_locked && unlock == KeyringUnlock::Never;
}

// Runs a long operation while reporting every interval, so that the service
// keeps hearing from this installation during a slow download.
template <class T>
boost::asio::awaitable<T> while_reporting(const ControlContext& context, const Controller& controller,
                                          boost::asio::awaitable<T> operation) {
  auto reports = [&]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
      timer.expires_after(context.interval);
      co_await timer.async_wait(boost::asio::use_awaitable);
      if (auto answer = co_await report(context, controller)) keep_protection(controller, is_protected(*answer));
    }
  };
  auto outcome = co_await (std::move(operation) || reports());
  co_return std::get<0>(std::move(outcome));
}

TessilControlResponse copy_response(const TessilControlResponse& response) { return response; }

// Refreshes the prepared transaction's connection and collection facts and hands over.
boost::asio::awaitable<UpdateResult<void>> hand_over(const ControlContext& context, const Controller& controller,
                                                     Transaction& transaction) {
  HandoverContext handover{context.service, context.data_dir, context.installation_id, context.app,
                           context.launch_helper, context.helper_ready_limit};
  co_return co_await hand_over_to_recovery_helper(handover, controller, transaction);
}

// Step 4: a transaction an earlier step left on disk.
// Returns nothing when the step goes on to the baseline.
boost::asio::awaitable<std::optional<UpdateResult<void>>> pending_transaction(const ControlContext& context,
                                                                             const Controller& controller,
                                                                             const TessilControlResponse& response,
                                                                             bool event_protected) {
  auto record = load_transaction(transaction_path(context.data_dir));
  if (!record) co_return std::nullopt;
  Transaction& t = *record;
  if (website_command_supersedes(t, response)) {
    t.phase = TransactionPhase::Cancelled;
    if (auto saved = save_transaction(transaction_path(context.data_dir), t); !saved) {
      co_return UpdateResult<void>(saved.error());
    }
  }
  if (is_terminal(t.phase)) co_return std::nullopt;
  set_recovery_status(controller, event_protected, true, t.previous.release.version);
  if (t.phase != TransactionPhase::Prepared) {
    set_update_status(controller, UpdateStatus::Reconnecting, current_release_identity().version, std::nullopt);
    co_return UpdateResult<void>();
  }
  if (!t.request_id && event_protected) {
    set_update_status(controller, UpdateStatus::WaitingForEventEnd, t.target.release.version, std::nullopt);
    co_return UpdateResult<void>();
  }
  auto guard = begin_install(controller, t.request_id.has_value());
  if (!guard) co_return UpdateResult<void>(failure(guard.error().text));
  auto retained = retain_connection_for_update(controller);
  if (!retained) {
    release_action_guard(std::move(*guard));
    co_return UpdateResult<void>(failure(retained.error().text));
  }
  t.settings = retained->settings;
  t.credential_file = retained->credential_file;
  t.credential = retained->credential;
  t.collection_requested = desktop_state(controller).collection_requested;
  if (auto saved = save_transaction(transaction_path(context.data_dir), t); !saved) {
    release_action_guard(std::move(*guard));
    co_return UpdateResult<void>(saved.error());
  }
  auto handed = co_await hand_over(context, controller, t);
  release_action_guard(std::move(*guard));
  co_return handed;
}

// Step 5: the baseline, verified once per run of the program.
boost::asio::awaitable<std::optional<UpdateResult<void>>> verify_baseline(const ControlContext& context,
                                                                         const Controller& controller,
                                                                         ControlCache& cache, bool first_check_due) {
  if (cache.verified_inventory) co_return std::nullopt;
  if (!first_check_due) {
    set_update_status(controller, UpdateStatus::Reconnecting, std::nullopt, std::nullopt);
    co_return UpdateResult<void>();
  }
  auto inventory = co_await while_reporting(context, controller,
                                            ensure_verified_baseline(context.service, context.data_dir));
  if (!inventory) co_return UpdateResult<void>(inventory.error());
  if (!inventory->last_good) co_return UpdateResult<void>(failure(kBaselineRequired));
  for (const auto& package : {inventory->last_good, inventory->rollback}) {
    if (!package) continue;
    auto verified = verify_retained_installer(context.data_dir, *package, context.service.public_key);
    if (!verified) co_return UpdateResult<void>(verified.error());
  }
  if (auto staged = stage_recovery_helper(context.data_dir); !staged) co_return UpdateResult<void>(staged.error());
  cache.verified_inventory = std::move(*inventory);
  co_return std::nullopt;
}

void report_idle_status(const Controller& controller, IdleUpdateStatus idle) {
  UpdateStatus status = idle == IdleUpdateStatus::Current     ? UpdateStatus::Current
                        : idle == IdleUpdateStatus::Recovered ? UpdateStatus::Recovered
                                                              : UpdateStatus::Failed;
  set_update_status(controller, status, current_release_identity().version, std::nullopt);
}

}  // namespace

std::optional<UpdateService> builtin_update_service() {
  auto origin = Url::parse(builtin_service_origin());
  if (!origin) return std::nullopt;
  return UpdateService{.origin = *origin, .public_key = std::string(updater_public_key())};
}

UpdateResult<std::optional<ControlTarget>> choose_control_target(
    const fs::path& data_dir, const TessilControlResponse& response, const TessilReleaseIdentity& rollback_release,
    const std::function<void(IdleUpdateStatus)>& report_idle) {
  // A live website command first, else an offered release.
  ControlTarget target;
  std::optional<TessilReleaseIdentity> candidate;
  if (auto command = keep_live_command(response)) {
    target.website = true;
    target.rollback = command->kind == CommandKind::Rollback;
    target.request_id = command->request_id;
    if (target.rollback && command->target != rollback_release) return failure(kRollbackNotRetained);
    candidate = command->target;
  } else {
    candidate = response.available_release;
  }

  auto chosen = choose_update_candidate(data_dir, candidate, target.rollback, report_idle);
  if (!chosen) return std::optional<ControlTarget>();
  target.release = *chosen;
  if (!release_not_quarantined(load_inventory(data_dir).failed, target.release, target.website)) {
    // An offer of the release that failed here is no offer: the running
    // version stands as it would with none (recovered after the rollback that
    // quarantined it), rather than whatever the steps before left showing.
    choose_update_candidate(data_dir, std::nullopt, false, report_idle);
    return failure(kReleaseQuarantined);
  }
  return std::optional<ControlTarget>(std::move(target));
}

boost::asio::awaitable<UpdateResult<void>> run_control_step(const ControlContext& context, Controller controller,
                                                           ControlCache& cache, bool first_check_due,
                                                           KeyringUnlock unlock) {
  // 1. Report.
  auto first = co_await report(context, controller, unlock);
  if (!first) {
    const ControlError& error = first.error();
    // Before the rejection below: a locked keyring cancels no prepared update.
    // The event is taken as protected until the service says otherwise.
    if (waits_for_keyring(error, unlock)) {
      keep_protection(controller, true);
      co_return UpdateResult<void>();
    }
    if (error.rejected) {
      auto record = load_transaction(transaction_path(context.data_dir));
      if (record && record->phase == TransactionPhase::Prepared) {
        record->phase = TransactionPhase::Cancelled;
        if (auto saved = save_transaction(transaction_path(context.data_dir), *record); !saved) {
          co_return saved.error();
        }
        set_update_status(controller, UpdateStatus::Failed, record->target.release.version,
                          std::string(kControlRequestRejected));
        co_return failure(error.message);
      }
    }
    // Before a connection is saved there is nothing to report with: the step
    // waits for one, with the event protected meanwhile. Nothing failed, so
    // the page keeps the status it has (disabled in a build without the
    // updater key) and the log stays quiet.
    if (error.no_connection) {
      keep_protection(controller, true);
      co_return UpdateResult<void>();
    }
    co_return failure(error.message);
  }
  const TessilControlResponse response = copy_response(*first);
  const bool event_protected = is_protected(response);

  // 2. Protection; 3. updates off in a build without a key.
  set_recovery_status(controller, event_protected, false, std::nullopt);
  if (trim(context.service.public_key).empty()) co_return UpdateResult<void>();

  // 4. A transaction left by an earlier step.
  if (auto done = co_await pending_transaction(context, controller, response, event_protected)) co_return *done;

  // 5. and 6. The baseline packages.
  if (auto done = co_await verify_baseline(context, controller, cache, first_check_due)) co_return *done;
  const Package last_good = *cache.verified_inventory->last_good;
  const Package rollback_package = cache.verified_inventory->rollback.value_or(last_good);
  set_recovery_status(controller, event_protected, true, rollback_package.release.version);

  // 7. to 9. The target.
  auto report_idle = [&](IdleUpdateStatus idle) { report_idle_status(controller, idle); };
  auto chosen = choose_control_target(context.data_dir, response, rollback_package.release, report_idle);
  if (!chosen) co_return chosen.error();
  if (!*chosen) co_return UpdateResult<void>();
  const ControlTarget target = std::move(**chosen);

  // 10. The package.
  Package package;
  if (target.rollback) {
    package = rollback_package;
  } else if (cache.downloaded_package && cache.downloaded_package->release == target.release) {
    package = *cache.downloaded_package;
  } else {
    set_update_status(controller, UpdateStatus::Downloading, target.release.version, std::nullopt);
    auto fetched = co_await while_reporting(context, controller,
                                            fetch_release_package(context.service, context.data_dir, target.release));
    if (!fetched) co_return fetched.error();
    if (auto pruned = prune_installer_cache(context.data_dir, {*fetched, last_good, rollback_package}); !pruned) {
      co_return pruned.error();
    }
    cache.downloaded_package = *fetched;
    package = *fetched;
  }

  // 11. Re-validation.
  auto latest = co_await report(context, controller, unlock);
  if (!latest) {
    if (!waits_for_keyring(latest.error(), unlock)) co_return failure(latest.error().message);
    keep_protection(controller, true);
    co_return UpdateResult<void>();
  }
  if (target.website && !command_still_valid(*latest, *target.request_id, target.release)) {
    co_return failure(kWebsiteRequestChanged);
  }
  const bool still_protected = is_protected(*latest);
  set_recovery_status(controller, still_protected, true, desktop_state(controller).last_good_version);

  // 12. The install guard.
  if (still_protected && !target.website) {
    set_update_status(controller, UpdateStatus::WaitingForEventEnd, target.release.version, std::nullopt);
    co_return UpdateResult<void>();
  }
  auto guard = begin_install(controller, target.website);
  if (!guard) co_return failure(guard.error().text);

  // 13. to 15. The transaction.
  auto retained = retain_connection_for_update(controller);
  auto executable = os::current_executable();
  if (!retained || !executable) {
    release_action_guard(std::move(*guard));
    co_return failure(!retained ? retained.error().text : std::string(kLocateExecutableFailed));
  }
  Transaction transaction;
  transaction.id = Uuid::new_v4();
  transaction.target = package;
  transaction.previous = last_good;
  transaction.phase = TransactionPhase::Prepared;
  transaction.collection_requested = desktop_state(controller).collection_requested;
  transaction.executable = *executable;
  transaction.request_id = target.request_id;
  transaction.rollback_command = target.rollback;
  transaction.acknowledged = !target.website;
  transaction.settings = retained->settings;
  transaction.credential_file = retained->credential_file;
  transaction.credential = retained->credential;
  if (auto saved = save_transaction(transaction_path(context.data_dir), transaction); !saved) {
    release_action_guard(std::move(*guard));
    co_return saved.error();
  }

  // 16. Hand over.
  auto handed = co_await hand_over(context, controller, transaction);
  release_action_guard(std::move(*guard));
  co_return handed;
}

void handle_control_failure(const ControlContext& context, const Controller& controller, const UpdateError& error) {
  DesktopState state = desktop_state(controller);
  set_recovery_status(controller, true, state.recovery_ready, state.last_good_version);
  // A build without the updater key updates nothing, so a failed report is no
  // update failure: the page keeps saying that updates are unavailable.
  if (state.update.status == UpdateStatus::Disabled) return;
  auto record = load_transaction(transaction_path(context.data_dir));
  if (record && is_pending(record->phase)) return;
  auto busy = state.update.status == UpdateStatus::Checking || state.update.status == UpdateStatus::Downloading ||
              state.update.status == UpdateStatus::Installing;
  if (state.recovery_ready && !busy) return;
  set_update_status(controller, UpdateStatus::Failed, state.update.version, error.message);
}

boost::asio::awaitable<void> run_control_loop(ControlContext context, Controller controller,
                                              UpdateRequestReceiver receiver,
                                              std::chrono::milliseconds first_check_delay) {
  if (!is_valid_release_identity(current_release_identity())) co_return;
  const auto first_check_due = Clock::now() + first_check_delay;
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  // Ticks are not skipped: a late one is followed at once by the next.
  auto next_tick = Clock::now();
  ControlCache cache;
  for (;;) {
    tick.expires_at(next_tick);
    auto woke = co_await (receiver.receive() || tick.async_wait(boost::asio::use_awaitable));
    if (woke.index() == 0 && !std::get<0>(woke)) co_return;  // the queue is closed
    if (woke.index() == 1) next_tick += context.interval;
    // Only the operator's own request may put the keyring's unlock prompt on the desktop.
    const KeyringUnlock unlock = woke.index() == 0 ? KeyringUnlock::Prompt : KeyringUnlock::Never;
    const bool first_check = Clock::now() >= first_check_due;
    auto step = co_await run_control_step(context, controller, cache, first_check, unlock);
    if (!step) handle_control_failure(context, controller, step.error());
  }
}

boost::asio::awaitable<void> run_control_task(AppHandle& app, fs::path data_dir, Controller controller,
                                              UpdateRequestReceiver receiver) {
  if (!is_valid_release_identity(current_release_identity())) co_return;
  auto installation = load_installation_id(data_dir);
  auto service = builtin_update_service();
  if (!installation || !service) co_return;
  ControlContext context{.service = std::move(*service),
                         .data_dir = std::move(data_dir),
                         .installation_id = *Uuid::parse(*installation),
                         .app = &app,
                         .interval = scaled_update_time(kControlInterval)};
  const auto first_check_delay = scaled_update_time(kFirstCheckDelay);
  co_await run_control_loop(std::move(context), std::move(controller), std::move(receiver), first_check_delay);
}

}  // namespace tessil
