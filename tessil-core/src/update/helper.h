#pragma once

// The recovery helper: a copy of the program kept in the recovery folder and
// started with "--tessil-recovery". It waits for the desktop program to end,
// then drives the pending transaction to an end (installing the target, or
// rolling back once to the previous package), and points the sign-in start at
// the right program. It runs on the main thread with no window, no
// asynchronous runtime and no network; what it did is found on disk.

#include "update/platform.h"
#include "update/recovery_records.h"
#include "update/release.h"
#include "update/startup_overrides.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessil {

inline constexpr std::string_view kRecoverySwitch = "--tessil-recovery";
inline constexpr std::string_view kHelperLockName = "helper.lock";

inline constexpr std::string_view kNoReleaseIdentity = "This build has no recovery release identity.";
inline constexpr std::string_view kCreateRecoveryDirFailed = "Could not create the recovery directory.";
inline constexpr std::string_view kLocateTessilFailed = "Could not locate the Tessil.";
inline constexpr std::string_view kReadExecutableFailed = "Could not read the Tessil executable.";
inline constexpr std::string_view kRetainHelperFailed = "Could not retain the recovery helper.";
inline constexpr std::string_view kCommitHelperFailed = "Could not commit the recovery helper.";
inline constexpr std::string_view kLaunchHelperFailed = "Could not launch the recovery helper.";
inline constexpr std::string_view kPreviousNotExited = "The previous Tessil has not exited.";
inline constexpr std::string_view kRestartFailed = "Could not restart the Tessil control loop.";
inline constexpr std::string_view kRecoveryAlreadyAttempted = "Recovery already attempted; manual repair is required.";
inline constexpr std::string_view kPreviousNotClosed = "The previous Tessil has not closed.";

// The helper's waits and time limits, all on the monotonic clock.
struct RecoveryTimings {
  std::chrono::milliseconds previous_exit{60'000};
  std::chrono::milliseconds lock_wait{45'000};
  std::chrono::milliseconds lock_retry{200};
  std::chrono::milliseconds installer_limit{180'000};
  std::chrono::milliseconds installer_poll{200};
  std::chrono::milliseconds readiness_limit{90'000};
  std::chrono::milliseconds readiness_poll{2'000};
  std::chrono::milliseconds ready_streak{30'000};
  std::chrono::milliseconds serial_stall{10'000};

  // The production values (shortened only by a test build's overrides). Unit
  // tests build their own.
  static RecoveryTimings standard();
};

// The helper's working state for one run. Destroying it closes what it holds;
// a child still in it is left running.
struct HelperContext {
  std::filesystem::path data_dir;
  std::optional<os::FileLock> application_lock;
  std::optional<os::ChildProcess> child;
  RecoveryTimings timings = RecoveryTimings::standard();
  // The key that proves installers before they run.
  std::string public_key = std::string(updater_public_key());
  // The helper's own process identifier, passed to the relaunched program.
  std::uint32_t process_id = os::current_process_id();
};

// Copies the running executable to recovery/helper-<source_sha> once per build.
UpdateResult<std::filesystem::path> stage_recovery_helper(const std::filesystem::path& data_dir);

// Stages the helper, points the sign-in start at it and starts it for the
// pending transaction, passing this process's identifier. Not waited for.
UpdateResult<void> launch_recovery_helper(const std::filesystem::path& data_dir);

// The program's entry calls this first. False: not helper mode, start the
// desktop program. True: the helper has run; the process ends with code 0.
bool run_recovery_helper_if_requested(int argc, char** argv);
bool run_recovery_helper_if_requested(const std::vector<std::string>& arguments);

// Waits (within the context's lock_wait) for "application.lock" to be free and
// returns it held.
UpdateResult<os::FileLock> wait_for_application_lock(const std::filesystem::path& data_dir,
                                                     const RecoveryTimings& timings);

// Drives `transaction` to a terminal phase: one forward attempt from
// "prepared", at most one rollback.
UpdateResult<void> run_recovery(HelperContext& context, Transaction& transaction);

}  // namespace tessil
