/*
 * Reads sealed token files from the data directory and opens them with protect_token, bound to the
 * pairing's server text, and keeps a process-wide override of the keyring unlock wait. The two
 * token readers differ in the checks they apply and the failure texts they give.
 */
#include "desktop/token_store.h"

#include "desktop/file_io.h"
#include "base/utf8.h"

#include <sodium.h>

#include <atomic>

namespace tessil {
namespace {

// Milliseconds; zero for kUnlockWait.
std::atomic<std::int64_t> g_unlock_wait{0};

constexpr std::string_view kOpenText = "Could not open the saved Tessil Token. Enter the token again in Connection.";
constexpr std::string_view kReadOpenText = "Could not open the saved Tessil Token.";
constexpr std::string_view kReadText = "Could not read the saved Tessil Token.";
constexpr std::string_view kRetainText = "Could not retain the protected Tessil Token.";

ErrorText text(std::string_view t) { return ErrorText{std::string(t)}; }

// Plain token copies are wiped when they are dropped.
void wipe(std::string& s) {
  // sodium_memzero is not optimized away as a plain overwrite could be; clear then leaves the
  // string empty.
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

}  // namespace

std::chrono::milliseconds unlock_wait() {
  // Zero means no override. Example: after set_unlock_wait(500ms) this gives 500 ms; after
  // set_unlock_wait(-1ms) it stores 0 and gives kUnlockWait, which is 120000 ms.
  const std::int64_t set = g_unlock_wait.load(std::memory_order_relaxed);
  return set > 0 ? std::chrono::milliseconds(set) : std::chrono::milliseconds(kUnlockWait);
}

void set_unlock_wait(std::chrono::milliseconds wait) {
  g_unlock_wait.store(wait.count() > 0 ? wait.count() : 0, std::memory_order_relaxed);
}

std::filesystem::path credential_path(const std::filesystem::path& data_dir, const Uuid& credential) {
  return data_dir / ("credential-" + credential.hyphenated() + ".bin");
}

TextResult<std::string> open_saved_token(const std::filesystem::path& data_dir, const Pairing& pairing,
                                         KeyringUnlock unlock) {
  auto sealed = read_file_capped(credential_path(data_dir, pairing.credential));
  // Every file failure gives the same text, which asks for the token again; keyring failures below
  // pass through with their own texts.
  if (!sealed) return text(kOpenText);
  auto plain = protect_token(*sealed, pairing.connection.server, Protection::Unprotect, unlock);
  if (!plain) return plain.error();
  // A token that is not valid UTF-8, or that fails the token rule, is wiped before it is dropped.
  if (!is_valid_utf8(*plain) || !token_is_valid(*plain)) {
    wipe(*plain);
    return text(kOpenText);
  }
  return plain;
}

TextResult<std::string> read_saved_token(const std::filesystem::path& data_dir, const Pairing& pairing,
                                         KeyringUnlock unlock) {
  auto sealed = read_file_capped(credential_path(data_dir, pairing.credential));
  // Only a failure to open the file is told apart from other read failures.
  if (!sealed) return text(sealed.error().step == FileError::Step::Open ? kReadOpenText : kReadText);
  auto plain = protect_token(*sealed, pairing.connection.server, Protection::Unprotect, unlock);
  if (!plain) return plain.error();
  if (!is_valid_utf8(*plain)) {
    wipe(*plain);
    return text(kReadText);
  }
  return plain;
}

TextResult<std::string> read_protected_token(const std::filesystem::path& token_file) {
  auto sealed = read_file_capped(token_file);
  if (!sealed) return text(kRetainText);
  // The bytes are returned still sealed, and no keyring call is made.
  return text_value(std::move(*sealed));
}

TextResult<CollectorConfig> open_credential_blocking(Pairing pairing, std::filesystem::path data_dir) {
  // With the default KeyringUnlock::Never, a locked keyring fails here instead of prompting.
  auto token = open_saved_token(data_dir, pairing);
  if (!token) return token.error();
  auto config = build_collector_config(pairing.connection.server, std::move(*token), pairing.connection.host,
                                       pairing.connection.port);
  if (!config) return ErrorText{error_chain_text(config.error())};
  return std::move(*config);
}

}  // namespace tessil
