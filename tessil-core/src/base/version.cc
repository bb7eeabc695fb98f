#include "base/version.h"

// A build of another version compiles this file again with its own values.
#ifndef TESSIL_BUILD_VERSION
#define TESSIL_BUILD_VERSION TESSIL_VERSION
#endif
// Without a source commit the text stays empty: never one made up, which would
// pass for a real one.
#ifndef TESSIL_BUILD_SOURCE_SHA
#define TESSIL_BUILD_SOURCE_SHA ""
#endif

namespace tessil {

std::string_view program_version() { return TESSIL_BUILD_VERSION; }

std::string_view program_source_sha() { return TESSIL_BUILD_SOURCE_SHA; }

}  // namespace tessil
