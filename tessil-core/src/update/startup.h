#pragma once

// Start-up's ownership of the data directory: the private directory, the
// hand-back of an interrupted update to the recovery helper, the sign-in start,
// the application lock, the diagnostics outbox's folder and its delivery, the
// update request queue, resuming collection and the update tasks. One
// synchronous step on the main thread, after the controller exists and before
// the window's event loop runs.

#include "desktop/update_requests.h"
#include "update/platform.h"
#include "update/recovery_records.h"
#include "base/uuid.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessil {

class AppHandle;
class Controller;

inline constexpr std::string_view kCreateDataDirFailed = "Could not create the Tessil directory.";
inline constexpr std::string_view kAccountUnavailable = "User account unavailable.";
inline constexpr std::string_view kProtectDataDirFailed = "Could not protect the Tessil recovery directory.";
inline constexpr std::string_view kLocateExecutableFailed = "Could not locate the Tessil executable.";
inline constexpr std::string_view kRegisterSigninFailed = "Could not register desktop sign-in recovery.";
inline constexpr std::string_view kLockDirectoryFailed = "Could not create Tessil directory.";
inline constexpr std::string_view kLockOpenFailed = "Could not open Tessil ownership lock.";
inline constexpr std::string_view kLockHeld = "Another Tessil process owns this installation.";

inline constexpr std::string_view kApplicationLockName = "application.lock";
inline constexpr std::string_view kRelaunchSwitch = "--tessil-transaction";

// The held "application.lock" of the data directory. Kept by the shell for the
// life of the process; the lock ends with the process.
struct ApplicationLock {
  std::shared_ptr<os::FileLock> handle;
};

// The shell's shared state that carries update requests from the commands to
// the control task.
struct Control {
  UpdateRequestQueue update_requests;
};

// A start by the recovery helper after an installation: the transaction it
// belongs to and, when given, the helper's process identifier.
struct RelaunchArguments {
  Uuid transaction;
  std::optional<std::uint32_t> helper_process;
};

// Program path first. Nothing unless the second argument is exactly the
// relaunch switch and the third parses as a UUID.
std::optional<RelaunchArguments> parse_relaunch_arguments(const std::vector<std::string>& arguments);

// What start-up does about the transaction record it found.
enum class StartupDecision {
  RegisterSignin,  // no pending update: write the sign-in start and go on
  Continue,        // a pending update this start may run beside: go on without registering
  HandToHelper,    // an interrupted update: launch the helper and exit
};

StartupDecision decide_startup(const std::optional<Transaction>& record,
                               const std::optional<RelaunchArguments>& relaunch);

// Creates `dir`, makes it private to the current user and checks the account.
UpdateResult<void> protect_data_directory(const std::filesystem::path& dir);

// Creates `dir`, opens `dir`/`name` and locks it exclusively without waiting.
UpdateResult<os::FileLock> lock_installation(const std::filesystem::path& dir, std::string_view name);

// Points the sign-in start at `command` (program first, then its arguments).
UpdateResult<void> register_signin_recovery(const std::vector<std::string>& command);

// The installation identifier, created and saved on first use (or when the
// saved one cannot be read).
UpdateResult<std::string> load_installation_id(const std::filesystem::path& data_dir);

// The first steps of start-up that need nothing of the controller: protect the
// directory, read the record, decide, register, lock. `arguments` is the
// process's command line. On HandToHelper no lock is taken.
struct Ownership {
  StartupDecision decision = StartupDecision::RegisterSignin;
  std::optional<Transaction> record;
  std::optional<RelaunchArguments> relaunch;
  os::FileLock lock;
};
UpdateResult<Ownership> take_ownership(const std::filesystem::path& data_dir, const std::vector<std::string>& arguments);

// The whole start-up step. Nothing on success (the shell holds ApplicationLock
// and Control, and diagnostics delivery and the update tasks run; or the
// program was asked to exit with code 0 to let the helper finish an update);
// otherwise the failure text. Delivery starts only once the lock is held: a
// refused start or a hand-over to the helper never delivers.
std::optional<std::string> setup_control(AppHandle& app, const Controller& controller);

// The line that says why the outbox's disk thread did not get its folder, before
// the queue's text; the outbox then runs without its limits.
inline constexpr std::string_view kOutboxNotTakenPrefix =
    "The diagnostics outbox could not take over its folder and keeps no limits: ";

// The line that says why collection did not resume, before the start's text.
inline constexpr std::string_view kResumeFailedPrefix = "Tessil could not resume collection: ";

// Resumes collection when the saved settings ask for it, as one synchronous
// step that never prompts. A start that fails puts its reason in the activity
// log; the result is false for such a start unless only a locked keyring kept
// it from collecting, which is no fault of the version that started.
bool resume_collection(const Controller& controller);

}  // namespace tessil
