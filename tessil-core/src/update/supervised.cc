/*
 * Runs the relaunched program's side of supervision. A coroutine writes numbered health records
 * until the transaction record reaches a terminal phase. A blocking watcher ends the process when
 * the helper dies while the transaction is still pending. Writers leave the deliberate-close and
 * collection-intent markers. Each of these reads the transaction record from the data directory
 * afresh instead of sharing state in memory.
 */
#include "update/supervised.h"

#include "desktop/controller.h"
#include "desktop/desktop_state.h"
#include "update/platform.h"
#include "update/release.h"
#include "update/startup_overrides.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <limits>

namespace tessil {
namespace {

namespace fs = std::filesystem;

// A record that fails to load counts as not ended, so the health loop keeps writing.
bool transaction_ended(const UpdateResult<Transaction>& record) { return record && is_terminal(record->phase); }

}  // namespace

boost::asio::awaitable<void> run_health_loop(fs::path data_dir, Uuid transaction, bool auto_start_ok,
                                             std::function<bool()> ready, std::chrono::milliseconds interval) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const TessilReleaseIdentity release = current_release_identity();
  // Serials run 1, 2, 3, and so on, one per record.
  for (std::uint64_t serial = 1;; ++serial) {
    // ready() is only asked when auto_start_ok is true, because the && short-circuits.
    Health health{transaction, release, serial, auto_start_ok && ready(), false};
    (void)save_health(health_path(data_dir), health);
    // The first record is written before any wait, and the end check comes only after a wait, so
    // at least one record is always written.
    timer.expires_after(interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    if (transaction_ended(load_transaction(transaction_path(data_dir)))) co_return;
  }
}

boost::asio::awaitable<void> run_health_task(fs::path data_dir, Controller controller, bool auto_start_ok,
                                             Uuid transaction) {
  // Ready means the settings loaded without error; with divisor 10 the interval is 200 ms.
  co_await run_health_loop(std::move(data_dir), transaction, auto_start_ok,
                           [controller] { return !desktop_state(controller).settings_error.has_value(); },
                           scaled_update_time(kHealthInterval));
}

void watch_recovery_helper(const fs::path& data_dir, std::uint32_t helper_process, std::chrono::milliseconds limit,
                           const std::function<void(int)>& exit_process) {
  // On a timeout the watch gives up and the program keeps running.
  if (os::wait_for_process(helper_process, limit) == os::ProcessWait::TimedOut) return;
  auto record = load_transaction(transaction_path(data_dir));
  // An unreadable record or a terminal phase means the helper's exit is not treated as a failure.
  if (!record || is_terminal(record->phase)) return;
  if (exit_process) {
    exit_process(1);
  } else {
    // std::_Exit skips destructors and atexit handlers.
    std::_Exit(1);
  }
}

void record_deliberate_exit(const fs::path& data_dir) {
  auto record = load_transaction(transaction_path(data_dir));
  if (!record) return;
  // Only a relaunch under supervision can be closed deliberately. A close
  // while an update merely waits (prepared) must not cancel that update's
  // relaunch later on.
  if (record->phase != TransactionPhase::Starting && record->phase != TransactionPhase::Recovering) return;
  (void)save_flag_record(deliberate_marker_path(data_dir, record->id), true);
  // The serial is the largest possible value, so this record ranks above every serial the loop
  // writes; it is marked both ready and deliberate.
  Health final{record->id, current_release_identity(), std::numeric_limits<std::uint64_t>::max(), true, true};
  (void)save_health(health_path(data_dir), final);
}

void record_deliberate_exit(const Controller& controller) { record_deliberate_exit(controller.data_dir()); }

UpdateResult<void> record_collection_intent(const fs::path& data_dir, bool requested) {
  auto record = load_transaction(transaction_path(data_dir));
  // With no record or an ended transaction, nothing is written and the call succeeds.
  if (!record || is_terminal(record->phase)) return {};
  return save_flag_record(intent_marker_path(data_dir, record->id), requested);
}

UpdateResult<void> record_collection_intent(const Controller& controller, bool requested) {
  return record_collection_intent(controller.data_dir(), requested);
}

}  // namespace tessil
