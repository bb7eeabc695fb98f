#pragma once

// What the update side reads from and reports to the controller. Each
// operation takes the controller lock for one short section.

#include "desktop/controller.h"
#include "desktop/desktop_state.h"
#include "desktop/settings.h"
#include "desktop/token_store.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessil {

// The saved connection as an update transaction keeps it.
struct RetainedConnection {
  boost::json::value settings;                           // the members of "settings.json"
  std::optional<std::string> credential_file;            // "credential-<uuid>.bin"; none without a pairing
  std::optional<std::vector<std::uint8_t>> credential;   // the token file as stored (still sealed)
};

// The saved token for a control request: "Save a connection first." without a
// pairing, else the token store's text. Takes the lock only to copy the
// pairing; the token is opened after it is released, prompting to unlock a
// locked keyring only when `unlock` says so.
TextResult<std::string> token_for_control(const Controller& controller,
                                          KeyringUnlock unlock = KeyringUnlock::Never);

// Claims the controller for an installation. Refusals, in order: "The Tessil is
// closing.", "Wait for the current Tessil action to finish.", "Saved connection
// must be repaired first.", and (without `force`) "Automatic installation is
// protected by the current event.". On success the update status is installing
// with no error. A running collection does not refuse.
TextResult<ActionGuard> begin_install(const Controller& controller, bool force);

void set_recovery_status(const Controller& controller, bool event_protected, bool recovery_ready,
                         std::optional<std::string> last_good_version);

// Replaces the update status, version and error; an error is also logged at
// level "error" as "Tessil update <Status> failed (installed version=...): <error>".
void set_update_status(const Controller& controller, UpdateStatus status, std::optional<std::string> version,
                       std::optional<std::string> error);

// The settings, and with a pairing its sealed token file: "Could not retain
// connection settings." or the token store's text on failure.
TextResult<RetainedConnection> retain_connection_for_update(const Controller& controller);

}  // namespace tessil
