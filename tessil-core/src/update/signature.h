#pragma once

#include "update/recovery_records.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tessil {

inline constexpr std::string_view kUpdaterKeyUnavailable = "Updater key unavailable.";
inline constexpr std::string_view kInvalidUpdaterKey = "Invalid updater key.";
inline constexpr std::string_view kInvalidInstallerSignature = "Invalid installer signature.";
inline constexpr std::string_view kSignatureVerificationFailed = "Installer signature verification failed.";
inline constexpr std::string_view kSignatureWrongVersion = "Installer signature does not identify the requested version.";

// The BLAKE2b-512 digest that prehashed minisign signatures sign.
using InstallerDigest = std::array<std::uint8_t, 64>;

// Digests an installer piece by piece.
class InstallerHasher {
 public:
  InstallerHasher();
  void update(std::string_view bytes);
  InstallerDigest finish();

 private:
  crypto_generichash_state state_;
};

// Proves `bytes` with a minisign signature: `signature` is the Base64 text of a
// whole signature file, `public_key` the Base64 text of a public-key file.
// Only prehashed signatures by that key are accepted, with a trusted comment that
// holds the word "version:<version>".
UpdateResult<void> verify_installer_signature(std::string_view bytes, std::string_view signature,
                                              std::string_view version, std::string_view public_key);
// The same check on an installer already digested.
UpdateResult<void> verify_installer_digest(const InstallerDigest& digest, std::string_view signature,
                                           std::string_view version, std::string_view public_key);

// An installer's verified bytes, sealed against change: a close-on-exec memory
// file that nobody (this process included) can write, grow or shrink any more.
// Run the installer from this descriptor, never from its path, so that what runs
// is exactly what was checked.
class VerifiedInstaller {
 public:
  VerifiedInstaller() = default;
  VerifiedInstaller(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  VerifiedInstaller(VerifiedInstaller&& other) noexcept;
  VerifiedInstaller& operator=(VerifiedInstaller&& other) noexcept;
  VerifiedInstaller(const VerifiedInstaller&) = delete;
  VerifiedInstaller& operator=(const VerifiedInstaller&) = delete;
  ~VerifiedInstaller();

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

inline constexpr std::string_view kInstallerUnavailable = "The retained installer is unavailable.";
inline constexpr std::string_view kInstallerUninspectable = "Could not inspect the retained installer.";
inline constexpr std::string_view kInstallerIncomplete = "The retained installer is incomplete.";
inline constexpr std::string_view kInstallerUnreadable = "Could not read the retained installer.";

// Reads the installer at `path` (which must be exactly `size` bytes) once into a
// sealed memory file while digesting it, and proves the digest as
// verify_installer_signature does.
UpdateResult<VerifiedInstaller> verify_installer_file(const std::filesystem::path& path, std::uint64_t size,
                                                      std::string_view signature, std::string_view version,
                                                      std::string_view public_key);

}  // namespace tessil
