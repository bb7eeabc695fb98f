#pragma once

#include "service/model/lease.h"
#include "update/recovery_records.h"
#include "update/release.h"
#include "update/signature.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace tessil {

class Controller;

inline constexpr std::string_view kInvalidCachedRelease = "Invalid cached release.";

// A package whose release is a valid identity and whose size is 1 to the installer limit.
bool package_valid_for_checking(const Package& package);

// Checks the retained installer of the package's release against the package.
UpdateResult<void> verify_retained_installer(const std::filesystem::path& data_dir, const Package& package,
                                             std::string_view public_key);
// The same check, keeping the checked bytes sealed for running (see VerifiedInstaller).
UpdateResult<VerifiedInstaller> open_verified_installer(const std::filesystem::path& data_dir,
                                                        const Package& package, std::string_view public_key);

// The inventory whose last good package is a verified installer of the running
// release, fetching that installer and saving the inventory when needed.
boost::asio::awaitable<UpdateResult<Inventory>> ensure_verified_baseline(UpdateService service,
                                                                        std::filesystem::path data_dir);

// Removes every retained installer of the recovery folder but those of `keep`.
// Helper copies and files of other kinds are never touched.
UpdateResult<void> prune_installer_cache(const std::filesystem::path& data_dir, const std::vector<Package>& keep);

// What choose_update_candidate reports when it picks nothing and no transaction is pending.
enum class IdleUpdateStatus { Current, Recovered, Failed };

// The release to install, or none. `report_idle` is called (with the running
// version and no error to report) only when nothing is chosen and no transaction
// is prepared or active.
std::optional<TessilReleaseIdentity> choose_update_candidate(const std::filesystem::path& data_dir,
                                                             const std::optional<TessilReleaseIdentity>& candidate,
                                                             bool rollback,
                                                             const std::function<void(IdleUpdateStatus)>& report_idle);

// The same, reporting the idle status to the controller as the running version with no error.
std::optional<TessilReleaseIdentity> choose_update_candidate(const Controller& controller,
                                                             const std::filesystem::path& data_dir,
                                                             const std::optional<TessilReleaseIdentity>& candidate,
                                                             bool rollback);

// RFC 3339 date-times compared as instants; false when either does not parse.
bool rfc3339_earlier(std::string_view earlier, std::string_view later);
// A command is live when the answer's server time is strictly before its expiry.
bool command_is_live(const TessilDesktopCommand& command, std::string_view server_time);
// The answer's command when it is live.
std::optional<TessilDesktopCommand> keep_live_command(const TessilControlResponse& response);
bool command_still_valid(const TessilControlResponse& latest, std::string_view request_id,
                         const TessilReleaseIdentity& target);
bool website_command_supersedes(const Transaction& transaction, const TessilControlResponse& latest);
bool release_not_quarantined(const std::optional<TessilReleaseIdentity>& failed, const TessilReleaseIdentity& target,
                             bool website);

}  // namespace tessil
