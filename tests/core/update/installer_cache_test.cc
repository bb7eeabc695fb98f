/*
 * Tests the installer cache: checking a retained installer against its package record, building
 * the baseline inventory, pruning the recovery folder, choosing an update candidate from the
 * transaction state, and judging website commands. The fixture's retain writes installer bytes
 * into the recovery directory and returns a Package signed by the test publisher for those bytes.
 * The tests then save an inventory or a transaction file, call the function under test and compare
 * both its result and what is left on disk. Asynchronous calls are driven to completion on io_
 * through await_result.
 */
#include "update/installer_cache.h"

#include "core/update/update_fixture.h"
#include "support/await_result.h"

#include <gtest/gtest.h>

#include <set>

namespace tessil {
namespace {

namespace fs = std::filesystem;
using test::ScratchDirectory;
using test::ScriptedResponse;

// Two different installer bodies, so the running and the older release never share bytes, size or
// signature.
const std::string kRunningInstaller = "#!/bin/sh\n# the running release's installer\n";
const std::string kOlderInstaller = "#!/bin/sh\n# an older release's installer\n";

// Adds three helpers on top of the release-service fixture (retain, verify and baseline) and three
// fixed identities that the tests combine into inventories.
class InstallerCacheTest : public test::ReleaseServiceFixture {
 protected:
  // Puts a verified installer of `release` in the cache and returns its package.
  Package retain(const TessilReleaseIdentity& release, const std::string& bytes) {
    // The recovery directory may not exist yet when retain is the first thing a test does, and the
    // write below needs it.
    fs::create_directories(recovery_directory(data_.path()));
    test::write_whole_file(retained_installer_path(data_.path(), release), bytes);
    // The signature is made for exactly these bytes and this release, and the size is their
    // length, so an untouched file verifies as "ok".
    return Package{release, publisher_.signature_for(bytes, release), bytes.size()};
  }
  // Turns success into "ok" so that each check compares one string, whether the call succeeded or
  // failed.
  std::string verify(const Package& package) {
    auto r = verify_retained_installer(data_.path(), package, key_->public_key_base64());
    return r ? "ok" : r.error().message;
  }
  // ensure_verified_baseline is asynchronous; await_result runs io_ until it yields the inventory
  // or an error.
  UpdateResult<Inventory> baseline() {
    return test::await_result(io_, ensure_verified_baseline(publisher_.update_service(), data_.path()));
  }

  // running_ is the release of this test binary; older_ and oldest_ differ from it and from each
  // other in both version and source sha.
  const TessilReleaseIdentity running_ = current_release_identity();
  const TessilReleaseIdentity older_ = test::release_identity("1.30.0", 'c');
  const TessilReleaseIdentity oldest_ = test::release_identity("1.29.0", 'd');
};

TEST_F(InstallerCacheTest, RetainedInstallersAreCheckedAgainstTheirPackage) {
  Package package = retain(older_, kOlderInstaller);
  EXPECT_EQ(verify(package), "ok");

  // Each of these fails on a field of the Package alone (a zero size, a size one past
  // kMaxInstallerBytes, a two-part version), and all three give kInvalidCachedRelease.
  const std::pair<const char*, Package> invalid[] = {
      {"size 0", Package{older_, package.signature, 0}},
      {"size past the limit", Package{older_, package.signature, kMaxInstallerBytes + 1}},
      {"invalid identity", Package{{"1.30", older_.source_sha}, package.signature, package.size}},
  };
  for (const auto& [name, p] : invalid) EXPECT_EQ(verify(p), kInvalidCachedRelease) << name;

  // A recorded size one byte larger than the file means it is incomplete; a release with no
  // retained file at all means it is unavailable.
  EXPECT_EQ(verify(Package{older_, package.signature, package.size + 1}), kInstallerIncomplete);
  EXPECT_EQ(verify(Package{oldest_, package.signature, package.size}), kInstallerUnavailable);
  // Another release's signature does not name this version.
  EXPECT_EQ(verify(Package{older_, publisher_.signature_for(kOlderInstaller, oldest_), package.size}),
            kSignatureWrongVersion);

  // Opening goes through the same verification, and the opened installer's size equals the
  // retained bytes.
  auto opened = open_verified_installer(data_.path(), package, key_->public_key_base64());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size(), kOlderInstaller.size());
}

TEST_F(InstallerCacheTest, BaselineFetchesTheRunningReleaseAndMovesTheOlderOneToRollback) {
  publisher_.publish(running_, kRunningInstaller);
  Package older = retain(older_, kOlderInstaller);
  Package oldest = retain(oldest_, "#!/bin/sh\n");
  // Inventory is built as last_good, rollback, failed. Here last_good is older, rollback is oldest
  // and failed is oldest_. After the baseline, last_good is running_, the previous last_good
  // (older) moves to rollback, oldest is dropped and failed stays oldest_.
  ASSERT_TRUE(save_inventory(data_.path(), Inventory{older, oldest, oldest_}));

  auto inventory = baseline();
  ASSERT_TRUE(inventory) << inventory.error().message;
  ASSERT_TRUE(inventory->last_good);
  EXPECT_EQ(inventory->last_good->release, running_);
  EXPECT_EQ(inventory->rollback, older);
  EXPECT_EQ(inventory->failed, oldest_);
  // The returned inventory must also be the one saved on disk.
  EXPECT_EQ(load_inventory(data_.path()), *inventory);
  // The running release's installer is downloaded exactly once to become last_good.
  EXPECT_EQ(publisher_.installer_downloads(running_), 1u);

  // Once in place and intact, nothing is fetched or written again.
  auto again = baseline();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *inventory);
  // The count is still one, which proves the second call reused the retained installer.
  EXPECT_EQ(publisher_.installer_downloads(running_), 1u);
}

TEST_F(InstallerCacheTest, BaselineWhoseInstallerWasAlteredIsDownloadedAgainKeepingRollback) {
  std::string signature = publisher_.publish(running_, kRunningInstaller);
  Package running = retain(running_, kRunningInstaller);
  Package older = retain(older_, kOlderInstaller);
  ASSERT_TRUE(save_inventory(data_.path(), Inventory{running, older, std::nullopt}));
  // The file is overwritten after the inventory is saved, so the recorded last_good no longer
  // verifies against it.
  test::write_whole_file(retained_installer_path(data_.path(), running_), "#!/bin/sh\n# altered\n");

  auto inventory = baseline();
  ASSERT_TRUE(inventory) << inventory.error().message;
  // last_good is rebuilt from the publisher's signature and the size of the fresh download.
  // rollback stays older instead of receiving the damaged running package.
  EXPECT_EQ(inventory->last_good, (Package{running_, signature, kRunningInstaller.size()}));
  EXPECT_EQ(inventory->rollback, older);
  // The altered bytes on disk are replaced by the published installer.
  EXPECT_EQ(test::read_whole_file(retained_installer_path(data_.path(), running_)), kRunningInstaller);
}

TEST_F(InstallerCacheTest, BaselineFailureLeavesTheInventoryAsItWas) {
  Package older = retain(older_, kOlderInstaller);
  ASSERT_TRUE(save_inventory(data_.path(), Inventory{older, std::nullopt, std::nullopt}));
  // A 503 for the running release's manifest makes the baseline fail before anything is written.
  service_.on("GET", publisher_.manifest_path(running_), ScriptedResponse{.status = 503});
  auto inventory = baseline();
  ASSERT_FALSE(inventory);
  EXPECT_EQ(inventory.error().message, "Quenda returned an invalid update response.");
  // The saved inventory is left exactly as it was before the failed call.
  EXPECT_EQ(load_inventory(data_.path()), (Inventory{older, std::nullopt, std::nullopt}));
}

TEST_F(InstallerCacheTest, PruningRemovesOnlyRetainedInstallersNobodyKeeps) {
  Package older = retain(older_, kOlderInstaller);
  Package running = retain(running_, kRunningInstaller);
  // oldest_ is retained but missing from the keep list below, so its installer is expected to be
  // removed.
  retain(oldest_, "#!/bin/sh\n");
  auto folder = recovery_directory(data_.path());
  // None of these names is treated as a retained installer, and pruning must leave them: a helper
  // with or without the run extension, the transaction file, a text file, and an upper-case RUN
  // extension.
  const std::vector<std::string> untouched = {"helper-" + std::string(40, 'e') + ".run",
                                              "helper-" + std::string(40, 'e'),
                                              "transaction.json",
                                              "notes.txt",
                                              "1.0.0-" + std::string(40, 'f') + ".RUN"};
  for (const auto& name : untouched) test::write_whole_file(folder / name, "x");
  // These two end in ".run" but name no release; they are left out of the expected set, so pruning
  // removes them.
  test::write_whole_file(folder / "stray.run", "x");
  test::write_whole_file(folder / ".run", "x");

  // The keep list may name a package twice; older appears twice here.
  ASSERT_TRUE(prune_installer_cache(data_.path(), {running, older, older}));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename().string());
  std::set<std::string> expected(untouched.begin(), untouched.end());
  expected.insert(retained_installer_path(data_.path(), running_).filename().string());
  expected.insert(retained_installer_path(data_.path(), older_).filename().string());
  EXPECT_EQ(left, expected);

  ScratchDirectory empty;
  // A data directory that has no recovery folder cannot be inspected, and pruning reports an error
  // instead of succeeding on nothing.
  auto missing = prune_installer_cache(empty.path(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Could not inspect the installer cache.");
}

TEST_F(InstallerCacheTest, CandidateChoiceFollowsTheTransactionAndTheVersionOrder) {
  std::vector<IdleUpdateStatus> reported;
  // choose records every status that the callback reports, so each check can also see whether a
  // status change was announced.
  auto choose = [&](std::optional<TessilReleaseIdentity> candidate, bool rollback) {
    return choose_update_candidate(data_.path(), candidate, rollback,
                                   [&](IdleUpdateStatus s) { reported.push_back(s); });
  };
  auto newer = test::release_identity("1.35.3-beta.1", 'a');
  // 1.35.3-beta.1 is chosen as newer. With the rollback flag set, the older release is accepted
  // too. Neither case reports a status.
  EXPECT_EQ(choose(newer, false), newer);
  EXPECT_EQ(choose(older_, true), older_);
  EXPECT_TRUE(reported.empty());

  // A release candidate below 1.35.2, a two-part version and no candidate at all are each refused.
  // Each refusal reports Current once, three in all.
  EXPECT_EQ(choose(test::release_identity("1.35.2-rc.1", 'a'), false), std::nullopt);
  EXPECT_EQ(choose(test::release_identity("1.36", 'a'), false), std::nullopt);
  EXPECT_EQ(choose(std::nullopt, false), std::nullopt);
  EXPECT_EQ(reported, std::vector<IdleUpdateStatus>(3, IdleUpdateStatus::Current));

  Transaction t;
  t.id = Uuid::new_v4();
  // Phases that are still under way block every choice. Finished phases allow a choice, and the
  // status each one is expected to report is listed beside it.
  const std::pair<TransactionPhase, std::optional<IdleUpdateStatus>> phases[] = {
      {TransactionPhase::Prepared, std::nullopt},
      {TransactionPhase::Installing, std::nullopt},
      {TransactionPhase::Recovering, std::nullopt},
      {TransactionPhase::Complete, IdleUpdateStatus::Current},
      {TransactionPhase::Cancelled, IdleUpdateStatus::Current},
      {TransactionPhase::Recovered, IdleUpdateStatus::Recovered},
      {TransactionPhase::Failed, IdleUpdateStatus::Failed},
  };
  for (const auto& [phase, expected] : phases) {
    t.phase = phase;
    ASSERT_TRUE(save_transaction(transaction_path(data_.path()), t));
    reported.clear();
    auto chosen = choose(newer, false);
    // After a finished phase the newer release is still chosen without a report. The following
    // call with no candidate then reports exactly the phase's status, once.
    if (expected) {
      EXPECT_EQ(chosen, newer) << transaction_phase_name(phase);
      choose(std::nullopt, false);
      EXPECT_EQ(reported, std::vector<IdleUpdateStatus>{*expected}) << transaction_phase_name(phase);
    } else {
      // A transaction under way: nothing is chosen, not even a rollback, and no status changes.
      EXPECT_EQ(chosen, std::nullopt) << transaction_phase_name(phase);
      EXPECT_EQ(choose(older_, true), std::nullopt);
      EXPECT_TRUE(reported.empty()) << transaction_phase_name(phase);
    }
  }
}

// A command is live only when expires_at falls strictly after server_time, compared as instants.
// 12:00+02:00 is 10:00Z, so an expiry of 10:00:00.001Z is live, while 11:00+02:00 is 09:00Z and is
// not. A time that does not parse, on either side, is never live.
TEST(WebsiteCommands, LivenessComparesInstantsOfTheAnswersOwnClock) {
  TessilDesktopCommand command;
  command.request_id = "r1";
  command.target = test::release_identity("1.30.0", 'c');
  const struct {
    const char* server_time;
    const char* expires_at;
    bool live;
  } cases[] = {
      {"2026-12-14T10:00:00Z", "2026-12-14T10:00:00Z", false},
      {"2026-12-14T10:00:00Z", "2026-12-14T10:00:01Z", true},
      {"2026-12-14T10:00:00.5Z", "2026-12-14T10:00:00.25Z", false},
      {"2026-12-14T12:00:00+02:00", "2026-12-14T10:00:00.001Z", true},
      {"2026-12-14T10:00:00Z", "2026-12-14T11:00:00+02:00", false},
      {"2026-12-14T10:00:00Z", "tomorrow", false},
      {"now", "2026-12-14T10:00:01Z", false},
  };
  for (const auto& c : cases) {
    command.expires_at = c.expires_at;
    EXPECT_EQ(command_is_live(command, c.server_time), c.live) << c.server_time << " / " << c.expires_at;
  }

  // The response's server_time is the clock used by the checks below. With expiry five minutes
  // later, the command is kept.
  TessilControlResponse response{"2026-12-14T10:00:00Z", EventProtection::Clear, std::nullopt, command};
  response.command->expires_at = "2026-12-14T10:05:00Z";
  EXPECT_EQ(keep_live_command(response), response.command);
  // A kept command is valid only for the same request id and the same target, including the source
  // sha.
  EXPECT_TRUE(command_still_valid(response, "r1", command.target));
  EXPECT_FALSE(command_still_valid(response, "r2", command.target));
  EXPECT_FALSE(command_still_valid(response, "r1", test::release_identity("1.30.0", 'd')));

  // A Prepared transaction with no request id is superseded by the website command. One that
  // carries a request id, or that has reached Installing, is not.
  Transaction automatic;
  automatic.phase = TransactionPhase::Prepared;
  EXPECT_TRUE(website_command_supersedes(automatic, response));
  Transaction requested = automatic;
  requested.request_id = "r0";
  EXPECT_FALSE(website_command_supersedes(requested, response));
  automatic.phase = TransactionPhase::Installing;
  EXPECT_FALSE(website_command_supersedes(automatic, response));

  // An expiry equal to the answer's own time is not live, so the command is dropped and no longer
  // valid.
  response.command->expires_at = response.server_time;
  EXPECT_EQ(keep_live_command(response), std::nullopt);
  EXPECT_FALSE(command_still_valid(response, "r1", command.target));
}

TEST(WebsiteCommands, OnlyAutomaticTargetsAreHeldBackByTheQuarantine) {
  auto failed = test::release_identity("1.35.3", 'a');
  // A release is held back only when both identities are equal, source sha included, and the third
  // argument is false. A null first identity or a different sha passes.
  EXPECT_FALSE(release_not_quarantined(failed, failed, false));
  EXPECT_TRUE(release_not_quarantined(failed, failed, true));
  EXPECT_TRUE(release_not_quarantined(std::nullopt, failed, false));
  EXPECT_TRUE(release_not_quarantined(failed, test::release_identity("1.35.3", 'b'), false));
}

}  // namespace
}  // namespace tessil
