#include "base/redact.h"

namespace tessil {

std::string redact_token(std::string text, std::string_view token) {
  if (token.empty()) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, from)) {
    out.append(text, from, at - from);
    out.append(REDACTED_TOKEN);
    from = at + token.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace tessil
