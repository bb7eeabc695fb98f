/*
 * Pins redact_token, which replaces a token inside a text with [REDACTED], including starts of the
 * token that a cut-off text leaves behind.
 */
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
  // Matching is case-sensitive and runs left to right without overlap, so "aaa" with "aa" leaves
  // the last a. An empty token, or a text shorter than the token, changes nothing.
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
  // Checking that no q survives shows that the two adjacent copies and the separate copy were each
  // replaced whole.
  const std::string token(64, 'q');
  const std::string text = "GET failed: " + token + " at " + token + token;
  const std::string out = redact_token(text, token);
  EXPECT_EQ(out.find('q'), std::string::npos) << out;
}

TEST(RedactToken, TakesTheStartOfATokenThatTheTextCutsOff) {
  const std::string token = "3f9c1a7e5b2d80466ad1e09c7b3f2548c1e7a95d0b6f3284e9a1c57d20b8f64e";
  const std::string note = " [response truncated at 61440 bytes]";
  struct Case {
    std::string text;
    std::string redacted;
  };
  // The cut point ranges from 8 to 63 of the token's 64 characters. Each such start is replaced,
  // whether it ends the text, comes before the truncation note or comes before more text.
  const Case cases[] = {
      {"Bearer " + token.substr(0, 13) + note, "Bearer [REDACTED]" + note},
      {"Bearer " + token.substr(0, 63), "Bearer [REDACTED]"},
      {"Bearer " + token.substr(0, 8), "Bearer [REDACTED]"},
      {token.substr(0, 20) + "; Bearer " + token + "; " + token.substr(0, 30),
       "[REDACTED]; Bearer [REDACTED]; [REDACTED]"},
      // Shorter starts stay, as ordinary text would, and no cut leaves a token's middle alone.
      {"Bearer " + token.substr(0, 7) + note, "Bearer 3f9c1a7" + note},
      {"id " + token.substr(1, 40), "id " + token.substr(1, 40)},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_token(c.text, token), c.redacted) << c.text;

  // A token that begins inside a run of its own start is still taken whole.
  const std::string repeating = std::string(8, 'a') + "b" + token.substr(9);
  // The text has nine a's before the b and the token only eight, so the match begins at the second
  // character and leaves the first a in place.
  EXPECT_EQ(redact_token("a" + repeating, repeating), "a[REDACTED]");
}

}  // namespace
}  // namespace tessil
