#pragma once

// The content-security policy the page runs under, sent as its response header.

#include <span>
#include <string>
#include <string_view>

namespace tessil {

// The page's own origin and the origin named for calls from the page to the host.
inline constexpr std::string_view kAppScheme = "tessil";
inline constexpr std::string_view kAppOrigin = "tessil://app";
inline constexpr std::string_view kIpcOrigin = "tessil://ipc";

// The policy, with "script-src" extended by the given sources (each a
// "sha256-..." style hash without quotes). A source that is not a well-formed
// hash is left out, so nothing but a hash can widen the policy.
std::string content_security_policy(std::span<const std::string> script_hashes);

// "sha256-" and the standard Base64 text of the SHA-256 digest of `bytes`.
std::string sha256_source(std::string_view bytes);

}  // namespace tessil
