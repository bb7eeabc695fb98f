#include "base/utf8.h"

#include <gtest/gtest.h>

namespace tessil {
namespace {

using namespace std::string_view_literals;

TEST(Utf8, EachMaximalBadSubpartBecomesOneReplacement) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain ascii"sv, "plain ascii"sv},
      {"\u00E9\u20AC\U0001F600"sv, "\u00E9\u20AC\U0001F600"sv},
      {"a\xFF"sv, "a\uFFFD"sv},
      {"\xC3("sv, "\uFFFD("sv},
      {"\xE2\x82"sv, "\uFFFD"sv},                    // cut at the end
      {"\xF0\x9F\x98" "a"sv, "\uFFFD" "a"sv},         // cut before a new character
      {"\xED\xA0\x80"sv, "\uFFFD\uFFFD\uFFFD"sv},     // encoded surrogate: no valid prefix
      {"\xC0\xAF"sv, "\uFFFD\uFFFD"sv},               // overlong
      {"\xF4\x90\x80\x80"sv, "\uFFFD\uFFFD\uFFFD\uFFFD"sv},  // beyond U+10FFFF
      {"\x80\x80"sv, "\uFFFD\uFFFD"sv},
      {"a\0b"sv, "a\0b"sv},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(to_valid_utf8(in), want) << testing::PrintToString(std::string(in));
    EXPECT_EQ(is_valid_utf8(in), in == want) << testing::PrintToString(std::string(in));
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u3000\u00A0x y\u2029\u0085", "x y"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero width space is not White_Space
      {"\u180Ex", "\u180Ex"},              // nor, any more, the Mongolian vowel separator
      {"\x1F" "x", "\x1F" "x"},
      {" \xFF ", "\xFF"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_unicode_white_space(in), want) << std::string(in);
}

}  // namespace
}  // namespace tessil
