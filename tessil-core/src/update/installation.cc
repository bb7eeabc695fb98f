/*
 * Carries one update transaction through the recovery helper: check the retained installer,
 * restore settings and credential, run the installer under the application lock, relaunch the
 * installed program and watch its readiness records until it is kept, closed or refused. Every
 * step reports failure as an UpdateError text and leaves it to the caller. The HelperContext holds
 * the shared state: the application lock, the one supervised child and the timings. Each phase is
 * saved before the step it names starts. A terminal phase also updates the inventory and tidies
 * the recovery folder before the transaction record is written.
 */
#include "update/installation.h"

#include "desktop/settings.h"
#include "update/installer_cache.h"
#include "update/platform.h"

#include <limits>
#include <thread>

namespace tessil {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

UpdateError failure(std::string_view text) { return update_error(std::string(text)); }

// Both rollback phases count as recovery runs, so installer_arguments adds the recovery switch for
// them as well as for an explicit rollback command.
bool in_rollback_phase(TransactionPhase phase) {
  return phase == TransactionPhase::RollingBack || phase == TransactionPhase::Recovering;
}

void keep_child(HelperContext& context, os::ChildProcess child) {
  // A process the context still held is no longer watched; it is not stopped.
  context.child = std::move(child);
}

// Only a bare file name passes: with no '/' or '\\', the credential write in
// restore_settings_and_credential cannot leave data_dir.
bool valid_credential_name(std::string_view name) {
  return name.starts_with("credential-") && name.ends_with(".bin") && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

// Only Complete, Recovered and Failed change the inventory; every other phase leaves it as loaded.
void update_inventory(Inventory& inventory, const Transaction& t) {
  switch (t.phase) {
    case TransactionPhase::Complete:
      inventory.last_good = t.target;
      // A completed rollback command keeps the release it went back to and quarantines the release
      // it left. An ordinary completed update keeps the previous package for rollback and lifts a
      // quarantine on the target if there was one.
      if (t.rollback_command) {
        inventory.rollback.reset();
        inventory.failed = t.previous.release;
      } else {
        inventory.rollback = t.previous;
        if (inventory.failed == t.target.release) inventory.failed.reset();
      }
      break;
    case TransactionPhase::Recovered:
    case TransactionPhase::Failed:
      // When the target could not be kept, the previous package is good again and the target's
      // release is recorded as failed.
      inventory.last_good = t.previous;
      inventory.failed = t.target.release;
      break;
    default:
      break;
  }
}

void tidy_recovery_folder(const fs::path& data_dir, const Transaction& t) {
  const std::string id = t.id.hyphenated();
  const auto running = os::current_executable();
  const std::string keep_target = "helper-" + t.target.release.source_sha + ".exe";
  const std::string keep_previous = "helper-" + t.previous.release.source_sha + ".exe";
  // Runs between the inventory's save and the transaction's: nothing here may
  // throw, and a listing that fails part-way only leaves files behind.
  std::error_code ec;
  for (fs::directory_iterator it(recovery_directory(data_dir), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    std::error_code ignored;
    // A marker is stale when its name lacks this transaction's hyphenated id. A helper copy is
    // stale unless it belongs to the target or previous release, or is the running executable
    // itself.
    bool stale_marker = is_marker_file_name(name) && name.find(id) == std::string::npos;
    bool stale_helper = name.starts_with("helper-") && name.ends_with(".exe") && name != keep_target &&
                        name != keep_previous && !(running && fs::equivalent(*running, path, ignored));
    if (stale_marker || stale_helper) fs::remove(path, ignored);
  }
}

}  // namespace

std::vector<std::string> installer_arguments(const Transaction& transaction) {
  std::vector<std::string> arguments{"/S", "/UPDATE"};
  // For example, an executable at dir/app.exe gives "/S", "/UPDATE" and "/D=dir", with
  // "/TESSILRECOVERY" before the last when recovering.
  if (in_rollback_phase(transaction.phase) || transaction.rollback_command) arguments.emplace_back("/TESSILRECOVERY");
  arguments.push_back("/D=" + transaction.executable.parent_path().string());
  return arguments;
}

UpdateResult<bool> install_package(HelperContext& context, Transaction& transaction, bool rollback) {
  const Package& package = rollback ? transaction.previous : transaction.target;
  // Checked before anything is written, so a bad installer refuses the whole step with settings
  // and phase untouched.
  if (auto verified = verify_retained_installer(context.data_dir, package, context.public_key); !verified) {
    return verified.error();
  }
  if (auto restored = restore_settings_and_credential(context, transaction); !restored) return restored.error();

  // The phase is saved before the installer changes any files, so a helper started later can see
  // that installation had begun.
  transaction.phase = rollback ? TransactionPhase::RollingBack : TransactionPhase::Installing;
  if (auto saved = save_transaction_progress(context, transaction); !saved) return saved.error();
  if (auto installed = run_verified_installer(context, package); !installed) return installed.error();

  // Saved before the relaunch, so the relaunched program and any later helper find the Starting or
  // Recovering phase.
  transaction.phase = rollback ? TransactionPhase::Recovering : TransactionPhase::Starting;
  if (auto saved = save_transaction_progress(context, transaction); !saved) return saved.error();
  if (auto relaunched = relaunch_program(context, transaction); !relaunched) return relaunched.error();
  return wait_for_local_readiness(context, transaction.id, package);
}

UpdateResult<void> restore_settings_and_credential(HelperContext& context, const Transaction& transaction) {
  auto settings = save_settings_value(context.data_dir / kSettingsFileName,
                                      restored_settings_value(context.data_dir, transaction));
  if (!settings) return settings.error();
  // The settings are always rewritten. The credential is written only when the transaction carries
  // both a file name and bytes.
  if (!transaction.credential_file || !transaction.credential) return {};
  if (!valid_credential_name(*transaction.credential_file)) return failure(kInvalidCredentialPath);
  const auto& bytes = *transaction.credential;
  std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!os::write_file_atomically(context.data_dir / *transaction.credential_file, content)) {
    return failure(kRecoverTokenFailed);
  }
  return {};
}

UpdateResult<void> run_verified_installer(HelperContext& context, const Package& package) {
  auto lock = wait_for_application_lock(context.data_dir, context.timings);
  if (!lock) return lock.error();
  // The lock stays in the context so that kill_replaced_process can drop it, and it outlives this
  // call on failure.
  context.application_lock = std::move(*lock);

  // The install directory comes from the transaction saved on disk, not from the caller's copy.
  auto transaction = load_transaction(transaction_path(context.data_dir));
  if (!transaction) return transaction.error();
  fs::path install_dir = transaction->executable.parent_path();
  if (install_dir.empty()) return failure(kInvalidInstallDir);

  // Checked again now, after the wait for the lock, and run from the very
  // bytes that were checked: the file on disk may have changed meanwhile.
  auto installer = open_verified_installer(context.data_dir, package, context.public_key);
  if (!installer) return installer.error();
  auto child = os::spawn_from_descriptor(installer->fd(), installer_arguments(*transaction), {.new_group = true});
  if (!child) return failure(kLaunchInstallerFailed);
  keep_child(context, std::move(*child));

  const auto deadline = Clock::now() + context.timings.installer_limit;
  for (;;) {
    auto ended = context.child->poll();
    if (!ended) return failure(kInstallerSupervisionFailed);
    if (*ended) {
      int code = **ended;
      // The child is forgotten once it has exited. The lock is released only after a zero exit
      // code, so a failed install keeps the lock.
      context.child.reset();
      if (code != 0) return failure(kInstallationFailed);
      context.application_lock.reset();
      return {};
    }
    // On timeout the installer's process tree is killed before the timeout is reported.
    if (Clock::now() >= deadline) {
      auto killed = kill_replaced_process(context);
      if (!killed) return killed.error();
      return failure(kInstallationTimedOut);
    }
    std::this_thread::sleep_for(context.timings.installer_poll);
  }
}

UpdateResult<void> relaunch_program(HelperContext& context, const Transaction& transaction) {
  std::error_code ec;
  // Removing the old health file keeps the records written before this relaunch from being read as
  // its answers.
  fs::remove(health_path(context.data_dir), ec);
  // A close marker left before this relaunch (say while the update waited for
  // the event's end) is not this relaunch's user closing it.
  fs::remove(deliberate_marker_path(context.data_dir, transaction.id), ec);
  auto child = os::spawn_process(
      transaction.executable,
      {"--tessil-transaction", transaction.id.hyphenated(), std::to_string(context.process_id)},
      {.new_group = true});
  if (!child) return failure(kRelaunchFailed);
  keep_child(context, std::move(*child));
  return {};
}

UpdateResult<std::optional<Health>> check_relaunched_program(HelperContext& context) {
  auto transaction = load_transaction(transaction_path(context.data_dir));
  if (!transaction) return transaction.error();
  auto marker = load_flag_record(deliberate_marker_path(context.data_dir, transaction->id));
  // A set close marker wins over everything else. It is reported as a record for the package now
  // running: the previous one while Recovering, else the target. It carries the largest serial.
  if (marker && *marker) {
    const Package& running =
        transaction->phase == TransactionPhase::Recovering ? transaction->previous : transaction->target;
    return std::optional<Health>(
        Health{transaction->id, running.release, std::numeric_limits<std::uint64_t>::max(), true, true});
  }
  std::optional<Health> record;
  if (auto health = load_health(health_path(context.data_dir))) record = std::move(*health);
  // A record saying the user closed the program is returned before the exit check, so an exit
  // after a deliberate close is not a failure.
  if (record && record->deliberate_exit) return record;

  if (!context.child) return failure(kProcessUnavailable);
  auto ended = context.child->poll();
  if (!ended) return failure(kSupervisionFailed);
  // An exit without a deliberate-close record counts as a crash, even if a health record exists.
  if (*ended) return failure(kExitedBeforeReadiness);
  return record;
}

UpdateResult<bool> wait_for_local_readiness(HelperContext& context, const Uuid& transaction, const Package& package) {
  const auto& timings = context.timings;
  const auto start = Clock::now();
  const auto deadline = start + timings.readiness_limit;
  std::optional<std::uint64_t> last_serial;
  Clock::time_point serial_seen{};
  // When the current run of ready records began; kNoStreak between runs.
  constexpr auto kNoStreak = Clock::time_point::min();
  auto streak_began = kNoStreak;
  for (;;) {
    const auto now = Clock::now();
    // Once a serial has been seen, the program must advance it within serial_stall, or it counts
    // as no longer answering.
    if (last_serial && now - serial_seen > timings.serial_stall) return failure(kStoppedAnswering);
    auto checked = check_relaunched_program(context);
    if (!checked) return checked.error();
    if (!*checked) {
      streak_began = kNoStreak;
    } else {
      const Health& health = **checked;
      // A record from another transaction or another release is refused outright rather than
      // ignored.
      if (health.attempt != transaction || health.release != package.release) return failure(kUnexpectedRelease);
      if (health.deliberate_exit) return false;
      bool advanced = !last_serial || health.serial != *last_serial;
      if (advanced) {
        last_serial = health.serial;
        serial_seen = now;
      }
      if (!health.ready) {
        streak_began = kNoStreak;
      } else if (advanced || streak_began != kNoStreak) {
        if (streak_began == kNoStreak) streak_began = now;
        if (now - streak_began >= timings.ready_streak) return true;
      }
    }
    // The deadline is checked after the record, so a streak completing on the last poll still
    // succeeds.
    if (now >= deadline) return failure(kNotLocallyReady);
    std::this_thread::sleep_for(timings.readiness_poll);
  }
}

UpdateResult<void> kill_replaced_process(HelperContext& context) {
  // The child is taken out of the context first, so it is no longer supervised even if the poll
  // fails.
  if (auto child = std::exchange(context.child, std::nullopt)) {
    auto ended = child->poll();
    if (!ended) return failure(kInspectReplacedFailed);
    if (!*ended) child->kill_tree();
  }
  context.application_lock.reset();
  // The lock is waited for again and then dropped on return; getting it shows that no process
  // still holds it.
  auto lock = wait_for_application_lock(context.data_dir, context.timings);
  if (!lock) return lock.error();
  return {};
}

UpdateResult<void> save_transaction_progress(HelperContext& context, const Transaction& transaction) {
  // For terminal phases the inventory is saved before the transaction. If the inventory save
  // fails, the transaction is not saved as terminal.
  if (is_terminal(transaction.phase)) {
    Inventory inventory = load_inventory(context.data_dir);
    update_inventory(inventory, transaction);
    if (auto saved = save_inventory(context.data_dir, inventory); !saved) return saved.error();
    tidy_recovery_folder(context.data_dir, transaction);
  }
  return save_transaction(transaction_path(context.data_dir), transaction);
}

}  // namespace tessil
