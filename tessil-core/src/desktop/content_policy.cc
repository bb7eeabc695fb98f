/*
 * Builds the content security policy for the desktop web view. Scripts are allowed from 'self',
 * WebAssembly compilation and each well-formed hash source, such as those made by sha256_source,
 * and defaults and connections are allowed from 'self' and the IPC origin.
 */
#include "desktop/content_policy.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace tessil {
namespace {

// Only sha256, sha384 or sha512 prefixes followed by a non-empty run of base64 characters pass.
// Other entries are dropped, so no quote, space or semicolon can enter the policy.
bool well_formed_hash(std::string_view source) {
  constexpr std::array<std::string_view, 3> kPrefixes{"sha256-", "sha384-", "sha512-"};
  auto prefix = std::find_if(kPrefixes.begin(), kPrefixes.end(), [&](auto p) { return source.starts_with(p); });
  if (prefix == kPrefixes.end()) return false;
  std::string_view digest = source.substr(prefix->size());
  if (digest.empty()) return false;
  return std::all_of(digest.begin(), digest.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
  });
}

}  // namespace

std::string content_security_policy(std::span<const std::string> script_hashes) {
  const std::string ipc = std::string(kIpcOrigin);
  std::string script_src = "script-src 'self' 'wasm-unsafe-eval'";
  for (const auto& hash : script_hashes) {
    if (well_formed_hash(hash)) script_src += " '" + hash + "'";
  }
  return "default-src 'self' ipc: " + ipc + "; " + script_src +
         "; style-src 'self' 'unsafe-inline'; img-src 'self'; font-src 'self'; connect-src 'self' ipc: " + ipc +
         "; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
}

std::string sha256_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  // Base64 needs 4 characters per 3 bytes plus a NUL: a 32-byte SHA-256 digest gives 4*11+1 = 45,
  // EVP_EncodeBlock returns 44 and the resize drops the NUL.
  std::string encoded(4 * ((length + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(length));
  encoded.resize(static_cast<std::size_t>(written));
  return "sha256-" + encoded;
}

}  // namespace tessil
