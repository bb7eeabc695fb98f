#pragma once

#include "support/scratch_directory.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace tessil::test {

// A minisign key pair made by the real minisign tool, without a password, and
// signatures made with it: what a release build does with the updater key.
class MinisignKey {
 public:
  // Generates a new pair in `directory` (created when missing).
  explicit MinisignKey(const std::filesystem::path& directory);

  // The public-key file as the build setting holds it: Base64 of the file's text.
  std::string public_key_base64() const;
  // The text of the public-key file itself.
  std::string public_key_file_text() const;

  // The signature file's text for `file`, prehashed unless `legacy`; the trusted
  // comment as given.
  std::string sign_file(const std::filesystem::path& file, std::string_view trusted_comment,
                        bool legacy = false) const;
  // The same for bytes, written to a scratch file first.
  std::string sign_bytes(std::string_view bytes, std::string_view trusted_comment, bool legacy = false) const;

 private:
  std::filesystem::path directory_;
  std::filesystem::path public_file_;
  std::filesystem::path secret_file_;
};

// Standard Base64 (with padding), as the release manifest carries signatures.
std::string base64(std::string_view bytes);

std::string read_whole_file(const std::filesystem::path& path);
void write_whole_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tessil::test
