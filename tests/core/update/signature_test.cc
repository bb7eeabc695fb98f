/*
 * Tests installer signature checks with minisign keys made by the test tool.
 * verify_installer_signature takes the installer bytes, a Base64 signature file, the expected
 * version and a Base64 public key file, and returns a distinct message for each kind of refusal.
 * verify_installer_file also reads the installer from disk, checks its length and hands back an
 * object exposing a descriptor and a size. Each case compares the message text, so a check that
 * reports the wrong kind of failure shows up as clearly as a wrong acceptance.
 */
#include "update/signature.h"

#include "support/minisign_tool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace tessil {
namespace {

using test::base64;
using test::MinisignKey;
using test::ScratchDirectory;

// The signed payload; the tamper cases change single bytes of it.
constexpr std::string_view kInstaller = "#!/bin/sh\necho installing Quenda Tessil\n";

// Maps success to "ok" and failure to its message, so EXPECT_EQ can compare against the message
// constants.
std::string error_of(const UpdateResult<void>& r) { return r ? std::string("ok") : r.error().message; }

// Keys are slow to make; one pair (and a stranger's) serves the whole suite.
class InstallerSignatureTest : public ::testing::Test {
 protected:
  // The pointers are made here once and freed in TearDownTestSuite in reverse order, so the
  // scratch directory outlives the keys kept inside it.
  static void SetUpTestSuite() {
    scratch_ = new ScratchDirectory;
    key_ = new MinisignKey(scratch_->path() / "maker");
    stranger_ = new MinisignKey(scratch_->path() / "stranger");
  }
  static void TearDownTestSuite() {
    delete stranger_;
    delete key_;
    delete scratch_;
  }

  // Returns the Base64 of the whole signature file; comment is the trusted comment, and legacy
  // asks the tool for the legacy signature form.
  static std::string signed_text(std::string_view comment, bool legacy = false) {
    return base64(key_->sign_bytes(kInstaller, comment, legacy));
  }

  static inline ScratchDirectory* scratch_ = nullptr;
  static inline MinisignKey* key_ = nullptr;
  static inline MinisignKey* stranger_ = nullptr;
};

TEST_F(InstallerSignatureTest, PrehashedSignatureOfTheRequestedVersionIsAccepted) {
  std::string sig = signed_text("timestamp:1765700000 version:1.35.3 file:installer");
  EXPECT_EQ(error_of(verify_installer_signature(kInstaller, sig, "1.35.3", key_->public_key_base64())), "ok");
  // Surrounding whitespace of both texts is ignored.
  EXPECT_EQ(error_of(verify_installer_signature(kInstaller, "\n " + sig + "\t\n", "1.35.3",
                                                "  " + key_->public_key_base64() + "\n")),
            "ok");
}

TEST_F(InstallerSignatureTest, SignaturesThatDoNotProveTheInstallerAreRefused) {
  // Raw file text, not Base64, so the trusted comment can be edited before encoding.
  std::string good = key_->sign_bytes(kInstaller, "version:1.35.3");
  std::string edited = good;
  // 14 is the length of "version:1.35.3"; the case then asks for 1.35.4, so only the broken
  // signature can cause the refusal.
  edited.replace(edited.find("version:1.35.3"), 14, "version:1.35.4");
  // One extra newline changes the length by one byte; when that length is a multiple of 3 and
  // gives no padding, a second newline leaves a remainder of 1 and so two '=' signs. Erasing from
  // the first '=' strips the padding.
  std::string unpadded = base64(good + "\n");
  if (unpadded.find('=') == std::string::npos) unpadded = base64(good + "\n\n");
  unpadded.erase(unpadded.find('='));
  // The trailing newline becomes a space, keeping the length the same.
  std::string tampered(kInstaller);
  tampered.back() = ' ';

  struct Case {
    const char* name;
    std::string installer;
    std::string signature;
    const char* version;
    std::string_view expected;
  };
  // Legacy signatures, a stranger's key, an edited trusted comment and altered bytes fail
  // verification; a verified signature whose version word differs, carries a suffix or is split by
  // a space gives kSignatureWrongVersion; text that is not Base64 or has no signature lines is an
  // invalid signature.
  const Case cases[] = {
      {"legacy", std::string(kInstaller), signed_text("version:1.35.3", true), "1.35.3",
       kSignatureVerificationFailed},
      {"another key", std::string(kInstaller), base64(stranger_->sign_bytes(kInstaller, "version:1.35.3")), "1.35.3",
       kSignatureVerificationFailed},
      {"edited trusted comment", std::string(kInstaller), base64(edited), "1.35.4", kSignatureVerificationFailed},
      {"tampered installer", tampered, base64(good), "1.35.3", kSignatureVerificationFailed},
      {"another version", std::string(kInstaller), base64(good), "1.35.2", kSignatureWrongVersion},
      {"version with a suffix", std::string(kInstaller), signed_text("version:1.35.3x"), "1.35.3",
       kSignatureWrongVersion},
      {"version word cut", std::string(kInstaller), signed_text("version: 1.35.3"), "1.35.3", kSignatureWrongVersion},
      {"not Base64", std::string(kInstaller), "%%%", "1.35.3", kInvalidInstallerSignature},
      {"Base64 of no signature", std::string(kInstaller), base64("untrusted comment: x\n"), "1.35.3",
       kInvalidInstallerSignature},
      {"unpadded Base64", std::string(kInstaller), unpadded, "1.35.3",
       kInvalidInstallerSignature},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(verify_installer_signature(c.installer, c.signature, c.version, key_->public_key_base64())),
              c.expected)
        << c.name;
  }
}

TEST_F(InstallerSignatureTest, TrustedCommentWordsMaySitAmongOthersSeparatedByAnyWhitespace) {
  // Tab and space separators mix here, and the version word is neither first nor last.
  std::string sig = signed_text("release\tversion:1.35.3  \tbuild:42");
  EXPECT_EQ(error_of(verify_installer_signature(kInstaller, sig, "1.35.3", key_->public_key_base64())), "ok");
  // "1.35" must match the whole word, not a prefix of it.
  EXPECT_EQ(error_of(verify_installer_signature(kInstaller, sig, "1.35", key_->public_key_base64())),
            kSignatureWrongVersion);
}

TEST_F(InstallerSignatureTest, AMissingOrMalformedUpdaterKeyIsReportedBeforeTheSignature) {
  std::string sig = signed_text("version:1.35.3");
  // Empty text, text that is not Base64, and Base64 of bytes that are not UTF-8 all count as no
  // key at all.
  EXPECT_EQ(error_of(verify_installer_signature(kInstaller, sig, "1.35.3", "")), kUpdaterKeyUnavailable);
  EXPECT_EQ(error_of(verify_installer_signature(kInstaller, sig, "1.35.3", "not base64!")), kUpdaterKeyUnavailable);
  EXPECT_EQ(error_of(verify_installer_signature(kInstaller, sig, "1.35.3", base64("\xff\xfe"))),
            kUpdaterKeyUnavailable);
  // Decodes to readable text, but not to a key, so the key is invalid rather than unavailable.
  EXPECT_EQ(error_of(verify_installer_signature(kInstaller, sig, "1.35.3", base64("untrusted comment: x\nAAAA\n"))),
            kInvalidUpdaterKey);
  // A signature file is not a key.
  EXPECT_EQ(error_of(verify_installer_signature(kInstaller, sig, "1.35.3", sig)), kInvalidUpdaterKey);
}

TEST_F(InstallerSignatureTest, BytesOutsideTheBase64AlphabetAreRefusedInTheKeyAndTheSignature) {
  // Nobody signs an untrusted comment; "?????" there puts a "/" into the Base64
  // of the file ("???" encodes as "Pz8/" wherever it lines up), and each text
  // as it stands is a good one.
  auto with_odd_comment = [](std::string file) {
    // Only the first, unsigned line is replaced; the signed lines stay, so the result still
    // verifies.
    file.replace(0, file.find('\n'), "untrusted comment: ?????");
    return base64(file);
  };
  const std::string sig = with_odd_comment(key_->sign_bytes(kInstaller, "version:1.35.3"));
  const std::string key = with_odd_comment(key_->public_key_file_text());
  // These guard the premise the loop depends on: each text must hold a '/'.
  ASSERT_NE(sig.find('/'), std::string::npos);
  ASSERT_NE(key.find('/'), std::string::npos);
  // The unchanged pair must pass, so any refusal below comes from the one replaced byte.
  ASSERT_EQ(error_of(verify_installer_signature(kInstaller, sig, "1.35.3", key)), "ok");

  // A byte from 0x80 up where the "/" stood is no Base64 letter, even to a
  // decoder that would read it as one.
  for (unsigned char byte : {0x80, 0xAF, 0xBF, 0xFF}) {
    // Reports which byte was in place when a check fails.
    SCOPED_TRACE(static_cast<int>(byte));
    std::string odd_sig = sig;
    odd_sig[odd_sig.find('/')] = static_cast<char>(byte);
    std::string odd_key = key;
    odd_key[odd_key.find('/')] = static_cast<char>(byte);
    // A bad byte gives the same message as text that is not Base64: an invalid signature on one
    // side, an unavailable key on the other.
    EXPECT_EQ(error_of(verify_installer_signature(kInstaller, odd_sig, "1.35.3", key)), kInvalidInstallerSignature);
    EXPECT_EQ(error_of(verify_installer_signature(kInstaller, sig, "1.35.3", odd_key)), kUpdaterKeyUnavailable);
  }
}

TEST_F(InstallerSignatureTest, AVerifiedFileIsHandedOverAsSealedBytesThatStayWhatWasChecked) {
  auto path = scratch_->path() / "installer.run";
  test::write_whole_file(path, kInstaller);
  std::string sig = signed_text("version:1.35.3");

  // The expected size is passed separately and must match the file's length exactly.
  auto verified = verify_installer_file(path, kInstaller.size(), sig, "1.35.3", key_->public_key_base64());
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(verified->size(), kInstaller.size());
  // FD_CLOEXEC set means the descriptor is closed when the process execs another program.
  EXPECT_NE(::fcntl(verified->fd(), F_GETFD) & FD_CLOEXEC, 0);

  // Changing the file afterwards does not change what the descriptor holds.
  test::write_whole_file(path, "#!/bin/sh\nrm -rf /\n");
  // Eight bytes of slack would reveal any content beyond the checked installer.
  std::string held(kInstaller.size() + 8, '\0');
  ssize_t n = ::pread(verified->fd(), held.data(), held.size(), 0);
  ASSERT_EQ(n, static_cast<ssize_t>(kInstaller.size()));
  held.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(held, kInstaller);
  // Nobody can write the sealed bytes, not even through a new descriptor.
  EXPECT_LT(::pwrite(verified->fd(), "x", 1, 0), 0);
  // Reopens the same open file through procfs to try a writable descriptor; when the open itself
  // is refused, nothing more is checked.
  int reopened = ::open(("/proc/self/fd/" + std::to_string(verified->fd())).c_str(), O_RDWR | O_CLOEXEC);
  if (reopened >= 0) {
    EXPECT_LT(::pwrite(reopened, "x", 1, 0), 0);
    EXPECT_NE(::ftruncate(reopened, 1), 0);
    ::close(reopened);
  }
}

TEST_F(InstallerSignatureTest, AFileThatIsMissingOfAnotherLengthOrAlteredIsRefused) {
  auto path = scratch_->path() / "refused.run";
  std::string sig = signed_text("version:1.35.3");
  auto key = key_->public_key_base64();
  auto message = [&](std::uint64_t size) {
    auto r = verify_installer_file(path, size, sig, "1.35.3", key);
    return r ? std::string("ok") : r.error().message;
  };
  // Nothing has been written at the path yet.
  EXPECT_EQ(message(kInstaller.size()), kInstallerUnavailable);
  test::write_whole_file(path, kInstaller);
  // The size is checked on its own, one byte too long or too short, before the signature is
  // considered.
  EXPECT_EQ(message(kInstaller.size() + 1), kInstallerIncomplete);
  EXPECT_EQ(message(kInstaller.size() - 1), kInstallerIncomplete);
  std::string altered(kInstaller);
  // Same length, one byte changed, so only the signature check can catch it.
  altered[3] = 'X';
  test::write_whole_file(path, altered);
  EXPECT_EQ(message(kInstaller.size()), kSignatureVerificationFailed);
}

}  // namespace
}  // namespace tessil
