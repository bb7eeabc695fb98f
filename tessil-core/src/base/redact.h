#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessil {

// What stands in for the token wherever it would have appeared.
inline constexpr std::string_view REDACTED_TOKEN = "[REDACTED]";

// A text cut inside the token keeps a run of its first characters. Runs shorter than
// this are left alone: a few characters of a token turn up in any text.
inline constexpr std::size_t kRedactedTokenStart = 8;

// Replaces every occurrence of `token` in `text`, and every run of at least
// kRedactedTokenStart of its first characters that ends before the token does (a
// text cut inside it); an empty token changes nothing.
std::string redact_token(std::string text, std::string_view token);

}  // namespace tessil
