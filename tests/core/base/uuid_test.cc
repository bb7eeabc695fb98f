/*
 * Checks how a Uuid is generated, formatted and parsed.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

namespace tessil {
namespace {

TEST(Uuid, NewIsVersion4AndDistinct) {
  Uuid a = Uuid::new_v4();
  Uuid b = Uuid::new_v4();
  EXPECT_NE(a, b);
  std::string text = a.hyphenated();
  ASSERT_EQ(text.size(), 36u);
  // Index 14 holds the version digit and index 19 the variant digit of the hyphenated form; for a
  // version 4 UUID the variant digit is one of 8, 9, a or b.
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  EXPECT_EQ(Uuid::parse(text), a);
  EXPECT_EQ(Uuid::parse(a.simple()), a);
}

TEST(Uuid, Parse) {
  // Parsing accepts upper or lower case, with or without hyphens. It rejects an extra digit, a
  // wrong separator, a non-hex digit or an empty text.
  const std::pair<const char*, bool> cases[] = {
      {"123e4567-e89b-42d3-a456-426614174000", true},
      {"123E4567-E89B-42D3-A456-426614174000", true},
      {"123e4567e89b42d3a456426614174000", true},
      {"123e4567-e89b-42d3-a456-4266141740000", false},
      {"123e4567-e89b-42d3-a456_426614174000", false},
      {"123e4567-e89b-42d3-a456-42661417400g", false},
      {"", false},
  };
  for (auto [text, ok] : cases) EXPECT_EQ(Uuid::parse(text).has_value(), ok) << text;
  EXPECT_TRUE(Uuid::parse("00000000-0000-0000-0000-000000000000")->is_nil());
  // Upper-case input without hyphens comes back lower-case and hyphenated.
  EXPECT_EQ(Uuid::parse("123E4567E89B42D3A456426614174000")->hyphenated(), "123e4567-e89b-42d3-a456-426614174000");
}

}  // namespace
}  // namespace tessil
