#include "base/redact.h"

#include <algorithm>

namespace tessil {

namespace {

// How many of the token's first characters `text` repeats from `at` on.
std::size_t leading_match(std::string_view text, std::size_t at, std::string_view token) {
  const std::string_view rest = text.substr(at, token.size());
  return static_cast<std::size_t>(std::mismatch(rest.begin(), rest.end(), token.begin()).first - rest.begin());
}

}  // namespace

std::string redact_token(std::string text, std::string_view token) {
  if (token.empty()) return text;
  std::string whole;
  whole.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, from)) {
    whole.append(text, from, at - from);
    whole.append(REDACTED_TOKEN);
    from = at + token.size();
  }
  whole.append(text, from, std::string::npos);

  // An error body is kept only up to its bound, so a token the service echoed
  // can be cut off inside it; what is left of it goes as well. Whole tokens go
  // first: a start that overlapped one would otherwise leave that token's end.
  std::string out;
  out.reserve(whole.size());
  for (std::size_t at = 0; at < whole.size();) {
    const std::size_t n = leading_match(whole, at, token);
    if (n >= kRedactedTokenStart) {
      out.append(REDACTED_TOKEN);
      at += n;
    } else {
      out.push_back(whole[at++]);
    }
  }
  return out;
}

}  // namespace tessil
