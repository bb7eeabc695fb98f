#include "orbits/text_checks.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tessil {
namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// One UTF-8 sequence at the start of `text`; none for a malformed one.
std::optional<Decoded> decode_one(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t length = 0;
  char32_t cp = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  return Decoded{cp, length};
}

bool is_unprintable(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The White_Space property of Unicode.
bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Calls `visit` with each code point until it returns true; malformed bytes are
// passed as U+FFFD, one byte at a time.
template <class Visit>
bool any_code_point(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const auto decoded = decode_one(text);
    const char32_t cp = decoded ? decoded->code_point : U'\uFFFD';
    if (visit(cp)) return true;
    text.remove_prefix(decoded ? decoded->length : 1);
  }
  return false;
}

}  // namespace

bool has_unprintable(std::string_view text) { return any_code_point(text, is_unprintable); }

bool is_blank(std::string_view text) {
  return !any_code_point(text, [](char32_t cp) { return !is_white_space(cp); });
}

}  // namespace tessil
