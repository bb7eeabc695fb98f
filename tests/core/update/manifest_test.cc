/*
 * Tests fetching a release: the manifest is requested, checked against the target identity and
 * platform, the installer is downloaded, its signature verified, and it is retained in the
 * recovery directory. A retained installer that still verifies is reused without a download, and a
 * failed download never replaces a retained file. Each failure is checked by its user-facing
 * message, and requests are scripted per path on service_. A final group checks semantic-version
 * precedence and validation.
 */
#include "update/manifest.h"

#include "core/update/update_fixture.h"
#include "support/await_result.h"

#include <gtest/gtest.h>

namespace tessil {
namespace {

namespace fs = std::filesystem;
using test::ScriptedResponse;

const std::string kInstaller = "#!/bin/sh\n# Quenda Tessil 1.35.3 installer\nexit 0\n";

class ReleaseFetchTest : public test::ReleaseServiceFixture {
 protected:
  // Runs fetch_release_package on io_ until it completes, using the publisher's update service and
  // the test data directory.
  UpdateResult<Package> fetch(const TessilReleaseIdentity& target) {
    return test::await_result(io_, fetch_release_package(publisher_.update_service(), data_.path(), target));
  }
  std::string fetch_error(const TessilReleaseIdentity& target) {
    auto r = fetch(target);
    return r ? "ok" : r.error().message;
  }
  fs::path retained(const TessilReleaseIdentity& release) { return retained_installer_path(data_.path(), release); }

  // The same target is used in every test; the publisher serves manifest and installer under paths
  // derived from it.
  const TessilReleaseIdentity target_ = test::release_identity("1.35.3", 'b');
};

TEST_F(ReleaseFetchTest, DownloadsVerifiesAndRetainsTheInstaller) {
  std::string signature = publisher_.publish(target_, kInstaller);
  auto package = fetch(target_);
  ASSERT_TRUE(package) << package.error().message;
  // The package carries the published signature and the installer's length, and the retained file
  // holds the same bytes.
  EXPECT_EQ(*package, (Package{target_, signature, kInstaller.size()}));
  EXPECT_EQ(test::read_whole_file(retained(target_)), kInstaller);
  // No file with a ".tmp" prefix may remain in the recovery directory after a successful fetch.
  for (const auto& entry : fs::directory_iterator(recovery_directory(data_.path()))) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp"));
  }
  // The requests carry nothing of the program's own.
  for (const auto& request : service_.requests()) {
    EXPECT_FALSE(request.header("authorization"));
    EXPECT_FALSE(request.header("x-quenda-tessil-version"));
  }

  // A retained installer that still verifies is used again without a download.
  ASSERT_EQ(publisher_.installer_downloads(target_), 1u);
  ASSERT_TRUE(fetch(target_));
  EXPECT_EQ(publisher_.installer_downloads(target_), 1u);

  // One whose content was altered is downloaded again and replaced.
  std::string altered = kInstaller;
  // Changing one byte makes the retained file fail verification. The next fetch downloads again
  // (count two) and puts the published bytes back.
  altered[12] = 'X';
  test::write_whole_file(retained(target_), altered);
  ASSERT_TRUE(fetch(target_));
  EXPECT_EQ(publisher_.installer_downloads(target_), 2u);
  EXPECT_EQ(test::read_whole_file(retained(target_)), kInstaller);
}

TEST_F(ReleaseFetchTest, AnInvalidIdentityIsRefusedBeforeAnyRequest) {
  // Each identity is malformed: an upper-case letter in the sha, a 39-character sha, a two-part
  // version, or a 65-character version.
  for (auto target : {TessilReleaseIdentity{"1.35.3", "B" + std::string(39, 'b')},
                      TessilReleaseIdentity{"1.35.3", std::string(39, 'b')},
                      TessilReleaseIdentity{"1.35", std::string(40, 'b')},
                      TessilReleaseIdentity{"1.35.3-" + std::string(58, 'x'), std::string(40, 'b')}}) {
    EXPECT_EQ(fetch_error(target), "Invalid Tessil release identity.") << target.version << " " << target.source_sha;
  }
  // The identity is refused before any request is sent.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ReleaseFetchTest, ManifestsThatDoNotDescribeTheTargetAreRefused) {
  // good is the correct manifest; each case below alters one part of it or replaces the whole
  // response.
  const std::string signature = publisher_.signature_for(kInstaller, target_);
  const std::string good = publisher_.manifest_for(target_, signature);
  // Replaces the first occurrence of from in a copy of text and returns the copy.
  auto replace = [&](std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  std::string upper_url = publisher_.installer_url(target_);
  // Rewrites six characters starting at the installer name segment so that only the case of its
  // first letter changes. An address in a different case is refused.
  upper_url.replace(upper_url.find("quenda-tessil-"), 6, "Quenda");
  const struct {
    const char* name;
    ScriptedResponse answer;
    std::string expected;
  } cases[] = {
      {"another version", ScriptedResponse::json(200, replace(good, "\"1.35.3\"", "\"1.35.4\"")),
       "The release version does not match its identity."},
      {"no platform of ours", ScriptedResponse::json(200, replace(good, kReleasePlatformKey, "linux-aarch64")),
       "The Linux release is unavailable."},
      {"address in another case",
       ScriptedResponse::json(200, replace(good, publisher_.installer_url(target_), upper_url)),
       "Quenda returned an invalid installer address."},
      {"signature too long", ScriptedResponse::json(200, replace(good, signature, std::string(4097, 'A'))),
       "Quenda returned an invalid installer address."},
      {"redirect", ScriptedResponse{.status = 302, .headers = {{"Location", "/elsewhere"}}},
       "Quenda returned an invalid update response."},
      {"not found", ScriptedResponse{.status = 404}, "Quenda returned an invalid update response."},
      {"platform of the wrong type", ScriptedResponse::json(200, replace(good, "\"notes\"", "\"platforms\":[],\"x\"")),
       "Invalid Tessil release manifest: "},
      {"not JSON", ScriptedResponse::json(200, "<html>"), "Invalid Tessil release manifest: "},
      {"no answer", ScriptedResponse{.drop = true}, "Could not read the Tessil release: "},
  };
  for (const auto& c : cases) {
    service_.on("GET", publisher_.manifest_path(target_), c.answer);
    std::string error = fetch_error(target_);
    // A message ending in ": " is followed by detail that varies, so only its prefix is compared.
    if (c.expected.ends_with(": "))
      EXPECT_TRUE(error.starts_with(c.expected)) << c.name << ": " << error;
    else
      EXPECT_EQ(error, c.expected) << c.name;
  }
  // In no case does the fetch go on to download the installer.
  EXPECT_EQ(publisher_.installer_downloads(target_), 0u);
}

TEST_F(ReleaseFetchTest, TheManifestIsReadUpToItsLimitExactly) {
  const std::string manifest = publisher_.manifest_for(target_, publisher_.publish(target_, kInstaller));
  // Spaces pad the manifest to exactly kMaxManifestBytes, and the JSON still parses.
  const std::string at_limit = manifest + std::string(kMaxManifestBytes - manifest.size(), ' ');
  service_.on("GET", publisher_.manifest_path(target_), ScriptedResponse::json(200, at_limit));
  EXPECT_EQ(fetch_error(target_), "ok");

  // One byte more: refused while reading, or at once when the length is announced.
  ScriptedResponse chunked = ScriptedResponse::json(200, at_limit + " ");
  // Sent in 4096-byte chunks, the extra byte is refused during reading. Sent whole, the same body
  // is refused as an invalid response.
  chunked.chunk_size = 4096;
  service_.on("GET", publisher_.manifest_path(target_), chunked);
  EXPECT_EQ(fetch_error(target_), "The update download is too large.");
  service_.on("GET", publisher_.manifest_path(target_), ScriptedResponse::json(200, at_limit + " "));
  EXPECT_EQ(fetch_error(target_), "Quenda returned an invalid update response.");
}

TEST_F(ReleaseFetchTest, InstallersThatAreEmptyCutShortOrNotSignedAreNotRetained) {
  const std::string signature = publisher_.publish(target_, kInstaller);
  std::string tampered = kInstaller;
  // Replacing the last byte keeps the size but breaks the signature.
  tampered.back() = ';';
  const struct {
    const char* name;
    ScriptedResponse answer;
    std::string expected;
  } cases[] = {
      {"empty", ScriptedResponse{.status = 200}, "The Tessil installer is empty."},
      {"cut short", ScriptedResponse{.status = 200, .body = kInstaller, .cut_after = 10},
       "The update download was interrupted: "},
      {"cut short chunked", ScriptedResponse{.status = 200, .body = kInstaller, .chunk_size = 8, .cut_after = 16},
       "The update download was interrupted: "},
      {"tampered", ScriptedResponse{.status = 200, .body = tampered}, "Installer signature verification failed."},
      {"redirect", ScriptedResponse{.status = 307, .headers = {{"Location", "/x"}}},
       "Quenda returned an invalid update response."},
      {"no answer", ScriptedResponse{.drop = true}, "Could not download the Tessil release: "},
  };
  for (const auto& c : cases) {
    service_.on("GET", publisher_.installer_path(target_), c.answer);
    std::string error = fetch_error(target_);
    if (c.expected.ends_with(": "))
      EXPECT_TRUE(error.starts_with(c.expected)) << c.name << ": " << error;
    else
      EXPECT_EQ(error, c.expected) << c.name;
    // Whatever the failure, no retained file is left behind for the target.
    EXPECT_FALSE(fs::exists(retained(target_))) << c.name;
  }
}

TEST_F(ReleaseFetchTest, AFailedDownloadLeavesTheRetainedInstallerOfThatReleaseAlone) {
  publisher_.publish(target_, kInstaller);
  fs::create_directories(recovery_directory(data_.path()));
  test::write_whole_file(retained(target_), "older bytes");  // does not verify: a download is tried
  service_.on("GET", publisher_.installer_path(target_), ScriptedResponse{.status = 200, .body = "forged"});
  EXPECT_EQ(fetch_error(target_), "Installer signature verification failed.");
  // The forged download fails verification, and the retained file keeps its earlier bytes.
  EXPECT_EQ(test::read_whole_file(retained(target_)), "older bytes");
}

TEST(ReleaseIdentity, SemanticVersionsAreComparedByPrecedence) {
  // A pre-release ranks below its release. Numeric identifiers compare as numbers, so 10 ranks
  // above 9. An alphanumeric identifier ranks above a numeric one, and a longer pre-release ranks
  // above its own prefix.
  EXPECT_TRUE(version_is_newer("1.35.3-beta.1", "1.35.2"));
  EXPECT_FALSE(version_is_newer("1.35.2-rc.1", "1.35.2"));
  EXPECT_FALSE(version_is_newer("1.36", "1.35.2"));
  EXPECT_FALSE(version_is_newer("1.35.2", "1.35.2"));
  EXPECT_TRUE(version_is_newer("1.35.10", "1.35.9"));
  EXPECT_TRUE(version_is_newer("1.0.0-alpha.beta", "1.0.0-alpha.1"));
  EXPECT_TRUE(version_is_newer("1.0.0-alpha.1", "1.0.0-alpha"));
  EXPECT_TRUE(version_is_newer("1.0.0-rc.10", "1.0.0-rc.9"));
  // Here build metadata also orders versions: build.2 ranks above build.1, and any build ranks
  // above none.
  EXPECT_TRUE(version_is_newer("1.35.2+build.2", "1.35.2+build.1"));
  EXPECT_TRUE(version_is_newer("1.35.2+1", "1.35.2"));
  // A major version far beyond 64 bits still compares, without overflow.
  EXPECT_TRUE(version_is_newer("99999999999999999999999.0.0", "1.35.2"));
  // Each is refused: a leading zero, an empty pre-release or build, a numeric pre-release with a
  // leading zero, an empty identifier, a "v" prefix, four parts, or an empty string.
  for (const char* bad : {"01.35.2", "1.35.2-", "1.35.2-01", "1.35.2+", "1.35.2-a..b", "v1.35.2", "1.35.2.0", ""}) {
    EXPECT_FALSE(is_semantic_version(bad)) << bad;
  }
  // The installer file name is built from the version alone; the empty sha does not appear in it.
  EXPECT_EQ(installer_file_name({"1.35.3", ""}), "quenda-tessil-1.35.3-linux-x64-setup.run");
  EXPECT_TRUE(is_valid_release_identity(current_release_identity()));
  // The running identity is valid and its version is the build's TESSIL_VERSION.
  EXPECT_EQ(current_release_identity().version, TESSIL_VERSION);
}

}  // namespace
}  // namespace tessil
