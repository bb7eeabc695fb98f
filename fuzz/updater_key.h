#pragma once

// One fixed updater key pair for the targets that verify installers, and the
// signature files it makes: Ed25519 over the installer's BLAKE2b-512 digest
// (or over the installer itself for the legacy form), with a global signature
// over that signature and the trusted comment. The pair comes from a fixed seed,
// so the seed corpora can carry signatures made with it.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <sodium.h>

namespace fuzz {

struct SignatureShape {
  bool legacy = false;  // sign the installer itself, not its digest
  bool foreign_key_id = false;
  bool crlf = false;        // line breaks of the file
  bool final_break = true;  // a line break after the last line
};

class UpdaterKey {
 public:
  UpdaterKey() {
    if (sodium_init() < 0) __builtin_trap();
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(0x51 + 7 * i);
    crypto_sign_seed_keypair(public_key_.data(), secret_key_.data(), seed.data());
  }

  // Base64 of the public-key file, as the build carries the updater key.
  std::string public_key_base64() const { return base64(public_key_file()); }

  std::string public_key_file() const {
    std::string key_line = "Ed";
    key_line.append(reinterpret_cast<const char*>(kKeyId.data()), kKeyId.size());
    key_line.append(reinterpret_cast<const char*>(public_key_.data()), public_key_.size());
    return "untrusted comment: minisign public key 1A2B3C4D5E6F7081\n" + base64(key_line) + "\n";
  }

  // The text of a signature file for `installer` with `trusted_comment` as given.
  std::string signature_file(std::string_view installer, std::string_view trusted_comment,
                             const SignatureShape& shape = {}) const {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), bytes(installer), installer.size(), nullptr, 0);
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    if (shape.legacy) {
      crypto_sign_detached(signature.data(), nullptr, bytes(installer), installer.size(), secret_key_.data());
    } else {
      crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), secret_key_.data());
    }
    std::string signature_line = shape.legacy ? "Ed" : "ED";
    std::array<std::uint8_t, 8> key_id = kKeyId;
    if (shape.foreign_key_id) key_id[0] ^= 0xFF;
    signature_line.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
    signature_line.append(reinterpret_cast<const char*>(signature.data()), signature.size());

    std::string global_message(reinterpret_cast<const char*>(signature.data()), signature.size());
    global_message.append(trusted_comment);
    std::array<unsigned char, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr, bytes(global_message), global_message.size(), secret_key_.data());

    const std::string br = shape.crlf ? "\r\n" : "\n";
    std::string file = "untrusted comment: signature from minisign secret key" + br;
    file += base64(signature_line) + br;
    file += "trusted comment: " + std::string(trusted_comment) + br;
    file += base64(std::string_view(reinterpret_cast<const char*>(global.data()), global.size()));
    if (shape.final_break) file += br;
    return file;
  }

  static std::string base64(std::string_view bytes_in) {
    std::string out(sodium_base64_encoded_len(bytes_in.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes(bytes_in), bytes_in.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
  }

 private:
  static const unsigned char* bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
  }

  static constexpr std::array<std::uint8_t, 8> kKeyId = {0x81, 0x70, 0x6F, 0x5E, 0x4D, 0x3C, 0x2B, 0x1A};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key_{};
};

inline const UpdaterKey& updater_key() {
  static const UpdaterKey key;
  return key;
}

}  // namespace fuzz
