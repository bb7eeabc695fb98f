#include "base/redact.h"

#include <gtest/gtest.h>

namespace tessil {
namespace {

TEST(RedactToken, ReplacesEveryOccurrence) {
  struct Case {
    const char* text;
    const char* token;
    const char* redacted;
  };
  const Case cases[] = {
      {"", "", ""},
      {"no secret here", "", "no secret here"},
      {"no secret here", "tok", "no secret here"},
      {"tok", "tok", "[REDACTED]"},
      {"Bearer tok; again tok.", "tok", "Bearer [REDACTED]; again [REDACTED]."},
      {"toktok", "tok", "[REDACTED][REDACTED]"},
      {"aaa", "aa", "[REDACTED]a"},
      {"to", "tok", "to"},
      {"TOK tok", "tok", "TOK [REDACTED]"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_token(c.text, c.token), c.redacted) << c.text << " / " << c.token;
}

TEST(RedactToken, LeavesNoPartOfALongToken) {
  const std::string token(64, 'q');
  const std::string text = "GET failed: " + token + " at " + token + token;
  const std::string out = redact_token(text, token);
  EXPECT_EQ(out.find('q'), std::string::npos) << out;
}

}  // namespace
}  // namespace tessil
