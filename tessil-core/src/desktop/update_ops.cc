/*
 * Functions through which the update side reads and replaces the controller's shared state under
 * its lock. The settings and credential copied in retain_connection_for_update are what an update
 * transaction keeps, and set_update_status and set_recovery_status overwrite the fields that the
 * installation checks in begin_install read.
 */
#include "desktop/update_ops.h"

#include "base/version.h"

namespace tessil {

TextResult<std::string> token_for_control(const Controller& controller, KeyringUnlock unlock) {
  // The lock is a temporary here, so it is released at the end of this statement, before the token
  // is read below.
  std::optional<Pairing> pairing = controller.lock()->settings.pairing;
  if (!pairing) return ErrorText{std::string(kSaveConnectionFirst)};
  // Opening the token asks the desktop keyring, another process, with its own
  // time limit: the lock is not held for that, so the page's poll never waits
  // on it.
  return read_saved_token(controller.data_dir(), *pairing, unlock);
}

TextResult<ActionGuard> begin_install(const Controller& controller, bool force) {
  StateLock state = controller.lock();
  if (state->closing) return ErrorText{"The Tessil is closing."};
  if (state->action != CurrentAction::None) return ErrorText{"Wait for the current Tessil action to finish."};
  if (state->settings_error) return ErrorText{"Saved connection must be repaired first."};
  // `force` lifts only this last refusal; closing, a running action and a broken saved connection
  // still refuse a forced install.
  if (state->event_protected && !force) return ErrorText{"Automatic installation is protected by the current event."};
  // The status and error are set under the same lock that made the checks, before the action is
  // claimed.
  state->update.status = UpdateStatus::Installing;
  state->update.error.reset();
  return begin_action(controller, *state, CurrentAction::Install);
}

void set_recovery_status(const Controller& controller, bool event_protected, bool recovery_ready,
                         std::optional<std::string> last_good_version) {
  StateLock state = controller.lock();
  state->event_protected = event_protected;
  state->recovery_ready = recovery_ready;
  state->last_good_version = std::move(last_good_version);
}

void set_update_status(const Controller& controller, UpdateStatus status, std::optional<std::string> version,
                       std::optional<std::string> error) {
  StateLock state = controller.lock();
  // The failure is logged under the same lock, before the new status replaces the old one.
  if (error) {
    std::string line = "Tessil update ";
    line += update_status_label(status);
    line += " failed (installed version=" + std::string(program_version()) + "): ";
    line += *error;
    log_error(*state, line);
  }
  // The whole record is replaced, so a call without `error` also clears any earlier error.
  state->update = Update{status, std::move(version), std::move(error)};
}

TextResult<RetainedConnection> retain_connection_for_update(const Controller& controller) {
  StateLock state = controller.lock();
  RetainedConnection retained;
  try {
    // A throw while turning the settings into JSON is reported only as the fixed text; the
    // exception's own message is dropped.
    retained.settings = write_settings_value(state->settings);
  } catch (const std::exception&) {
    return ErrorText{"Could not retain connection settings."};
  }
  // Without a pairing the result carries the settings alone, with both credential members left
  // empty.
  if (!state->settings.pairing) return retained;
  const Uuid& credential = state->settings.pairing->credential;
  auto path = credential_path(controller.data_dir(), credential);
  auto bytes = read_protected_token(path);
  // A token file that cannot be read fails the whole call; the settings already written are not
  // returned.
  if (!bytes) return bytes.error();
  // Only the file name is kept, not the data directory it was read from.
  retained.credential_file = path.filename().string();
  retained.credential.emplace(bytes->begin(), bytes->end());
  return retained;
}

}  // namespace tessil
