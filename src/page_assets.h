#pragma once

// The page compiled into the program (generated at build time).

#include "desktop/asset_table.h"

#include <span>
#include <string>

namespace tessil {

std::span<const EmbeddedAsset> page_assets();
// The hash sources ("sha256-...") of the scripts the page loads.
std::span<const std::string> page_script_hashes();

}  // namespace tessil
