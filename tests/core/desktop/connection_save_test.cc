/*
 * Tests save_connection_settings, which checks a SaveConnection request one step at a time (host
 * and port, adapter, server origin, token), trims and normalises the fields, seals a pasted token
 * into a new credential file and then writes settings.json. The validation tests run without the
 * keyring fixture. They show each refusal text in step order and check that no refusal puts
 * anything on disk. ConnectionSaveTest starts one Secret Service session for the whole suite so
 * tokens can be sealed and opened. Its tests cover reuse of the saved credential when no token is
 * sent, and show that a failed token or settings write leaves the directory listing as it was.
 */
#include "desktop/connection_save.h"

#include "desktop/file_io.h"
#include "desktop/token_store.h"
#include "support/scratch_directory.h"
#include "support/secret_service_session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace tessil {
namespace {

namespace fs = std::filesystem;

// Expected refusal texts, one per validation step; the table below compares them byte for byte
// with the returned error text.
constexpr std::string_view kHostPort = "Enter an Orbits hostname or IP address and a port from 1 to 65535.";
constexpr std::string_view kAdapter = "Select an IPv4 network adapter.";
constexpr std::string_view kServer = "Could not save the connection.";
constexpr std::string_view kOtherOrigin = "Enter a current Tessil Token from Quenda.";
constexpr std::string_view kNoToken = "Enter a Tessil Token from Quenda.";
constexpr std::string_view kPaste = "Paste the 64-character Tessil Token from Quenda.";
// A well-formed token of 64 mixed-case hex digits; the malformed cases are made by cutting,
// extending or splicing it.
constexpr std::string_view kToken = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";

// Returns a string copy of the built-in origin so tests can concatenate and cut it.
std::string origin() { return std::string(builtin_service_origin()); }

// Defaults give a request that passes every step (port 50000, no adapter, built-in origin,
// kToken), so each case changes only the field it tests.
SaveConnection request(std::string host, std::uint16_t port = 50000, std::optional<std::string> adapter = std::nullopt,
                       std::string server = origin(), std::optional<std::string> token = std::string(kToken)) {
  // Connection takes server, host, port and adapter in that order; the optional token sits beside
  // it.
  return SaveConnection{Connection{std::move(server), std::move(host), port, std::move(adapter)}, std::move(token)};
}

// Sorted so two listings compare equal whatever order the directory iterator yields.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Every refusal that comes before the token is touched, in step order; nothing is written.
TEST(ConnectionValidation, RefusesEachFieldWithItsText) {
  struct Case {
    SaveConnection in;
    std::string_view text;
  };
  // Cases cross steps to show order: port 0 with a good host still gives the host text, so host
  // and port form one step, and an empty host beats a bad adapter. A good adapter with a bad
  // server gives the server text. A well-formed origin other than the built-in one gets
  // kOtherOrigin, while a path, query or user part gets kServer. A missing token (nullopt) and a
  // present but malformed one get different texts.
  const std::vector<Case> cases = {
      {request(""), kHostPort},
      {request("   "), kHostPort},
      {request("[]"), kHostPort},
      {request("[ ::1 ]"), kHostPort},
      {request("-pc"), kHostPort},
      {request("pc-"), kHostPort},
      {request("pc_1"), kHostPort},
      {request("a..b"), kHostPort},
      {request("."), kHostPort},
      {request("fe80::1%eth0"), kHostPort},
      {request(std::string(64, 'a')), kHostPort},
      {request(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
               std::string(62, 'd') + ".."),
       kHostPort},  // 254 bytes with its trailing dots
      {request("orbits-pc", 0), kHostPort},
      {request("", 0, std::string("bad")), kHostPort},
      {request("orbits-pc", 1, std::string("")), kAdapter},
      {request("orbits-pc", 1, std::string(" 10.0.0.1")), kAdapter},
      {request("orbits-pc", 1, std::string("10.0.0.01")), kAdapter},
      {request("orbits-pc", 1, std::string("10.0.0")), kAdapter},
      {request("orbits-pc", 1, std::string("::1")), kAdapter},
      {request("orbits-pc", 1, std::string("10.0.0.1"), "not a url"), kServer},
      {request("orbits-pc", 1, std::nullopt, origin() + "/api"), kServer},
      {request("orbits-pc", 1, std::nullopt, origin() + "?q"), kServer},
      {request("orbits-pc", 1, std::nullopt, "https://user@" + origin().substr(8)), kServer},
      {request("orbits-pc", 1, std::nullopt, "http://example.com"), kServer},
      {request("orbits-pc", 1, std::nullopt, "http://127.0.0.1:8080"), kOtherOrigin},
      {request("orbits-pc", 1, std::nullopt, "https://example.com"), kOtherOrigin},
      {request("orbits-pc", 1, std::nullopt, origin() + ":444"), kOtherOrigin},
      {request("orbits-pc", 1, std::nullopt, origin(), std::nullopt), kNoToken},
      {request("orbits-pc", 1, std::nullopt, origin(), std::string("")), kPaste},
      {request("orbits-pc", 1, std::nullopt, origin(), std::string(kToken.substr(1))), kPaste},
      {request("orbits-pc", 1, std::nullopt, origin(), std::string(kToken) + "0"), kPaste},
      {request("orbits-pc", 1, std::nullopt, origin(), std::string(kToken.substr(1)) + "g"), kPaste},
      {request("orbits-pc", 1, std::nullopt, origin(), std::string(kToken.substr(0, 32)) + " " +
                                                            std::string(kToken.substr(33))),
       kPaste},
  };
  // One directory serves every case, so the final empty listing proves that no refusal wrote any
  // file.
  test::ScratchDirectory dir;
  for (const auto& c : cases) {
    auto saved = save_connection_settings(dir.path(), Settings{}, c.in);
    // ASSERT stops the loop at the first accepted case; the host and server in the message
    // identify the row.
    ASSERT_FALSE(saved) << c.in.connection.host << " " << c.in.connection.server;
    EXPECT_EQ(saved.error().text, c.text) << c.in.connection.host << " " << c.in.connection.server;
  }
  EXPECT_TRUE(names(dir.path()).empty());
}

// is_orbits_host accepts IPv4 with leading zeros, bare IPv6 without brackets or a zone, and names
// made of letters, digits and inner hyphens, with an optional trailing dot.
TEST(ConnectionValidation, HostRuleAcceptsAddressesAndDnsNames) {
  for (std::string_view host : {"192.168.1.10", "0.0.0.0", "255.255.255.255", "::1", "fe80::1", "::ffff:10.0.0.1",
                                "orbits-pc", "ORBITS-PC", "orbits-pc.", "a.b.c", "192.168.001.10", "1-2"})
    EXPECT_TRUE(is_orbits_host(host)) << host;
  // Three 63-byte labels and one 61-byte label joined by three dots: 189 + 61 + 3 = 253 bytes.
  std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                        std::string(61, 'd');
  ASSERT_EQ(longest.size(), 253u);
  EXPECT_TRUE(is_orbits_host(longest));
  // The trailing dot makes 254 bytes and is refused, so the length limit counts the dot.
  EXPECT_FALSE(is_orbits_host(longest + "."));
  // Not addresses, but every label is digits: the name rule takes them as they stand.
  for (std::string_view digits : {"256.1.1.1", "1.2.3.4.5"}) EXPECT_TRUE(is_orbits_host(digits)) << digits;
  // Brackets are refused here, although the save step accepts "[::1]"; the brackets must therefore
  // be stripped before this rule runs.
  for (std::string_view bad : {"é.com", "a b", "a/b", "[::1]", "1.2.3.4:80"})
    EXPECT_FALSE(is_orbits_host(bad)) << bad;
  // The adapter rule is stricter than the host rule: no leading-zero octet and no trailing dot.
  EXPECT_TRUE(is_dotted_ipv4("10.0.0.1"));
  EXPECT_FALSE(is_dotted_ipv4("10.0.0.01"));
  EXPECT_FALSE(is_dotted_ipv4("10.0.0.1."));
}

// A single keyring session is shared by the suite. Each test gets its own ScratchDirectory through
// dir_.
class ConnectionSaveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // The raw pointer takes ownership from the returned holder and is deleted in
    // TearDownTestSuite.
    keyring_ = test::SecretServiceSession::start(&error).release();
    // EXPECT rather than ASSERT so suite setup finishes; SetUp then fails each test on its own
    // when the session did not start.
    EXPECT_NE(keyring_, nullptr) << error;
  }
  static void TearDownTestSuite() {
    delete keyring_;
    keyring_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(keyring_, nullptr); }

  static test::SecretServiceSession* keyring_;
  test::ScratchDirectory dir_;
};
test::SecretServiceSession* ConnectionSaveTest::keyring_ = nullptr;

TEST_F(ConnectionSaveTest, APastedTokenIsSealedIntoANewPrivateFileAndTheFieldsNormalised) {
  // Flags already in the current settings must survive a connection save unchanged.
  Settings current;
  current.maintenance = true;
  current.collection_requested = true;
  // substr(5) drops the lowercase scheme so "HTTPS" replaces it. The explicit :443, trailing
  // slash, padding and newlines must all normalise back to origin(), and the brackets and spaces
  // around the host must be removed.
  auto in = request("  [::1]  ", 65535, std::string("10.0.0.2"), "  HTTPS" + origin().substr(5) + ":443/ \n",
                    "\n " + std::string(kToken) + " \r\n");
  auto saved = save_connection_settings(dir_.path(), current, in);
  ASSERT_TRUE(saved) << saved.error().text;
  ASSERT_TRUE(saved->pairing);
  EXPECT_EQ(saved->pairing->connection, (Connection{origin(), "::1", 65535, "10.0.0.2"}));
  EXPECT_TRUE(saved->maintenance);
  EXPECT_TRUE(saved->collection_requested);

  // Round trip: the file on disk loads back equal to the returned settings.
  EXPECT_EQ(*load_settings(dir_.path()), *saved);
  auto file = credential_path(dir_.path(), saved->pairing->credential);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The credential file must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*open_saved_token(dir_.path(), *saved->pairing), kToken);  // only the digits, case kept
}

// Brackets are removed, but a trailing dot, leading zeros and the address text otherwise stay as
// typed; only surrounding whitespace is trimmed.
TEST_F(ConnectionSaveTest, HostFormsAreSavedAsNormalised) {
  for (auto [entered, kept] : std::vector<std::pair<std::string, std::string>>{
           {"[orbits-pc]", "orbits-pc"}, {"orbits-pc.", "orbits-pc."}, {"192.168.001.10", "192.168.001.10"},
           {"\t10.1.2.3 ", "10.1.2.3"}}) {
    auto saved = save_connection_settings(dir_.path(), Settings{}, request(entered));
    ASSERT_TRUE(saved) << entered << ": " << saved.error().text;
    EXPECT_EQ(saved->pairing->connection.host, kept);
    // No adapter in the request means none is saved.
    EXPECT_FALSE(saved->pairing->connection.adapter);
  }
}

TEST_F(ConnectionSaveTest, WithoutATokenTheSavedOneIsKeptOnlyWhileItOpens) {
  auto first = save_connection_settings(dir_.path(), Settings{}, request("orbits-pc"));
  ASSERT_TRUE(first) << first.error().text;
  const Uuid credential = first->pairing->credential;

  // A nullopt token with an existing pairing keeps the same credential id while the host, port and
  // adapter are replaced.
  auto moved = save_connection_settings(dir_.path(), *first,
                                        request("other-pc", 50001, std::string("10.0.0.9"), origin(), std::nullopt));
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ(moved->pairing->credential, credential);
  EXPECT_EQ(moved->pairing->connection.host, "other-pc");
  EXPECT_EQ(*load_settings(dir_.path()), *moved);

  // A new token always gets a new file; the old file stays on disk.
  auto again = save_connection_settings(dir_.path(), *moved, request("other-pc"));
  ASSERT_TRUE(again);
  EXPECT_NE(again->pairing->credential, credential);
  EXPECT_TRUE(fs::exists(credential_path(dir_.path(), credential)));

  // Deleting the credential file makes the saved token impossible to open, so a save that sends no
  // token must be refused.
  fs::remove(credential_path(dir_.path(), again->pairing->credential));
  // A byte snapshot shows that the refused save leaves settings.json untouched.
  const std::string before = *read_file_capped(dir_.path() / "settings.json");
  auto lost = save_connection_settings(dir_.path(), *again, request("x", 1, std::nullopt, origin(), std::nullopt));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text, "Could not open the saved Tessil Token. Enter the token again in Connection.");
  EXPECT_EQ(*read_file_capped(dir_.path() / "settings.json"), before);
}

TEST_F(ConnectionSaveTest, FailedWritesLeaveNothingNewBehind) {
  // The token file cannot be written: the data directory is a file.
  auto blocked = dir_.path() / "blocked";
  // A regular file given as the data directory makes the token write fail before any settings
  // write.
  std::ofstream(blocked) << "x";
  auto token_write = save_connection_settings(blocked, Settings{}, request("orbits-pc"));
  ASSERT_FALSE(token_write);
  EXPECT_EQ(token_write.error().text, "Could not save the protected Tessil Token.");

  // The settings cannot be written after the token was: the new token file goes again.
  auto first = save_connection_settings(dir_.path(), Settings{}, request("orbits-pc"));
  ASSERT_TRUE(first);
  // The listing after a good save holds settings.json and one credential file.
  auto before = names(dir_.path());
  fs::rename(dir_.path() / "settings.json", dir_.path() / "kept.json");
  // A directory with a child now holds the settings name, so the settings write fails after the
  // new token file was written.
  fs::create_directories(dir_.path() / "settings.json" / "block");
  auto settings_write = save_connection_settings(dir_.path(), *first, request("orbits-pc"));
  ASSERT_FALSE(settings_write);
  EXPECT_EQ(settings_write.error().text, "Could not save Tessil settings.");
  fs::remove_all(dir_.path() / "settings.json");
  fs::rename(dir_.path() / "kept.json", dir_.path() / "settings.json");
  // After the real settings file is put back, the listing must equal the snapshot, so the failed
  // save removed the token file it had just made.
  EXPECT_EQ(names(dir_.path()), before);
}

}  // namespace
}  // namespace tessil
