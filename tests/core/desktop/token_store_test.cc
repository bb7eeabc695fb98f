/*
 * Tests the credential file: protect_token seals a token under a server origin text through the
 * desktop keyring, the result goes to credential_path with write_file_atomic, and
 * open_saved_token, read_saved_token and read_protected_token read it back with different checks
 * and error texts. TokenStoreTest shares one keyring session across the suite. Cases that lock,
 * stop or replace the keyring start their own session. TokenStorePromptTest locks the login
 * keyring, with a prompter that holds the unlock prompt until the test answers and a watch that
 * counts keyring calls. Expected errors are compared as exact strings.
 */
#include "desktop/token_store.h"

#include "desktop/file_io.h"
#include "support/keyring_prompter.h"
#include "support/scratch_directory.h"
#include "support/secret_service_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <thread>

namespace tessil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 64 characters that pass the opening rule; its first 16 characters are also searched for to show
// no fragment is stored.
constexpr std::string_view kToken = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";
// Error texts compared exactly: sealing failed, a sealed file would not open, open_saved_token's
// own refusal, and a locked keyring.
constexpr std::string_view kProtectText = "The desktop keyring could not protect the Tessil Token.";
constexpr std::string_view kUnprotectText =
    "The desktop keyring could not open the saved Tessil Token. Enter it again in Connection.";
constexpr std::string_view kOpenText = "Could not open the saved Tessil Token. Enter the token again in Connection.";
constexpr std::string_view kLockedText =
    "The desktop keyring is locked. Start Tessil or Save Connection asks to unlock it.";

// Returns null after a non-fatal failure with the reason, so callers must check the pointer before
// use.
std::unique_ptr<test::SecretServiceSession> start_keyring() {
  std::string error;
  auto session = test::SecretServiceSession::start(&error);
  EXPECT_TRUE(session) << error;
  return session;
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  // Binary mode writes the bytes unchanged; the cases use it to replace a sealed file with altered
  // content.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Each call makes a fresh random credential id, so each pairing has its own file.
Pairing pairing_for(std::string server) {
  return Pairing{Connection{std::move(server), "orbits-pc", 50000, std::nullopt}, Uuid::new_v4()};
}

// Seals `plain` under the pairing's origin into its credential file.
void save_token(const fs::path& dir, const Pairing& pairing, std::string_view plain) {
  // The origin text passed here is the one the file will later open with.
  auto sealed = protect_token(plain, pairing.connection.server, Protection::Protect);
  ASSERT_TRUE(sealed) << sealed.error().text;
  ASSERT_TRUE(write_file_atomic(dir, credential_path(dir, pairing.credential), *sealed));
}

// One keyring daemon for the suite; the cases that break the keyring start their own.
class TokenStoreTest : public ::testing::Test {
 protected:
  // release hands ownership to the static pointer freed in TearDownTestSuite; if the start failed
  // it stays null and every SetUp fails.
  static void SetUpTestSuite() { keyring_ = start_keyring().release(); }
  static void TearDownTestSuite() {
    delete keyring_;
    keyring_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(keyring_, nullptr); }

  static test::SecretServiceSession* keyring_;
  test::ScratchDirectory dir_;
  Pairing pairing_ = pairing_for(std::string(builtin_service_origin()));
};
test::SecretServiceSession* TokenStoreTest::keyring_ = nullptr;

TEST_F(TokenStoreTest, SealedTokenOpensForTheSameOriginAndIsNotStoredInTheClear) {
  ASSERT_NO_FATAL_FAILURE(save_token(dir_.path(), pairing_, kToken));
  auto file = credential_path(dir_.path(), pairing_.credential);
  // The file name is fixed by the credential id alone.
  EXPECT_EQ(file.filename().string(), "credential-" + pairing_.credential.hyphenated() + ".bin");

  auto stored = read_file_capped(file);
  ASSERT_TRUE(stored);
  // Neither the whole token nor its first 16 characters appear in the stored bytes.
  EXPECT_EQ(stored->find(kToken), std::string::npos);
  EXPECT_EQ(stored->find("0123456789abcdef"), std::string::npos);

  auto opened = open_saved_token(dir_.path(), pairing_);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(*opened, kToken);
  auto read = read_saved_token(dir_.path(), pairing_);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, kToken);
  // read_protected_token returns the file's bytes without opening them, so they must equal what
  // was read directly.
  auto raw = read_protected_token(file);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, *stored);

  // Each seal is fresh: the same token twice gives different files.
  auto again = protect_token(kToken, pairing_.connection.server, Protection::Protect);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *stored);
}

TEST_F(TokenStoreTest, AFileOpensOnlyWithTheOriginTextItWasSealedWith) {
  ASSERT_NO_FATAL_FAILURE(save_token(dir_.path(), pairing_, kToken));
  // Each variant differs from the sealed origin only as text: trailing slash, explicit port, first
  // five characters replaced by HTTPS, and empty. None must open.
  for (std::string other : {pairing_.connection.server + "/", pairing_.connection.server + ":443",
                            std::string("HTTPS") + pairing_.connection.server.substr(5), std::string("")}) {
    Pairing moved = pairing_;
    moved.connection.server = other;
    auto opened = open_saved_token(dir_.path(), moved);
    ASSERT_FALSE(opened) << other;
    EXPECT_EQ(opened.error().text, kUnprotectText) << other;
    auto read = read_saved_token(dir_.path(), moved);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text, kUnprotectText);
  }
}

TEST_F(TokenStoreTest, TamperedEmptyAndOverlongFilesAreRefused) {
  ASSERT_NO_FATAL_FAILURE(save_token(dir_.path(), pairing_, kToken));
  auto file = credential_path(dir_.path(), pairing_.credential);
  std::string sealed = *read_file_capped(file);

  // Flips the low bit of the first, second, middle and last byte; each altered file must fail to
  // open.
  for (std::size_t at : {std::size_t{0}, std::size_t{1}, sealed.size() / 2, sealed.size() - 1}) {
    std::string bent = sealed;
    bent[at] = static_cast<char>(bent[at] ^ 0x01);
    write_bytes(file, bent);
    auto opened = open_saved_token(dir_.path(), pairing_);
    ASSERT_FALSE(opened) << at;
    EXPECT_EQ(opened.error().text, kUnprotectText) << at;
  }
  // A file one byte short must also fail to open.
  write_bytes(file, sealed.substr(0, sealed.size() - 1));
  EXPECT_EQ(open_saved_token(dir_.path(), pairing_).error().text, kUnprotectText);

  write_bytes(file, "");
  EXPECT_EQ(open_saved_token(dir_.path(), pairing_).error().text, kUnprotectText);
  EXPECT_EQ(read_saved_token(dir_.path(), pairing_).error().text, kUnprotectText);
  // An empty file still reads as bytes; only opening it fails.
  EXPECT_TRUE(read_protected_token(file));

  // One byte over kFileReadCap fails at reading, so each function gives its own read text instead
  // of the opening one.
  write_bytes(file, std::string(kFileReadCap + 1, 'x'));
  EXPECT_EQ(open_saved_token(dir_.path(), pairing_).error().text, kOpenText);
  EXPECT_EQ(read_saved_token(dir_.path(), pairing_).error().text, "Could not read the saved Tessil Token.");
  EXPECT_EQ(read_protected_token(file).error().text, "Could not retain the protected Tessil Token.");
}

TEST_F(TokenStoreTest, AMissingFileGivesEachReadItsOwnText) {
  // With no file, each of the three reads and the blocking job gives its own text.
  EXPECT_EQ(open_saved_token(dir_.path(), pairing_).error().text, kOpenText);
  EXPECT_EQ(read_saved_token(dir_.path(), pairing_).error().text, "Could not open the saved Tessil Token.");
  EXPECT_EQ(read_protected_token(credential_path(dir_.path(), pairing_.credential)).error().text,
            "Could not retain the protected Tessil Token.");
  auto job = open_credential_blocking(pairing_, dir_.path());
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().text, kOpenText);
}

TEST_F(TokenStoreTest, TheTokenRuleAppliesOnlyWhenOpeningForUse) {
  // Leading and trailing spaces are kept as sealed.
  const std::string spaced = "  " + std::string(kToken) + " ";
  ASSERT_NO_FATAL_FAILURE(save_token(dir_.path(), pairing_, spaced));
  EXPECT_EQ(*open_saved_token(dir_.path(), pairing_), spaced);  // never trimmed

  // A control byte after the first ten characters fails the token rule in open_saved_token, yet
  // read_saved_token returns it.
  const std::string control = std::string(kToken.substr(0, 10)) + "\x01" + std::string(kToken.substr(10));
  ASSERT_NO_FATAL_FAILURE(save_token(dir_.path(), pairing_, control));
  EXPECT_EQ(open_saved_token(dir_.path(), pairing_).error().text, kOpenText);
  EXPECT_EQ(*read_saved_token(dir_.path(), pairing_), control);

  // Bytes that are not valid UTF-8 are refused by both reads, read_saved_token with its read text.
  ASSERT_NO_FATAL_FAILURE(save_token(dir_.path(), pairing_, "tok\xff\xfe"));
  EXPECT_EQ(open_saved_token(dir_.path(), pairing_).error().text, kOpenText);
  EXPECT_EQ(read_saved_token(dir_.path(), pairing_).error().text, "Could not read the saved Tessil Token.");
}

TEST_F(TokenStoreTest, CredentialJobBuildsCollectorSettingsOrGivesTheChainText) {
  ASSERT_NO_FATAL_FAILURE(save_token(dir_.path(), pairing_, kToken));
  auto config = open_credential_blocking(pairing_, dir_.path());
  ASSERT_TRUE(config) << config.error().text;
  // href gives the server with a trailing slash added.
  EXPECT_EQ(config->server.href(), pairing_.connection.server + "/");
  EXPECT_EQ(config->token, kToken);
  EXPECT_EQ(config->orbits_host, "orbits-pc");
  EXPECT_EQ(config->orbits_port, 50000);

  Pairing bad = pairing_;
  // Port 0 makes the settings refused with the configuration's own text.
  bad.connection.port = 0;
  auto refused = open_credential_blocking(bad, dir_.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "invalid Tessil configuration: Orbits host and port required");
}

// Another user's keyring holds another key: their files do not open here.
TEST(TokenStoreKeyringTest, AFileSealedInAnotherKeyringDoesNotOpen) {
  test::ScratchDirectory dir;
  Pairing pairing = pairing_for(std::string(builtin_service_origin()));
  {
    auto first = start_keyring();
    ASSERT_TRUE(first);
    ASSERT_NO_FATAL_FAILURE(save_token(dir.path(), pairing, kToken));
    ASSERT_TRUE(open_saved_token(dir.path(), pairing));
  }
  // A new keyring session after the first ended holds a different key, so the file sealed under
  // the first does not open.
  auto second = start_keyring();
  ASSERT_TRUE(second);
  EXPECT_EQ(open_saved_token(dir.path(), pairing).error().text, kUnprotectText);
}

TEST(TokenStoreKeyringTest, NoKeyringAnsweringFailsBothWaysWithoutFallingBack) {
  test::ScratchDirectory dir;
  Pairing pairing = pairing_for(std::string(builtin_service_origin()));
  auto keyring = start_keyring();
  ASSERT_TRUE(keyring);
  ASSERT_NO_FATAL_FAILURE(save_token(dir.path(), pairing, kToken));

  // Locked, the keyring is there and the token is fine: only unlocking is missing.
  ASSERT_TRUE(keyring->lock_login_keyring());
  EXPECT_EQ(protect_token(kToken, pairing.connection.server, Protection::Protect).error().text, kLockedText);
  EXPECT_EQ(open_saved_token(dir.path(), pairing).error().text, kLockedText);
  EXPECT_EQ(read_saved_token(dir.path(), pairing).error().text, kLockedText);

  // With the daemon stopped, sealing and opening fail with their own texts, with no unsealed
  // fallback.
  keyring->stop_keyring();
  EXPECT_EQ(protect_token(kToken, pairing.connection.server, Protection::Protect).error().text, kProtectText);
  EXPECT_EQ(open_saved_token(dir.path(), pairing).error().text, kUnprotectText);

  // The bus address is saved so it can be restored after both variables are removed.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string saved_bus = bus ? bus : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  // With no bus to reach, the texts match those for a stopped keyring.
  EXPECT_EQ(protect_token(kToken, pairing.connection.server, Protection::Protect).error().text, kProtectText);
  EXPECT_EQ(open_saved_token(dir.path(), pairing).error().text, kUnprotectText);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus.c_str(), 1);
}

// The keyring is locked and someone at the desktop answers its unlock prompt
// only when the test says so. The wait for the answer is the test's own.
class TokenStorePromptTest : public ::testing::Test {
 protected:
  // The token is sealed before the keyring is locked, since sealing fails while it is locked; the
  // prompter and watch start before the lock.
  void SetUp() override {
    keyring_ = start_keyring();
    ASSERT_TRUE(keyring_);
    ASSERT_NO_FATAL_FAILURE(save_token(dir_.path(), pairing_, kToken));
    std::string error;
    prompter_ = test::KeyringPrompter::start_holding(*keyring_, &error);
    ASSERT_TRUE(prompter_) << error;
    watch_ = test::KeyringCallWatch::start(*keyring_, &error);
    ASSERT_TRUE(watch_) << error;
    ASSERT_TRUE(keyring_->lock_login_keyring());
  }
  // Resets the unlock wait so later cases do not inherit a case's value.
  void TearDown() override { set_unlock_wait(0ms); }

  // True once the login keyring says it is unlocked; false when `limit` passed first.
  bool unlocked_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // An unknown state (nullopt) keeps polling like a locked one, every 50ms until the deadline.
    while (keyring_->login_keyring_locked() != std::optional<bool>(false)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // Runs on its own thread so the test can answer the prompt while the call waits.
  std::future<TextResult<std::string>> open_in_background() {
    return std::async(std::launch::async,
                      [this] { return open_saved_token(dir_.path(), pairing_, KeyringUnlock::Prompt); });
  }
  std::future<TextResult<std::string>> seal_in_background() {
    return std::async(std::launch::async, [this] {
      return protect_token(kToken, pairing_.connection.server, Protection::Protect, KeyringUnlock::Prompt);
    });
  }

  test::ScratchDirectory dir_;
  Pairing pairing_ = pairing_for(std::string(builtin_service_origin()));
  std::unique_ptr<test::SecretServiceSession> keyring_;
  std::unique_ptr<test::KeyringPrompter> prompter_;
  std::unique_ptr<test::KeyringCallWatch> watch_;
};

// Giving up on the person's answer leaves their prompt up: the keyring daemon,
// which every program of the session shares, lives on, and the person's
// answer still unlocks the keyring for the next call.
TEST_F(TokenStorePromptTest, AWaitThatEndsLeavesThePromptToThePerson) {
  // A one-second wait ends long before the prompt is answered.
  set_unlock_wait(1s);
  auto opened = open_saved_token(dir_.path(), pairing_, KeyringUnlock::Prompt);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text, kLockedText);
  // Exactly one prompt was raised for the call.
  EXPECT_EQ(prompter_->prompts(), 1u);

  EXPECT_EQ(keyring_->login_keyring_locked(), std::optional<bool>(true)) << "the keyring no longer answers";
  EXPECT_TRUE(keyring_->keyring_running()) << "the keyring daemon ended";

  prompter_->answer(test::KeyringPrompter::Answer::Password);
  ASSERT_TRUE(unlocked_within(20s)) << "the person's answer did not unlock the keyring";
  auto later = open_saved_token(dir_.path(), pairing_);
  ASSERT_TRUE(later) << later.error().text;
  EXPECT_EQ(*later, kToken);
  // The later call found the keyring unlocked and raised no prompt of its own.
  EXPECT_EQ(prompter_->prompts(), 1u);
}

// One unlock at a time: a call that needs the keyring while a prompt is up
// asks for no unlock of its own (which would queue another prompt for the
// person) but waits on that prompt, and both go on once the person answers it.
TEST_F(TokenStorePromptTest, ACallWhileThePromptIsUpWaitsOnThatPrompt) {
  // A long wait keeps both calls waiting until the prompt is answered.
  set_unlock_wait(60s);
  auto opening = open_in_background();
  // Waits until the background open has raised the prompt.
  ASSERT_TRUE(prompter_->wait_for_prompt_after(0, 20s)) << "the call never asked to unlock the keyring";
  ASSERT_EQ(watch_->calls_to("Unlock"), 1u);
  auto sealing = seal_in_background();
  // Time for the second call to ask the keyring.
  EXPECT_FALSE(watch_->wait_for_call_to_after("Unlock", 1, 3s)) << "a second unlock was asked for";

  prompter_->answer(test::KeyringPrompter::Answer::Password);
  // Both calls finish once the single prompt is answered.
  ASSERT_EQ(opening.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(sealing.wait_for(30s), std::future_status::ready);
  auto opened = opening.get();
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(*opened, kToken);
  auto sealed = sealing.get();
  ASSERT_TRUE(sealed) << sealed.error().text;
  // Still one Unlock call and one prompt after both calls succeed.
  EXPECT_EQ(watch_->calls_to("Unlock"), 1u);
  EXPECT_EQ(prompter_->prompts(), 1u);
}

}  // namespace
}  // namespace tessil
