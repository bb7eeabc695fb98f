#pragma once

#include "base/error.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace tessil {

// The reverse-domain identifier of the desktop program. It names the data
// directory and keys the single-instance guard, so it never changes between
// releases.
inline constexpr std::string_view kApplicationIdentifier = "com.talvex.quenda-tessil";

// The per-user folder where programs keep their local data, or none when the
// environment does not say where it is.
std::optional<std::filesystem::path> local_data_folder();

// The program's data directory: the local data folder joined with the
// application identifier. Nothing is created here.
Result<std::filesystem::path> resolve_data_dir();

}  // namespace tessil
