/*
 * Decodes UTF-8 one code point at a time from a table of lead bytes that fixes each sequence's
 * length and the range its second byte may take. Checking, repair and trimming all walk the text
 * through next_code_point. to_valid_utf8 re-encodes decoded code points so that each bad stretch
 * comes out as a single U+FFFD. Trimming scans forward even for the trailing end, since a position
 * inside a sequence cannot be told from its start.
 */
#include "base/utf8.h"

namespace tessil {

namespace {

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// The range the second byte of a sequence must fall in, by lead byte; the
// later bytes are always 80..BF.
struct Lead {
  int length;  // 0 when the byte cannot start a sequence
  unsigned char second_lo, second_hi;
};

// The narrowed second-byte ranges refuse overlong forms and surrogates. E0 needs A0..BF, so
// three-byte forms below U+0800 fail, and ED stops at 9F, so D800..DFFF never decode. F0 needs 90
// or more and F4 stops at 8F, keeping four-byte values within 10000..10FFFF. C0, C1 and F5..FF get
// length 0.
Lead lead_of(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (in(b, 0xC2, 0xDF)) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (in(b, 0xE1, 0xEF)) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (in(b, 0xF1, 0xF3)) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

// Needs pos < bytes.size(). A byte that breaks the sequence is not consumed, so the next call
// starts at it: E2 41 reads as U+FFFD (taking only E2), then as 'A'.
char32_t next_code_point(std::string_view bytes, std::size_t& pos, bool* well_formed) {
  const auto b0 = static_cast<unsigned char>(bytes[pos]);
  const Lead lead = lead_of(b0);
  ++pos;
  if (lead.length == 1) return b0;
  auto bad = [&] {
    if (well_formed) *well_formed = false;
    return kReplacementCharacter;
  };
  if (lead.length == 0) return bad();
  // Keeps the lead byte's payload bits. For a two-byte lead the mask is 0x7F >> 2 = 0x1F, so C3 A9
  // gives (0x03 << 6) | 0x29 = 0xE9.
  char32_t cp = b0 & (0x7F >> lead.length);
  for (int i = 1; i < lead.length; ++i) {
    if (pos >= bytes.size()) return bad();
    const auto b = static_cast<unsigned char>(bytes[pos]);
    const bool ok = i == 1 ? in(b, lead.second_lo, lead.second_hi) : in(b, 0x80, 0xBF);
    if (!ok) return bad();
    cp = (cp << 6) | (b & 0x3F);
    ++pos;
  }
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string to_valid_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // The output can grow, because a single stray byte becomes the three bytes of U+FFFD.
  out.reserve(bytes.size() + 8);
  for (std::size_t pos = 0; pos < bytes.size();) append_utf8(out, next_code_point(bytes, pos));
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  bool ok = true;
  for (std::size_t pos = 0; pos < bytes.size() && ok;) next_code_point(bytes, pos, &ok);
  return ok;
}

bool is_unicode_white_space(char32_t cp) {
  switch (cp) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    bool ok = true;
    // A malformed sequence is not white space, so it ends the leading run.
    if (!is_unicode_white_space(next_code_point(text, next, &ok)) || !ok) break;
    begin = next;
  }
  // Walking back code point by code point needs the start of each one: scan
  // forward and remember where the trailing white space run begins.
  std::size_t end = begin, pos = begin;
  while (pos < text.size()) {
    bool ok = true;
    const char32_t cp = next_code_point(text, pos, &ok);
    // end moves past every code point that is not white space or is malformed. After the scan it
    // therefore marks the end of the last such code point. On all-white text end stays at begin
    // and the view is empty.
    if (!ok || !is_unicode_white_space(cp)) end = pos;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tessil
