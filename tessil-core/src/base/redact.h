#pragma once

#include <string>
#include <string_view>

namespace tessil {

// What stands in for the token wherever it would have appeared.
inline constexpr std::string_view REDACTED_TOKEN = "[REDACTED]";

// Replaces every occurrence of `token` in `text`; an empty token changes nothing.
std::string redact_token(std::string text, std::string_view token);

}  // namespace tessil
