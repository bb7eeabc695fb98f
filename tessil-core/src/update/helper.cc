/*
 * Covers both sides of the recovery helper. The desktop program copies its own executable into the
 * recovery directory, registers that copy for sign-in start, and spawns it with the recovery
 * switch, the data directory and its own process id. In the helper process, entered through
 * run_recovery_helper_if_requested, the helper takes a helper lock and writes the readiness file
 * the program waits for. It then waits for that program to exit, and run_recovery drives the
 * loaded transaction forward or rolls it back once. Each phase change is saved through
 * save_transaction_progress, so the record shows how far the run got.
 */
#include "update/helper.h"

#include "update/installation.h"
#include "update/release.h"
#include "update/startup.h"
#include "update/startup_overrides.h"

#include <thread>

namespace tessil {
namespace {

namespace fs = std::filesystem;

UpdateError failure(std::string_view text) { return update_error(std::string(text)); }

}  // namespace

RecoveryTimings RecoveryTimings::standard() {
  RecoveryTimings t;
  // Every timing passes through scaled_update_time, so a new field must also be added to this
  // list.
  for (auto* wait : {&t.previous_exit, &t.lock_wait, &t.lock_retry, &t.installer_limit, &t.installer_poll,
                     &t.readiness_limit, &t.readiness_poll, &t.ready_streak, &t.serial_stall}) {
    *wait = scaled_update_time(*wait);
  }
  return t;
}

UpdateResult<fs::path> stage_recovery_helper(const fs::path& data_dir) {
  TessilReleaseIdentity identity = current_release_identity();
  if (!is_valid_release_identity(identity)) return failure(kNoReleaseIdentity);
  // The name is keyed by source_sha, so each build stages one copy. For example, sha "abc" gives
  // recovery/helper-abc.exe.
  fs::path helper = recovery_directory(data_dir) / ("helper-" + identity.source_sha + ".exe");
  std::error_code ec;
  // Anything already at that path, including a symlink (which is not followed), counts as staged.
  // An error from the status check falls through to copying.
  if (fs::symlink_status(helper, ec).type() != fs::file_type::not_found && !ec) return helper;
  if (!os::create_directories(recovery_directory(data_dir))) return failure(kCreateRecoveryDirFailed);
  auto executable = os::current_executable();
  if (!executable) return failure(kLocateTessilFailed);
  auto copied = os::copy_file_no_replace(*executable, helper);
  if (!copied) {
    switch (copied.error()) {
      case os::CopyFailure::Read: return failure(kReadExecutableFailed);
      case os::CopyFailure::Write: return failure(kRetainHelperFailed);
      case os::CopyFailure::Commit: return failure(kCommitHelperFailed);
    }
  }
  return helper;
}

UpdateResult<void> launch_recovery_helper(const fs::path& data_dir) {
  // Launching requires a loadable transaction record, since the helper has nothing else to drive.
  if (auto record = load_transaction(transaction_path(data_dir)); !record) return record.error();
  auto helper = stage_recovery_helper(data_dir);
  if (!helper) return helper.error();
  // The sign-in entry carries no process id. A helper started at sign-in therefore treats nobody
  // as waiting, and run_helper starts the program itself.
  auto registered = register_signin_recovery({helper->string(), std::string(kRecoverySwitch), data_dir.string()});
  if (!registered) return registered.error();
  auto child = os::spawn_process(*helper,
                                 {std::string(kRecoverySwitch), data_dir.string(),
                                  std::to_string(os::current_process_id())},
                                 os::SpawnOptions{.new_session = true});
  if (!child) return failure(kLaunchHelperFailed);
  child->detach();
  return {};
}

bool run_recovery_helper_if_requested(int argc, char** argv) {
  std::vector<std::string> arguments;
  // Null argv entries become empty strings, so argument positions stay aligned.
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return run_recovery_helper_if_requested(arguments);
}

namespace {

std::vector<std::string> quoted_program(const fs::path& executable) { return {executable.string()}; }

// Points the sign-in start back at the program and, when nobody is waiting
// for it (a start at sign-in), starts the program.
UpdateResult<void> restore_program(const Transaction& transaction, bool start_program) {
  if (auto registered = register_signin_recovery(quoted_program(transaction.executable)); !registered) {
    return registered.error();
  }
  if (!start_program) return {};
  auto child = os::spawn_process(transaction.executable, {}, {.new_session = true});
  if (!child) return failure(kRestartFailed);
  child->detach();
  return {};
}

UpdateResult<void> run_helper(const fs::path& data_dir, std::optional<std::uint32_t> previous,
                              const RecoveryTimings& timings) {
  // The lock is held for the whole run, so a second helper fails here.
  auto helper_lock = lock_installation(recovery_directory(data_dir), kHelperLockName);
  if (!helper_lock) return helper_lock.error();
  // The readiness file is written before waiting for the previous process. That process exits only
  // after seeing this file, so writing it after the wait would stall until previous_exit runs out.
  if (auto ready = save_helper_ready(helper_ready_path(data_dir), os::current_process_id()); !ready) {
    return ready.error();
  }
  if (previous && os::wait_for_process(*previous, timings.previous_exit) == os::ProcessWait::TimedOut) {
    return failure(kPreviousNotExited);
  }
  auto transaction = load_transaction(transaction_path(data_dir));
  if (!transaction) return transaction.error();

  // A Prepared transaction is installed only when the program launched the helper (previous is
  // set). At sign-in it is left alone and the program is restarted. Any other pending phase, such
  // as RollingBack after a crash, is recovered either way.
  if (is_pending(transaction->phase) && (previous || transaction->phase != TransactionPhase::Prepared)) {
    HelperContext context{.data_dir = data_dir, .timings = timings};
    auto ran = run_recovery(context, *transaction);
    auto phase = transaction->phase;
    // After these outcomes, sign-in start points back at the program. After Failed it keeps
    // pointing at the helper.
    if (phase == TransactionPhase::Complete || phase == TransactionPhase::Recovered ||
        phase == TransactionPhase::Cancelled) {
      (void)register_signin_recovery(quoted_program(transaction->executable));
    }
    return ran;
  }
  // The program is started only when nobody launched the helper. Otherwise only the sign-in entry
  // is restored.
  return restore_program(*transaction, !previous);
}

}  // namespace

bool run_recovery_helper_if_requested(const std::vector<std::string>& arguments) {
  // A bare switch without a data directory still returns true, so the desktop program does not
  // start.
  if (arguments.size() < 2 || arguments[1] != kRecoverySwitch) return false;
  if (arguments.size() < 3) return true;
  fs::path data_dir = arguments[2];
  std::optional<std::uint32_t> previous;
  if (arguments.size() >= 4) previous = os::parse_process_id(arguments[3]);
  // Helper mode has no window, console or log: the outcome is what is on disk.
  (void)run_helper(data_dir, previous, RecoveryTimings::standard());
  return true;
}

UpdateResult<os::FileLock> wait_for_application_lock(const fs::path& data_dir, const RecoveryTimings& timings) {
  const auto deadline = std::chrono::steady_clock::now() + timings.lock_wait;
  for (;;) {
    auto lock = lock_installation(data_dir, kApplicationLockName);
    if (lock) return lock;
    // The deadline uses the steady clock. For example, 45 s with a 200 ms retry gives about 225
    // attempts.
    if (std::chrono::steady_clock::now() >= deadline) return failure(kPreviousNotClosed);
    std::this_thread::sleep_for(timings.lock_retry);
  }
}

UpdateResult<void> run_recovery(HelperContext& context, Transaction& transaction) {
  if (is_terminal(transaction.phase)) return {};
  if (transaction.phase == TransactionPhase::Prepared) {
    // One forward attempt. Its true or false result becomes Complete or Cancelled. An error falls
    // through to the rollback below.
    auto installed = install_package(context, transaction, false);
    if (installed) {
      transaction.phase = *installed ? TransactionPhase::Complete : TransactionPhase::Cancelled;
      return save_transaction_progress(context, transaction);
    }
  }
  // Rollback happens at most once. The flag is saved along with the RollingBack phase, so a helper
  // restarted mid-rollback marks the transaction Failed instead of retrying.
  if (transaction.recovery_attempted) {
    transaction.phase = TransactionPhase::Failed;
    if (auto saved = save_transaction_progress(context, transaction); !saved) return saved.error();
    return failure(kRecoveryAlreadyAttempted);
  }
  transaction.recovery_attempted = true;
  if (auto killed = kill_replaced_process(context); !killed) return killed.error();
  transaction.phase = TransactionPhase::RollingBack;
  if (auto saved = save_transaction_progress(context, transaction); !saved) return saved.error();

  auto restored = install_package(context, transaction, true);
  if (restored) {
    transaction.phase = *restored ? TransactionPhase::Recovered : TransactionPhase::Cancelled;
    return save_transaction_progress(context, transaction);
  }
  (void)kill_replaced_process(context);
  transaction.phase = TransactionPhase::Failed;
  if (auto saved = save_transaction_progress(context, transaction); !saved) return saved.error();
  return restored.error();
}

}  // namespace tessil
