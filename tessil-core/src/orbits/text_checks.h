#pragma once

#include <string_view>

namespace tessil {

// Checks on texts that Orbits or the service sends and the collector shows or
// forwards. Bytes that are not valid UTF-8 count as ordinary printable
// characters here; validity is the decoders' concern.

// A code point below U+0020, or from U+007F to U+009F.
bool has_unprintable(std::string_view text);

// Empty once leading and trailing Unicode white space is removed.
bool is_blank(std::string_view text);

}  // namespace tessil
