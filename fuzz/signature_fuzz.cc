// The texts an installer is proven with: the Base64 signature text that the
// release manifest carries, and the Base64 public-key text. The first input byte
// chooses what the rest is:
//   0: the signature text, checked with the fixed updater key;
//   1: the public-key text, checked against a good signature by the fixed key;
//   2: a signature the fixed key really makes, with the rest as its trusted
//      comment (after one byte of shape flags: legacy form, foreign key id, CRLF
//      line breaks, no final line break, blanks around the Base64 text), so that
//      the line and word reading past the signature checks is reached.
// The installer is fixed and the requested version is "1.36.0".

#include "base/utf8.h"
#include "update/signature.h"
#include "updater_key.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kInstaller = "#!/bin/sh\necho installing Quenda Tessil 1.36.0\n";
constexpr std::string_view kVersion = "1.36.0";
constexpr std::string_view kVersionWord = "version:1.36.0";
constexpr std::string_view kGoodComment =
    "timestamp:1765700000\tfile:quenda-tessil-1.36.0-linux-x64-setup.run\tversion:1.36.0";

constexpr std::array<std::string_view, 5> kFailures = {
    tessil::kUpdaterKeyUnavailable, tessil::kInvalidUpdaterKey, tessil::kInvalidInstallerSignature,
    tessil::kSignatureVerificationFailed, tessil::kSignatureWrongVersion};

void check(bool holds) {
  if (!holds) __builtin_trap();
}

std::string_view outcome(const tessil::UpdateResult<void>& verified) {
  if (verified) return "ok";
  const std::string& text = verified.error().message;
  for (std::string_view known : kFailures) {
    if (text == known) return known;
  }
  check(false);
  return {};
}

// The verdict on bytes that are the same for the file and the digest forms.
std::string_view verify(std::string_view signature, std::string_view public_key) {
  const std::string_view verdict =
      outcome(tessil::verify_installer_signature(kInstaller, signature, kVersion, public_key));
  tessil::InstallerHasher hasher;
  hasher.update(kInstaller);
  check(outcome(tessil::verify_installer_digest(hasher.finish(), signature, kVersion, public_key)) == verdict);
  return verdict;
}

// A comment whose words are plainly separated: printable ASCII, blanks and tabs.
bool plain_ascii(std::string_view text) {
  for (char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool has_word(std::string_view text, std::string_view word) {
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const bool starts = at == 0 || text[at - 1] == ' ' || text[at - 1] == '\t';
    const std::size_t end = at + word.size();
    const bool ends = end == text.size() || text[end] == ' ' || text[end] == '\t';
    if (starts && ends) return true;
  }
  return false;
}

void fuzz_signed_comment(std::string_view rest) {
  if (rest.empty()) return;
  const std::uint8_t flags = static_cast<std::uint8_t>(rest[0]);
  const std::string_view comment = rest.substr(1);
  fuzz::SignatureShape shape;
  shape.legacy = flags & 1;
  shape.foreign_key_id = flags & 2;
  shape.crlf = flags & 4;
  shape.final_break = !(flags & 8);
  std::string signature = fuzz::UpdaterKey::base64(fuzz::updater_key().signature_file(kInstaller, comment, shape));
  if (flags & 16) signature = " \n" + signature + "\t\r\n";
  const std::string_view verdict = verify(signature, fuzz::updater_key().public_key_base64());

  if (verdict == "ok") {
    // Only a prehashed signature by this key, naming the version, is accepted.
    check(!shape.legacy && !shape.foreign_key_id && comment.find(kVersionWord) != std::string_view::npos);
  }
  if (shape.legacy || shape.foreign_key_id) check(verdict != "ok");
  if (plain_ascii(comment) && has_word(comment, kVersionWord) && !shape.legacy && !shape.foreign_key_id) {
    check(verdict == "ok");
  }
  if (plain_ascii(comment) && !has_word(comment, kVersionWord) && !shape.legacy && !shape.foreign_key_id) {
    check(verdict == tessil::kSignatureWrongVersion);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const fuzz::UpdaterKey& key = fuzz::updater_key();
  switch (data[0] % 3) {
    case 0: {
      const std::string_view verdict = verify(rest, key.public_key_base64());
      // The fixed key is good: only the signature can be refused.
      check(verdict != tessil::kUpdaterKeyUnavailable && verdict != tessil::kInvalidUpdaterKey);
      break;
    }
    case 1: {
      const std::string signature = fuzz::UpdaterKey::base64(key.signature_file(kInstaller, kGoodComment));
      const std::string_view verdict = verify(signature, rest);
      // The signature is good: only the key can be refused, or be another key.
      check(verdict != tessil::kInvalidInstallerSignature && verdict != tessil::kSignatureWrongVersion);
      break;
    }
    default:
      fuzz_signed_comment(rest);
      break;
  }
  return 0;
}
