#pragma once

#include "desktop/settings.h"

#include <filesystem>

namespace tessil {

// Validates and normalises what the operator entered, stores a pasted token
// (sealed, in a new credential file) or proves the saved one still opens, and
// writes "settings.json". Returns the new settings (flags copied from `current`)
// or a sentence for the operator; on failure nothing on disk has changed.
TextResult<Settings> save_connection_settings(const std::filesystem::path& data_dir, const Settings& current,
                                              const SaveConnection& request);

}  // namespace tessil
