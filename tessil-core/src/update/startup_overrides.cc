/*
 * Holds the process's single set of test overrides and answers the updater key, the update switch
 * and scaled waits from it. install_update_overrides fills the static copy once and then publishes
 * it with a release store. Every reader goes through installed() with an acquire load, so until
 * installation each query falls back to the compiled key and the standard times.
 */
#include "update/startup_overrides.h"

#include "update/release.h"

#include <algorithm>
#include <atomic>

namespace tessil {
namespace {

// Written once before any reader exists; the flag publishes it.
UpdateOverrides& stored_overrides() {
  static UpdateOverrides overrides;
  return overrides;
}
std::atomic<bool> g_installed{false};

const UpdateOverrides* installed() {
  return g_installed.load(std::memory_order_acquire) ? &stored_overrides() : nullptr;
}

}  // namespace

bool install_update_overrides(UpdateOverrides overrides) {
  // The range is checked before claiming, so a rejected divisor leaves the claim free for a later
  // valid call.
  if (overrides.time_divisor < 1 || overrides.time_divisor > kMaxTimeDivisor) return false;
  static std::atomic<bool> claimed{false};
  // Only the first call that passes the range check gets past this exchange, even when calls race.
  if (claimed.exchange(true)) return false;
  stored_overrides() = std::move(overrides);
  g_installed.store(true, std::memory_order_release);
  return true;
}

bool update_overrides_installed() { return installed() != nullptr; }

std::string_view updater_public_key() {
  const UpdateOverrides* o = installed();
  if (o && !o->updater_public_key.empty()) return o->updater_public_key;
  return compiled_updater_public_key();
}

bool updates_enabled() {
  // A build that cannot say which release it is never reports nor updates.
  return is_valid_release_identity(current_release_identity()) &&
         updater_public_key().find_first_not_of(" \t\r\n\f\v") != std::string_view::npos;
}

std::chrono::milliseconds scaled_update_time(std::chrono::milliseconds standard) {
  const UpdateOverrides* o = installed();
  // For example, the 2000 ms health interval with divisor 100 becomes 20 ms; a result that rounds
  // to 0 is raised to 1 ms.
  if (!o || o->time_divisor == 1) return standard;
  return std::max(std::chrono::milliseconds(1), standard / o->time_divisor);
}

}  // namespace tessil
