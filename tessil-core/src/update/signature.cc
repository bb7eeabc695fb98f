/*
 * Checks that installer bytes carry a prehashed signature, made by the built-in updater key, whose
 * trusted comment names the expected version. It also produces a sealed in-memory copy of a
 * verified installer. Key and signature texts arrive Base64-wrapped; each is decoded to UTF-8
 * text, split into lines and parsed into PublicKey or Signature. verify_digest checks a BLAKE2b
 * digest from InstallerHasher against the signature, then checks the global signature over the
 * signature and trusted comment, then checks the version. verify_installer_file reads the file
 * once into a memfd, hashing as it copies, seals it and only then verifies, so the returned
 * descriptor holds exactly the bytes that were checked.
 */
#include "update/signature.h"

#include "base/utf8.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tessil {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// The key id takes this many bytes, right after the two algorithm bytes in both the key line and
// the signature line.
constexpr std::size_t kKeyIdBytes = 8;
// Installers are copied in reads of 64 KiB.
constexpr std::size_t kChunkBytes = 1 << 16;

using KeyId = std::array<std::uint8_t, kKeyIdBytes>;

// The decoded key line: the bytes after the algorithm are the id, and the rest is the Ed25519 key.
struct PublicKey {
  KeyId id{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
};

// prehashed is set for the "ED" algorithm, whose signature covers a digest of the file;
// global_signature covers signature followed by trusted_comment.
struct Signature {
  bool prehashed = false;
  KeyId key_id{};
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, crypto_sign_BYTES> global_signature{};
};

UpdateError failure(std::string_view text) { return update_error(std::string(text)); }

// sodium_init gives 0, or 1 if it already ran, and a negative value on failure, so calling this
// again is harmless.
bool ready() { return sodium_init() >= 0; }

bool is_base64_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// Standard Base64 with canonical padding, nothing before or after it.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // libsodium's decoder takes bytes from 0x80 up for a letter of the alphabet
  // ("/"), so two texts would decode alike: only the alphabet gets that far.
  if (!std::all_of(text.begin(), text.end(), is_base64_character)) return std::nullopt;
  // Room for every group of four characters plus a partial one (44 characters allow 36 bytes);
  // length then gives the real count.
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // A null ignore set refuses every character outside the alphabet, and requiring end to reach the
  // text's end refuses anything the decoder stopped before.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

// The Base64 text, trimmed and decoded, as UTF-8 text.
std::optional<std::string> decode_text(std::string_view base64) {
  // Only the outer Base64 is trimmed; lines inside the decoded text keep their spacing.
  auto bytes = decode_base64(trim_unicode_white_space(base64));
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The lines of a minisign file; a final line break (LF or CRLF) ends the last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // An empty text gives no lines and "a\n" gives one, so the line counts checked below are exact.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, const std::vector<std::uint8_t>& in, std::size_t offset) {
  std::copy(in.begin() + static_cast<std::ptrdiff_t>(offset), in.begin() + static_cast<std::ptrdiff_t>(offset + N),
            out.begin());
}

std::optional<PublicKey> parse_public_key(std::string_view text) {
  auto lines = split_lines(text);
  // Exactly two lines: an untrusted comment, whose content is ignored, and the key line.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) return std::nullopt;
  auto bytes = decode_base64(lines[1]);
  if (!bytes || bytes->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES) return std::nullopt;
  // Only an "Ed" key is accepted; any other two algorithm bytes are refused.
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::nullopt;
  PublicKey key;
  copy_bytes(key.id, *bytes, 2);
  copy_bytes(key.key, *bytes, 2 + kKeyIdBytes);
  return key;
}

std::optional<Signature> parse_signature(std::string_view text) {
  auto lines = split_lines(text);
  // Exactly four lines: untrusted comment, signature, trusted comment and global signature.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return std::nullopt;
  }
  auto sig = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  if (!sig || sig->size() != 2 + kKeyIdBytes + crypto_sign_BYTES) return std::nullopt;
  if (!global || global->size() != crypto_sign_BYTES) return std::nullopt;
  Signature s;
  std::string_view algorithm(reinterpret_cast<const char*>(sig->data()), 2);
  // Both algorithms parse. A plain "Ed" signature is refused later in verify_digest, so it gets
  // the verification-failed text rather than the invalid-signature text.
  if (algorithm == "ED")
    s.prehashed = true;
  else if (algorithm != "Ed")
    return std::nullopt;
  copy_bytes(s.key_id, *sig, 2);
  copy_bytes(s.signature, *sig, 2 + kKeyIdBytes);
  // Everything after the prefix is kept byte for byte, because the global signature is checked
  // over exactly these bytes.
  s.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_bytes(s.global_signature, *global, 0);
  return s;
}

// Splits the comment at Unicode white space and looks for a whole word equal to "version:" plus
// the version. For example, "file:x version:1.2.3" names 1.2.3 but not 1.2, and
// "version:1.2.3-rc.1" does not name 1.2.3.
bool trusted_comment_names(std::string_view comment, std::string_view version) {
  const std::string wanted = "version:" + std::string(version);
  std::size_t pos = 0;
  std::size_t word_start = 0;
  auto word_is_wanted = [&](std::size_t end) { return comment.substr(word_start, end - word_start) == wanted; };
  while (pos < comment.size()) {
    // at marks where the white space starts, so the word ends before it; word_start then moves
    // past it, and a run of spaces only produces empty words.
    std::size_t at = pos;
    char32_t cp = next_code_point(comment, pos);
    if (is_unicode_white_space(cp)) {
      if (word_is_wanted(at)) return true;
      word_start = pos;
    }
  }
  // The last word has no white space after it.
  return word_is_wanted(comment.size());
}

UpdateResult<PublicKey> read_updater_key(std::string_view public_key) {
  // An empty key is a build without updates, not a broken key.
  if (trim_unicode_white_space(public_key).empty()) return failure(kUpdaterKeyUnavailable);
  auto text = decode_text(public_key);
  if (!text) return failure(kUpdaterKeyUnavailable);
  auto key = parse_public_key(*text);
  // A text that decodes but is not a key file is reported as an invalid key, apart from an absent
  // one.
  if (!key) return failure(kInvalidUpdaterKey);
  return *key;
}

UpdateResult<void> verify_digest(const InstallerDigest& digest, std::string_view signature_text,
                                 std::string_view version, std::string_view public_key) {
  // Without a working libsodium, no check runs and the failure reads as an unavailable key.
  if (!ready()) return failure(kUpdaterKeyUnavailable);
  auto key = read_updater_key(public_key);
  if (!key) return key.error();
  auto text = decode_text(signature_text);
  std::optional<Signature> sig = text ? parse_signature(*text) : std::nullopt;
  if (!sig) return failure(kInvalidInstallerSignature);

  // The signature must be prehashed and carry the key's id before the digest is checked; each of
  // these failures gives the same text.
  if (!sig->prehashed || sig->key_id != key->id ||
      crypto_sign_verify_detached(sig->signature.data(), digest.data(), digest.size(), key->key.data()) != 0) {
    return failure(kSignatureVerificationFailed);
  }
  // The global message is the raw signature bytes followed by the trusted comment, so the version
  // in the comment cannot be changed without the key.
  std::string global_message(sig->signature.begin(), sig->signature.end());
  global_message += sig->trusted_comment;
  if (crypto_sign_verify_detached(sig->global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), key->key.data()) != 0) {
    return failure(kSignatureVerificationFailed);
  }
  // The version is read only after the comment has been authenticated.
  if (!trusted_comment_names(sig->trusted_comment, version)) return failure(kSignatureWrongVersion);
  return {};
}

// Owns one descriptor and closes it at scope exit unless release hands it on; a negative value
// means none, so a failed open still destroys cleanly.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Loops over short writes and retries on EINTR; any other error returns false.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies exactly `size` bytes of `from` into `to`, digesting them; false on a read
// failure or when the file turns out longer or shorter than announced.
bool copy_and_digest(int from, int to, std::uint64_t size, InstallerHasher& hasher) {
  std::vector<char> buffer(kChunkBytes);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // End of file ends the copy; a file shorter than size fails here.
    if (n == 0) return total == size;
    total += static_cast<std::uint64_t>(n);
    // Fails as soon as more bytes arrive than announced, before they are hashed or written, so a
    // file that grows during the copy is refused.
    if (total > size) return false;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (!write_all(to, buffer.data(), static_cast<std::size_t>(n))) return false;
  }
}

}  // namespace

InstallerHasher::InstallerHasher() {
  ready();
  // An unkeyed digest of crypto_generichash_BYTES_MAX bytes; ready() above starts libsodium first.
  crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void InstallerHasher::update(std::string_view bytes) {
  crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

InstallerDigest InstallerHasher::finish() {
  InstallerDigest digest{};
  crypto_generichash_final(&state_, digest.data(), digest.size());
  return digest;
}

UpdateResult<void> verify_installer_signature(std::string_view bytes, std::string_view signature,
                                              std::string_view version, std::string_view public_key) {
  // Bytes in memory go through the same hasher as files, so both paths verify the same kind of
  // digest.
  InstallerHasher hasher;
  hasher.update(bytes);
  return verify_digest(hasher.finish(), signature, version, public_key);
}

UpdateResult<void> verify_installer_digest(const InstallerDigest& digest, std::string_view signature,
                                           std::string_view version, std::string_view public_key) {
  return verify_digest(digest, signature, version, public_key);
}

VerifiedInstaller::VerifiedInstaller(VerifiedInstaller&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

VerifiedInstaller& VerifiedInstaller::operator=(VerifiedInstaller&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before the other's is taken.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

VerifiedInstaller::~VerifiedInstaller() {
  if (fd_ >= 0) ::close(fd_);
}

UpdateResult<VerifiedInstaller> verify_installer_file(const std::filesystem::path& path, std::uint64_t size,
                                                      std::string_view signature, std::string_view version,
                                                      std::string_view public_key) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return failure(kInstallerUnavailable);
  struct stat info {};
  // Only a regular file is accepted, and its size must equal the announced size before any byte is
  // read.
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return failure(kInstallerUninspectable);
  if (static_cast<std::uint64_t>(info.st_size) != size) return failure(kInstallerIncomplete);

  // A sealable anonymous file: the installer is copied here, so later changes to the file on disk
  // cannot reach the checked bytes.
  Descriptor memory(::memfd_create("tessil-installer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (memory.get() < 0) return failure(kInstallerUnreadable);
  InstallerHasher hasher;
  if (!copy_and_digest(file.get(), memory.get(), size, hasher)) return failure(kInstallerUnreadable);
  // Seals against shrinking, growing and writes, then against new seals, so the content stays
  // fixed; the rewind lets the consumer read from the start.
  if (::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
      ::lseek(memory.get(), 0, SEEK_SET) != 0) {
    return failure(kInstallerUnreadable);
  }
  // Verification uses the digest of the bytes actually copied, not a second read of the file.
  if (auto verified = verify_digest(hasher.finish(), signature, version, public_key); !verified) {
    return verified.error();
  }
  // release hands the memfd to VerifiedInstaller so Descriptor no longer closes it; on each
  // earlier return, every open descriptor is closed.
  return VerifiedInstaller(memory.release(), size);
}

}  // namespace tessil
