/*
 * Carries a saved transaction from the running program over to the recovery helper.
 * hand_over_to_recovery_helper first re-verifies both retained installers. acknowledge then
 * reports a website request to the service, or only flags an automatic transaction as
 * acknowledged, and saves the record. Next the helper is launched, and helper_became_ready polls
 * for its readiness file. Only after the helper shows it runs are collection stopped and
 * diagnostics flushed before exit. Each failure returns early, so the transaction record stays on
 * disk.
 */
#include "update/handover.h"

#include "desktop/app_handle.h"
#include "desktop/controller.h"
#include "desktop/shutdown.h"
#include "desktop/update_ops.h"
#include "update/control_channel.h"
#include "update/helper.h"
#include "update/installer_cache.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessil {
namespace {

namespace fs = std::filesystem;

UpdateError failure(std::string_view text) { return update_error(std::string(text)); }

// Acknowledges a website request (or marks an automatic one acknowledged).
boost::asio::awaitable<UpdateResult<void>> acknowledge(const HandoverContext& context, const Controller& controller,
                                                       Transaction& transaction) {
  const fs::path record = transaction_path(context.data_dir);
  // With no request id there is nothing to tell the service. The flag is set and saved once, and a
  // repeat call writes nothing.
  if (!transaction.request_id) {
    if (transaction.acknowledged) co_return UpdateResult<void>();
    transaction.acknowledged = true;
    co_return save_transaction(record, transaction);
  }
  // A Prepared transaction is sent to the service again even when already flagged. Any later phase
  // returns here once it has been acknowledged.
  if (transaction.phase != TransactionPhase::Prepared && transaction.acknowledged) co_return UpdateResult<void>();

  // Named first: g++ 12 mishandles braced temporaries inside a co_await.
  std::optional<TessilCommandAcknowledgement> acknowledgement(
      TessilCommandAcknowledgement{*transaction.request_id, transaction.id});
  ControlHost host = control_host(controller);
  auto answer = co_await send_control_request(context.service, std::move(host), context.data_dir,
                                              context.installation_id, std::move(acknowledgement));
  if (!answer) {
    // Only an explicit rejection cancels the transaction and shows the refusal. Any other failure
    // leaves the saved record as it was, for a later step.
    if (answer.error().rejected) {
      transaction.phase = TransactionPhase::Cancelled;
      if (auto saved = save_transaction(record, transaction); !saved) co_return saved.error();
      set_update_status(controller, UpdateStatus::Failed, transaction.target.release.version,
                        std::string(kWebsiteRequestRefused));
    }
    co_return failure(answer.error().message);
  }
  transaction.acknowledged = true;
  co_return save_transaction(record, transaction);
}

// Waits for the helper's readiness file. The limit runs on the monotonic clock
// so that a step of the wall clock can neither end the wait early nor stretch it.
boost::asio::awaitable<bool> helper_became_ready(const HandoverContext& context) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + context.helper_ready_limit;
  for (;;) {
    std::error_code ec;
    // An error from the existence check counts as not ready yet. With the 10 s limit and 100 ms
    // poll, that is about 100 checks before giving up.
    if (fs::exists(helper_ready_path(context.data_dir), ec)) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(kHelperReadyPoll);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

boost::asio::awaitable<UpdateResult<void>> hand_over_to_recovery_helper(const HandoverContext& context,
                                                                       Controller controller,
                                                                       Transaction& transaction) {
  // Both packages must verify: the helper installs the target and may roll back to the previous
  // package.
  for (const Package* package : {&transaction.target, &transaction.previous}) {
    auto verified = verify_retained_installer(context.data_dir, *package, context.service.public_key);
    if (!verified) co_return verified.error();
  }
  if (auto acknowledged = co_await acknowledge(context, controller, transaction); !acknowledged) {
    co_return acknowledged.error();
  }

  std::error_code ec;
  // A stale readiness file is removed first, so the wait below can only see one written after this
  // launch. The error is ignored because the file is usually absent.
  fs::remove(helper_ready_path(context.data_dir), ec);
  auto launch = context.launch_helper ? context.launch_helper : launch_recovery_helper;
  if (auto launched = launch(context.data_dir); !launched) co_return launched.error();
  if (!co_await helper_became_ready(context)) co_return failure(kHelperNotReady);

  // Collection stops only once the helper runs, so a failed launch or readiness timeout leaves the
  // program collecting as before.
  co_await stop_collection(controller);
  auto flushed = co_await flush_diagnostics(controller);
  if (flushed) {
    context.app->exit(0);
    co_return UpdateResult<void>();
  }
  std::string text = flushed.error().text;
  {
    auto state = controller.lock();
    push_activity(*state, text);
    state->update.error = text;
    state->update.status = UpdateStatus::Failed;
  }
  ensure_diagnostics_delivery(controller);
  co_return failure(text);
}

}  // namespace tessil
