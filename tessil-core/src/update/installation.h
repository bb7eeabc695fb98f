#pragma once

// The steps with which the recovery helper carries out one transaction: put
// the transaction's settings and token back, run the retained installer
// silently, relaunch the installed program under supervision, decide from its
// readiness records whether the version is kept, stop a process that must go,
// and save each phase (with the inventory and a tidy recovery folder at the
// end). All on the helper's single thread; failures are texts.

#include "update/helper.h"
#include "update/recovery_records.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessil {

inline constexpr std::string_view kInvalidCredentialPath = "Invalid recovery credential path.";
inline constexpr std::string_view kRecoverTokenFailed = "Could not recover the Tessil Token.";
inline constexpr std::string_view kInvalidInstallDir = "Invalid Tessil install directory.";
inline constexpr std::string_view kLaunchInstallerFailed = "Could not launch the verified installer.";
inline constexpr std::string_view kInstallerSupervisionFailed = "Installer supervision failed.";
inline constexpr std::string_view kInstallationFailed = "Tessil installation failed.";
inline constexpr std::string_view kInstallationTimedOut = "Tessil installation timed out.";
inline constexpr std::string_view kRelaunchFailed = "Could not relaunch the Tessil.";
inline constexpr std::string_view kProcessUnavailable = "Tessil process unavailable.";
inline constexpr std::string_view kSupervisionFailed = "Tessil supervision failed.";
inline constexpr std::string_view kExitedBeforeReadiness = "The Tessil exited before readiness.";
inline constexpr std::string_view kUnexpectedRelease = "Unexpected Tessil release answered readiness.";
inline constexpr std::string_view kStoppedAnswering = "The Tessil stopped answering local readiness.";
inline constexpr std::string_view kNotLocallyReady = "The Tessil did not become locally ready.";
inline constexpr std::string_view kInspectReplacedFailed = "Could not inspect the replaced process.";

// The installer's switches, in order: silent, update, recovery when asked, and
// the install directory last, unquoted.
std::vector<std::string> installer_arguments(const Transaction& transaction);

// Installs the target (or, on rollback, the previous package), relaunches and
// supervises it. True: the relaunched program became ready and is kept; false:
// the user closed it.
UpdateResult<bool> install_package(HelperContext& context, Transaction& transaction, bool rollback);

UpdateResult<void> restore_settings_and_credential(HelperContext& context, const Transaction& transaction);
UpdateResult<void> run_verified_installer(HelperContext& context, const Package& package);
UpdateResult<void> relaunch_program(HelperContext& context, const Transaction& transaction);
UpdateResult<bool> wait_for_local_readiness(HelperContext& context, const Uuid& transaction, const Package& package);
UpdateResult<std::optional<Health>> check_relaunched_program(HelperContext& context);
UpdateResult<void> kill_replaced_process(HelperContext& context);
UpdateResult<void> save_transaction_progress(HelperContext& context, const Transaction& transaction);

}  // namespace tessil
