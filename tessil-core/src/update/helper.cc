#include "update/helper.h"

#include "update/release.h"
#include "update/startup.h"

namespace tessil {
namespace {

namespace fs = std::filesystem;

UpdateError failure(std::string_view text) { return update_error(std::string(text)); }

}  // namespace

RecoveryTimings RecoveryTimings::standard() { return RecoveryTimings{}; }

UpdateResult<fs::path> stage_recovery_helper(const fs::path& data_dir) {
  TessilReleaseIdentity identity = current_release_identity();
  if (!is_valid_release_identity(identity)) return failure(kNoReleaseIdentity);
  fs::path helper = recovery_directory(data_dir) / ("helper-" + identity.source_sha + ".exe");
  std::error_code ec;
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
  if (auto record = load_transaction(transaction_path(data_dir)); !record) return record.error();
  auto helper = stage_recovery_helper(data_dir);
  if (!helper) return helper.error();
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
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return run_recovery_helper_if_requested(arguments);
}

bool run_recovery_helper_if_requested(const std::vector<std::string>& arguments) {
  if (arguments.size() < 2 || arguments[1] != kRecoverySwitch) return false;
  return true;
}

}  // namespace tessil
