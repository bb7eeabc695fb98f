#include "update/startup.h"

#include "desktop/app_handle.h"
#include "desktop/collection.h"
#include "desktop/controller.h"
#include "desktop/desktop_state.h"
#include "desktop/file_io.h"
#include "desktop/shutdown.h"
#include "desktop/token_store.h"
#include "diagnostics/outbox_command.h"
#include "update/control_task.h"
#include "update/supervised.h"
#include "update/helper.h"

#include <thread>

namespace tessil {
namespace {

namespace fs = std::filesystem;

UpdateError failure(std::string_view text) { return update_error(std::string(text)); }

void start_supervision(const Controller& controller, const fs::path& data_dir, bool auto_start_ok, const Uuid& id,
                       std::optional<std::uint32_t> helper_process) {
  spawn_task(controller.executor(), run_health_task(data_dir, controller, auto_start_ok, id));
  if (helper_process) {
    std::thread([data_dir, pid = *helper_process] { watch_recovery_helper(data_dir, pid); }).detach();
  }
}

// Temporary files of writes that a kill or a crash cut short, once the data
// directory is ours. The recovery folder is shared with the helper, whose writes
// there are its own: it is tidied only while no helper holds "helper.lock". The
// diagnostics folder belongs to the outbox's disk thread, which tidies it when told.
void remove_interrupted_writes(const fs::path& data_dir) {
  remove_leftover_temporaries(data_dir);
  const fs::path recovery = recovery_directory(data_dir);
  std::error_code ec;
  if (!fs::is_directory(recovery, ec)) return;
  auto no_helper = os::try_lock_file(recovery / kHelperLockName);
  if (no_helper) remove_leftover_temporaries(recovery);
}

// The outbox's folder is the disk thread's: it tidies it and applies its limits
// itself, now that the data directory is ours. Only now may delivery send and
// remove the folder's records: before, they may be another running program's.
void take_outbox(const Controller& controller) {
  {
    StateLock state = controller.lock();
    if (auto failed = send_outbox_command(state->outbox, outbox_command::TakeFolder{})) {
      log_error(*state, std::string(kOutboxNotTakenPrefix) + *failed);
    }
  }
  ensure_diagnostics_delivery(controller);
}

void start_control(AppHandle& app, const Controller& controller, const fs::path& data_dir,
                   UpdateRequestReceiver receiver) {
  spawn_task(controller.executor(), run_control_task(app, data_dir, controller, std::move(receiver)));
}

}  // namespace

bool resume_collection(const Controller& controller) {
  if (!desktop_state(controller).collection_requested) return true;
  auto started = start_collection_now(controller);
  if (started) return true;
  // Otherwise the Tessil would sit stopped with no word while the settings ask
  // for collection. The reason tells the operator to press Start, which may
  // unlock the keyring where this step never prompts.
  StateLock state = controller.lock();
  log_error(*state, std::string(kResumeFailedPrefix) + started.error().text);
  // The keyring is still locked after an automatic sign-in, the usual start of
  // a timing PC and the one that finishes an interrupted update. That says
  // nothing about this version: counting it would have the recovery helper
  // stop a version that works.
  return started.error().text == kKeyringLockedText;
}

std::optional<RelaunchArguments> parse_relaunch_arguments(const std::vector<std::string>& arguments) {
  if (arguments.size() < 3 || arguments[1] != kRelaunchSwitch) return std::nullopt;
  auto id = Uuid::parse(arguments[2]);
  if (!id) return std::nullopt;
  RelaunchArguments relaunch{*id, std::nullopt};
  if (arguments.size() >= 4) relaunch.helper_process = os::parse_process_id(arguments[3]);
  return relaunch;
}

StartupDecision decide_startup(const std::optional<Transaction>& record,
                               const std::optional<RelaunchArguments>& relaunch) {
  if (!record || is_terminal(record->phase)) return StartupDecision::RegisterSignin;
  if (record->phase == TransactionPhase::Prepared || !record->acknowledged) return StartupDecision::Continue;
  if (relaunch && relaunch->transaction == record->id) return StartupDecision::Continue;
  return StartupDecision::HandToHelper;
}

UpdateResult<void> protect_data_directory(const fs::path& dir) {
  if (!os::create_directories(dir)) return failure(kCreateDataDirFailed);
  if (!os::current_account_name()) return failure(kAccountUnavailable);
  if (!os::make_directory_private(dir)) return failure(kProtectDataDirFailed);
  return {};
}

UpdateResult<os::FileLock> lock_installation(const fs::path& dir, std::string_view name) {
  if (!os::create_directories(dir)) return failure(kLockDirectoryFailed);
  auto lock = os::try_lock_file(dir / name);
  if (lock) return std::move(*lock);
  return failure(lock.error() == os::LockFailure::Open ? kLockOpenFailed : kLockHeld);
}

UpdateResult<void> register_signin_recovery(const std::vector<std::string>& command) {
  if (!os::write_autostart_entry(os::autostart_entry_path(), command)) return failure(kRegisterSigninFailed);
  return {};
}

UpdateResult<std::string> load_installation_id(const fs::path& data_dir) {
  auto saved = load_installation_record(installation_path(data_dir));
  if (saved) return saved->hyphenated();
  Uuid fresh = Uuid::new_v4();
  auto written = save_installation_record(installation_path(data_dir), fresh);
  if (!written) return written.error();
  return fresh.hyphenated();
}

UpdateResult<Ownership> take_ownership(const fs::path& data_dir, const std::vector<std::string>& arguments) {
  if (auto protect = protect_data_directory(data_dir); !protect) return protect.error();

  Ownership ownership;
  if (auto record = load_transaction(transaction_path(data_dir))) ownership.record = std::move(*record);
  ownership.relaunch = parse_relaunch_arguments(arguments);
  ownership.decision = decide_startup(ownership.record, ownership.relaunch);

  switch (ownership.decision) {
    case StartupDecision::HandToHelper:
      return ownership;
    case StartupDecision::RegisterSignin: {
      auto executable = os::current_executable();
      if (!executable) return failure(kLocateExecutableFailed);
      if (auto registered = register_signin_recovery({executable->string()}); !registered) {
        return registered.error();
      }
      break;
    }
    case StartupDecision::Continue:
      break;
  }

  auto lock = lock_installation(data_dir, kApplicationLockName);
  if (!lock) return lock.error();
  ownership.lock = std::move(*lock);
  remove_interrupted_writes(data_dir);
  return ownership;
}

std::optional<std::string> setup_control(AppHandle& app, const Controller& controller) {
  const fs::path& data_dir = controller.data_dir();
  auto ownership = take_ownership(data_dir, os::process_arguments());
  if (!ownership) return ownership.error().message;

  if (ownership->decision == StartupDecision::HandToHelper) {
    if (auto launched = launch_recovery_helper(data_dir); !launched) return launched.error().message;
    app.exit(0);
    return std::nullopt;
  }

  app.manage(ApplicationLock{std::make_shared<os::FileLock>(std::move(ownership->lock))});
  take_outbox(controller);
  UpdateRequestQueue queue(controller.executor());
  auto receiver = queue.take_receiver();
  app.manage(Control{queue});

  bool auto_start_ok = resume_collection(controller);

  const auto& record = ownership->record;
  const auto& relaunch = ownership->relaunch;
  if (record && relaunch && relaunch->transaction == record->id && is_pending(record->phase)) {
    start_supervision(controller, data_dir, auto_start_ok, relaunch->transaction, relaunch->helper_process);
  }
  start_control(app, controller, data_dir, std::move(*receiver));
  return std::nullopt;
}

}  // namespace tessil
