#pragma once

#include "desktop/settings.h"
#include "desktop/token_store.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace tessil {

// A validated connection whose token is in place, not yet in the settings.
struct PreparedConnection {
  Pairing pairing;
  bool new_token_file = false;  // written for this save; goes when the save does not happen
};

// Validates and normalises what the operator entered, and stores a pasted token
// (sealed, in a new credential file) or proves that the token of `saved` still
// opens. Asks the desktop keyring (which may prompt to unlock, as `unlock`
// says) and takes no lock. On failure nothing on disk has changed.
TextResult<PreparedConnection> prepare_connection(const std::filesystem::path& data_dir,
                                                  const std::optional<Pairing>& saved, const SaveConnection& request,
                                                  KeyringUnlock unlock = KeyringUnlock::Never);

// Writes "settings.json" with the prepared pairing and the flags of `current`
// and returns the new settings; when the write fails, a new token file is
// removed and nothing on disk has changed.
TextResult<Settings> commit_connection(const std::filesystem::path& data_dir, const Settings& current,
                                       const PreparedConnection& prepared);

// Removes the new token file of a connection that will not be saved.
void discard_connection(const std::filesystem::path& data_dir, const PreparedConnection& prepared);

// Both steps at once: the new settings (flags copied from `current`) or a
// sentence for the operator; on failure nothing on disk has changed.
TextResult<Settings> save_connection_settings(const std::filesystem::path& data_dir, const Settings& current,
                                              const SaveConnection& request);

// Dotted-decimal IPv4: four numbers 0-255 without leading zeros.
bool is_dotted_ipv4(std::string_view text);
// An IPv4 or IPv6 address (no zone) or a DNS name of letters, digits and hyphens.
bool is_orbits_host(std::string_view host);

}  // namespace tessil
