#pragma once

#include "desktop/settings.h"

#include <filesystem>
#include <string_view>

namespace tessil {

// Validates and normalises what the operator entered, stores a pasted token
// (sealed, in a new credential file) or proves the saved one still opens, and
// writes "settings.json". Returns the new settings (flags copied from `current`)
// or a sentence for the operator; on failure nothing on disk has changed.
TextResult<Settings> save_connection_settings(const std::filesystem::path& data_dir, const Settings& current,
                                              const SaveConnection& request);

// Dotted-decimal IPv4: four numbers 0-255 without leading zeros.
bool is_dotted_ipv4(std::string_view text);
// An IPv4 or IPv6 address (no zone) or a DNS name of letters, digits and hyphens.
bool is_orbits_host(std::string_view host);

}  // namespace tessil
