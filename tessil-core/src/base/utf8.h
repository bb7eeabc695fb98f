#pragma once

#include <string>
#include <string_view>

namespace tessil {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// Reads the code point at `pos` and moves `pos` past it. A malformed or cut
// sequence reads as U+FFFD and consumes its maximal subpart, so that every bad
// stretch becomes exactly one replacement character, as the Unicode practice asks.
// `well_formed` (when given) is set to false on such a sequence.
char32_t next_code_point(std::string_view bytes, std::size_t& pos, bool* well_formed = nullptr);

// Appends `cp` in UTF-8.
void append_utf8(std::string& out, char32_t cp);

// The text with each malformed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// `text` without White_Space code points at either end. A malformed sequence
// is not white space.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace tessil
