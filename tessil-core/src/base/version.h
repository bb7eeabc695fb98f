#pragma once

// Which build of the program this is. Kept in one object of its own so that a
// second executable of another version can link the same objects beside a
// different one.

#include <string_view>

namespace tessil {

// The program's semantic version, e.g. "1.35.2".
std::string_view program_version();

// The 40-digit lower-case source commit of this build; empty when the build has none.
std::string_view program_source_sha();

}  // namespace tessil
