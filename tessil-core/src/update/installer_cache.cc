/*
 * Manages the installers kept in the recovery folder and the choices made around them. Packages
 * are checked against their size and signature before use, and the running release is made the
 * verified baseline, fetching it when missing. Installers no longer wanted are pruned, and the
 * next release to install is picked. Small predicates decide whether a control answer's command is
 * live, still matches a request, supersedes a prepared transaction, or may target a quarantined
 * release. Command expiry is judged against the answer's server time, not the local clock.
 */
#include "update/installer_cache.h"

#include "desktop/local_time.h"
#include "desktop/update_ops.h"
#include "update/manifest.h"
#include "base/utf8.h"

#include <system_error>

namespace tessil {
namespace fs = std::filesystem;

namespace {

UpdateError failure(std::string_view text) { return update_error(std::string(text)); }

// The retained installer of a package that is valid for checking, or the first refusal.
UpdateResult<VerifiedInstaller> open_checked(const fs::path& data_dir, const Package& package,
                                             std::string_view public_key) {
  // The package's own fields are checked before the file is opened. For example, a size of 0 is
  // refused without touching the disk.
  if (!package_valid_for_checking(package)) return failure(kInvalidCachedRelease);
  return verify_installer_file(retained_installer_path(data_dir, package.release), package.size, package.signature,
                               package.release.version, public_key);
}

// Only UTF-8 names ending in the retained installer extension count; helper copies share the
// folder and are skipped.
bool is_retained_installer_name(const fs::path& name) {
  const std::string text = name.string();
  return is_valid_utf8(text) && text.size() >= kRetainedInstallerExtension.size() &&
         text.ends_with(kRetainedInstallerExtension) && !text.starts_with("helper-");
}

}  // namespace

bool package_valid_for_checking(const Package& package) {
  return is_valid_release_identity(package.release) && package.size >= 1 && package.size <= kMaxInstallerBytes;
}

UpdateResult<void> verify_retained_installer(const fs::path& data_dir, const Package& package,
                                             std::string_view public_key) {
  auto verified = open_checked(data_dir, package, public_key);
  if (!verified) return verified.error();
  return {};
}

UpdateResult<VerifiedInstaller> open_verified_installer(const fs::path& data_dir, const Package& package,
                                                        std::string_view public_key) {
  return open_checked(data_dir, package, public_key);
}

boost::asio::awaitable<UpdateResult<Inventory>> ensure_verified_baseline(UpdateService service,
                                                                        fs::path data_dir) {
  Inventory inventory = load_inventory(data_dir);
  const TessilReleaseIdentity running = current_release_identity();
  // The fast path needs the last good package to be the running release and to still verify on
  // disk; otherwise the installer is fetched again.
  if (inventory.last_good && inventory.last_good->release == running &&
      verify_retained_installer(data_dir, *inventory.last_good, service.public_key)) {
    co_return inventory;
  }
  auto package = co_await fetch_release_package(service, data_dir, running);
  if (!package) co_return package.error();
  // A last good package of a different release is moved to rollback before being replaced by the
  // running release.
  if (inventory.last_good && inventory.last_good->release != running) inventory.rollback = inventory.last_good;
  inventory.last_good = *package;
  if (auto saved = save_inventory(data_dir, inventory); !saved) co_return saved.error();
  co_return inventory;
}

UpdateResult<void> prune_installer_cache(const fs::path& data_dir, const std::vector<Package>& keep) {
  std::error_code ec;
  fs::directory_iterator it(recovery_directory(data_dir), ec);
  // A listing error at any point ends the prune with a failure. A file that cannot be removed is
  // skipped silently.
  if (ec) return failure("Could not inspect the installer cache.");
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return failure("Could not inspect the installer cache.");
    const fs::path& path = it->path();
    if (!is_retained_installer_name(path.filename())) continue;
    bool kept = false;
    // Files are matched by exact path against each kept package's retained installer path.
    for (const Package& package : keep) kept = kept || path == retained_installer_path(data_dir, package.release);
    if (kept) continue;
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  if (ec) return failure("Could not inspect the installer cache.");
  return {};
}

std::optional<TessilReleaseIdentity> choose_update_candidate(const fs::path& data_dir,
                                                             const std::optional<TessilReleaseIdentity>& candidate,
                                                             bool rollback,
                                                             const std::function<void(IdleUpdateStatus)>& report_idle) {
  auto transaction = load_transaction(transaction_path(data_dir));
  // While a transaction is pending nothing is chosen and nothing is reported.
  if (transaction && is_pending(transaction->phase)) return std::nullopt;
  // A rollback candidate is taken whatever its version; any other candidate must be newer than the
  // running version.
  if (candidate && rollback) return candidate;
  if (candidate && version_is_newer(candidate->version, current_release_identity().version)) return candidate;
  IdleUpdateStatus status = IdleUpdateStatus::Current;
  // The last transaction's outcome, Recovered or Failed, is reported; in any other case the status
  // is Current.
  if (transaction && transaction->phase == TransactionPhase::Recovered) status = IdleUpdateStatus::Recovered;
  if (transaction && transaction->phase == TransactionPhase::Failed) status = IdleUpdateStatus::Failed;
  if (report_idle) report_idle(status);
  return std::nullopt;
}

std::optional<TessilReleaseIdentity> choose_update_candidate(const Controller& controller, const fs::path& data_dir,
                                                             const std::optional<TessilReleaseIdentity>& candidate,
                                                             bool rollback) {
  return choose_update_candidate(data_dir, candidate, rollback, [&](IdleUpdateStatus idle) {
    UpdateStatus status = idle == IdleUpdateStatus::Recovered ? UpdateStatus::Recovered
                          : idle == IdleUpdateStatus::Failed  ? UpdateStatus::Failed
                                                              : UpdateStatus::Current;
    set_update_status(controller, status, current_release_identity().version, std::nullopt);
  });
}

bool rfc3339_earlier(std::string_view earlier, std::string_view later) {
  auto a = parse_rfc3339(earlier);
  auto b = parse_rfc3339(later);
  // False also when the two instants are equal, so a command whose expiry equals the server time
  // is not live.
  return a && b && *a < *b;
}

bool command_is_live(const TessilDesktopCommand& command, std::string_view server_time) {
  return rfc3339_earlier(server_time, command.expires_at);
}

std::optional<TessilDesktopCommand> keep_live_command(const TessilControlResponse& response) {
  if (response.command && command_is_live(*response.command, response.server_time)) return response.command;
  return std::nullopt;
}

bool command_still_valid(const TessilControlResponse& latest, std::string_view request_id,
                         const TessilReleaseIdentity& target) {
  // The command must still be the same request for the same target, and live at the latest
  // answer's server time.
  return latest.command && latest.command->request_id == request_id && latest.command->target == target &&
         command_is_live(*latest.command, latest.server_time);
}

bool website_command_supersedes(const Transaction& transaction, const TessilControlResponse& latest) {
  // Only a prepared transaction that did not come from a request gives way, and any live command
  // replaces it.
  return transaction.phase == TransactionPhase::Prepared && !transaction.request_id &&
         keep_live_command(latest).has_value();
}

bool release_not_quarantined(const std::optional<TessilReleaseIdentity>& failed, const TessilReleaseIdentity& target,
                             bool website) {
  // Commands from the website may target a quarantined release; other updates must avoid the
  // failed one.
  return website || !failed || *failed != target;
}

}  // namespace tessil
