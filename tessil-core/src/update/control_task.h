#pragma once

// The one place where the desktop program decides about updates. The task
// wakes every 15 seconds (first 30 seconds after start for the baseline) or
// when the page asks, and runs one control step: report to the service, take
// over its event protection, finish or refuse a transaction left prepared,
// keep the running version's installer as the baseline, choose a target, get
// its verified installer, check once more with the service, claim the
// controller, write the transaction and hand over to the recovery helper.

#include "desktop/token_store.h"
#include "desktop/update_requests.h"
#include "update/installer_cache.h"
#include "update/recovery_records.h"
#include "update/release.h"
#include "base/uuid.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace tessil {

class AppHandle;
class Controller;

inline constexpr std::string_view kBaselineRequired = "A verified recovery installer is required.";
inline constexpr std::string_view kRollbackNotRetained = "The requested rollback package is not retained locally.";
inline constexpr std::string_view kReleaseQuarantined = "This release failed locally and is quarantined.";
inline constexpr std::string_view kWebsiteRequestChanged =
    "The website update request expired or changed before installation.";
inline constexpr std::string_view kControlRequestRejected = "The Tessil control request was rejected.";

inline constexpr std::chrono::milliseconds kControlInterval{15'000};
inline constexpr std::chrono::milliseconds kFirstCheckDelay{30'000};

// Kept by the task across steps.
struct ControlCache {
  std::optional<Package> downloaded_package;
  std::optional<Inventory> verified_inventory;
};

// What a step works with.
struct ControlContext {
  UpdateService service;
  std::filesystem::path data_dir;
  Uuid installation_id;
  AppHandle* app = nullptr;
  // Starts the recovery helper (launch_recovery_helper unless a test puts a stand-in there).
  std::function<UpdateResult<void>(const std::filesystem::path&)> launch_helper;
  std::chrono::milliseconds interval = kControlInterval;
  std::chrono::milliseconds helper_ready_limit{10'000};
};

// The service this build reports to and updates from.
std::optional<UpdateService> builtin_update_service();

// What a step installs.
struct ControlTarget {
  TessilReleaseIdentity release;
  bool website = false;  // a website command's target
  bool rollback = false;
  std::optional<std::string> request_id;
};

// The target of a step from the service's answer: a live website command's
// target (a rollback only to `rollback_release`), else the offered release when
// it is newer than this build, unless a transaction is pending or the offer is the
// quarantined release. Nothing when there is nothing to install; `report_idle`
// then tells the status the running version stands at.
UpdateResult<std::optional<ControlTarget>> choose_control_target(
    const std::filesystem::path& data_dir, const TessilControlResponse& response,
    const TessilReleaseIdentity& rollback_release, const std::function<void(IdleUpdateStatus)>& report_idle);

// One step; success or the step's failure text. A step the operator asked for
// may prompt to unlock a locked keyring (`unlock`); the program's own step
// never does, and one that finds the keyring locked ends quietly, as if it had
// not been due.
boost::asio::awaitable<UpdateResult<void>> run_control_step(const ControlContext& context, Controller controller,
                                                           ControlCache& cache, bool first_check_due,
                                                           KeyringUnlock unlock = KeyringUnlock::Never);

// What the task does with a failed step: protection on, and the failure shown
// unless a transaction is under way or recovery is ready and nothing is in flight.
void handle_control_failure(const ControlContext& context, const Controller& controller, const UpdateError& error);

// The task: runs steps until the queue is closed. Ends at once, silently, for a
// build without a valid release identity or without an installation identifier.
// Like a step, it must run on a strand (`spawn_task` gives it one): its waits
// race two operations, whose ends must not run on two threads at once.
boost::asio::awaitable<void> run_control_loop(ControlContext context, Controller controller,
                                              UpdateRequestReceiver receiver,
                                              std::chrono::milliseconds first_check_delay = kFirstCheckDelay);

// The production task, started by start-up.
boost::asio::awaitable<void> run_control_task(AppHandle& app, std::filesystem::path data_dir, Controller controller,
                                              UpdateRequestReceiver receiver);

}  // namespace tessil
