#pragma once

#include "service/collector_config.h"
#include "desktop/settings.h"
#include "base/uuid.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessil {

// The data directory joined with "credential-<uuid>.bin".
std::filesystem::path credential_path(const std::filesystem::path& data_dir, const Uuid& credential);

enum class Protection : std::uint8_t { Protect, Unprotect };

// Whether a keyring call that finds the keyring locked asks to unlock it. The
// keyring then shows the desktop's own prompt, and the call waits for the
// person's answer up to kUnlockWait; a dismissed prompt, or the end of the
// wait, fails as a locked keyring does. The prompt is never taken down by the
// program: when the wait ends it stays up for the person, and a call that
// needs the keyring meanwhile waits on that same prompt. Only the operator's
// own commands prompt (Start, Save, a check or install they asked for):
// nothing the program does by itself may put a prompt on the desktop.
enum class KeyringUnlock : std::uint8_t { Never, Prompt };
inline constexpr std::chrono::minutes kUnlockWait{2};

// The failure of a call that found the keyring locked, whichever way it went:
// the token is fine, and unlocking the keyring is all that is missing.
inline constexpr std::string_view kKeyringLockedText =
    "The desktop keyring is locked. Start Tessil or Save Connection asks to unlock it.";

// The wait for the person's answer: kUnlockWait unless a test set another.
std::chrono::milliseconds unlock_wait();
// For tests, which cannot wait minutes for a prompt nobody answers: the wait
// from now on; zero or less restores kUnlockWait.
void set_unlock_wait(std::chrono::milliseconds wait);

// Seals or opens `data` for the current user of this computer, bound to `entropy`
// (the pairing's origin text, byte for byte). The key lives in the desktop
// keyring; none at all fails, and a locked one fails unless `unlock` prompts.
// Failure texts: kKeyringLockedText while the keyring stays locked; otherwise
// "The desktop keyring could not protect the Tessil Token." and
// "The desktop keyring could not open the saved Tessil Token. Enter it again in Connection.".
TextResult<std::string> protect_token(std::string_view data, std::string_view entropy, Protection direction,
                                      KeyringUnlock unlock = KeyringUnlock::Never);

// The saved token of a pairing, checked by the token rule and untrimmed (start,
// the save-connection check, diagnostics delivery).
TextResult<std::string> open_saved_token(const std::filesystem::path& data_dir, const Pairing& pairing,
                                         KeyringUnlock unlock = KeyringUnlock::Never);

// The saved token of a pairing with no token rule applied (the control channel).
TextResult<std::string> read_saved_token(const std::filesystem::path& data_dir, const Pairing& pairing,
                                         KeyringUnlock unlock = KeyringUnlock::Never);

// The token file's bytes as stored, still sealed (the update transaction record).
TextResult<std::string> read_protected_token(const std::filesystem::path& token_file);

// Collector settings for a pairing: its origin, its opened token, host and port.
// A blocking job for the runtime's pool; takes no lock.
TextResult<CollectorConfig> open_credential_blocking(Pairing pairing, std::filesystem::path data_dir);

}  // namespace tessil
