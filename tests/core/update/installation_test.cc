/*
 * Tests each step the recovery helper takes to install and check an update, calling the
 * installation functions directly with the fixture's HelperContext and short timings.
 * run_verified_installer is checked for its switches, its hold on the application lock, timeouts
 * that stop the whole process tree, and refusal of bytes changed after verification.
 * relaunch_program and wait_for_local_readiness run against programs whose health records vary per
 * case. The remaining tests cover restoring settings and the credential file, the inventory and
 * recovery-folder tidying done by save_transaction_progress for each ending, and a real installer
 * packed by the build script.
 */
#include "update/installation.h"

#include "core/update/installation_fixture.h"
#include "support/failing_listings.h"
#include "update/installer_cache.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <set>
#include <cstdlib>
#include <unistd.h>

namespace tessil::test {
namespace {

using namespace std::chrono_literals;
using P = TransactionPhase;

class InstallationTest : public InstallFixture {
 protected:
  TessilReleaseIdentity b_ = release("1.36.0", 'b');
  TessilReleaseIdentity a_ = release("1.35.2", 'a');
};

// /TESSILRECOVERY is added in RollingBack and Recovering, or when rollback_command is set even in
// Installing; /D= takes the executable's parent directory with its spaces left unquoted.
TEST_F(InstallationTest, InstallerSwitchesFollowThePhaseAndTheRollbackCommand) {
  Transaction t = transaction(P::Prepared);
  t.executable = "/opt/Quenda Tessil/quenda-tessil";
  using V = std::vector<std::string>;
  EXPECT_EQ(installer_arguments(t), (V{"/S", "/UPDATE", "/D=/opt/Quenda Tessil"}));
  for (P phase : {P::RollingBack, P::Recovering}) {
    t.phase = phase;
    EXPECT_EQ(installer_arguments(t), (V{"/S", "/UPDATE", "/TESSILRECOVERY", "/D=/opt/Quenda Tessil"}));
  }
  t.phase = P::Installing;
  t.rollback_command = true;
  EXPECT_EQ(installer_arguments(t), (V{"/S", "/UPDATE", "/TESSILRECOVERY", "/D=/opt/Quenda Tessil"}));
}

// After success the context holds neither the application lock nor a child, the installer ran once
// with the plain update switches, and the lock file can be taken again.
TEST_F(InstallationTest, SuccessfulInstallerReleasesTheLock) {
  Package target = retain(b_, "exit 0");
  save(prepared(target, retain(a_, "exit 0")));
  auto ran = run_verified_installer(context_, target);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_FALSE(context_.application_lock);
  EXPECT_FALSE(context_.child);
  ASSERT_EQ(installer_runs().size(), 1u);
  EXPECT_EQ(installer_runs()[0], "/S|/UPDATE|/D=" + install_dir_.string() + "|");
  EXPECT_TRUE(std::filesystem::exists(install_dir_ / "quenda-tessil"));
  EXPECT_TRUE(os::try_lock_file(data_dir_ / "application.lock"));
}

// A failing installer leaves the application lock held in the context, so the lock file stays
// unavailable to others.
TEST_F(InstallationTest, FailingInstallerKeepsTheLock) {
  Package target = retain(b_, "exit 0", 1);
  save(prepared(target, target));
  auto ran = run_verified_installer(context_, target);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, kInstallationFailed);
  EXPECT_TRUE(context_.application_lock);
  EXPECT_FALSE(os::try_lock_file(data_dir_ / "application.lock"));
}

// The installer waits on a backgrounded sleep 60, so it outlives installer_limit (1.5 s here); the
// run must fail no sooner than that, the sleep must be killed too, shown by kill(pid, 0) failing,
// and the lock is released.
TEST_F(InstallationTest, HangingInstallerIsStoppedWithItsChildren) {
  auto pid_file = root_ / "installer-child";
  Package target = retain(b_, "exit 0", 0, "sleep 60 &\necho $! > \"" + pid_file.string() + "\"\nwait");
  save(prepared(target, target));
  auto start = std::chrono::steady_clock::now();
  auto ran = run_verified_installer(context_, target);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, kInstallationTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, context_.timings.installer_limit);
  int grandchild = std::stoi(read_file(pid_file));
  EXPECT_TRUE(eventually([&] { return ::kill(grandchild, 0) != 0; }));
  EXPECT_FALSE(context_.application_lock);
}

// verify_retained_installer passes before the edit, so the refusal below comes from rechecking the
// bytes at run time.
TEST_F(InstallationTest, InstallerChangedAfterVerificationNeverRuns) {
  Package target = retain(b_, "exit 0");
  save(prepared(target, target));
  ASSERT_TRUE(verify_retained_installer(data_dir_, target, context_.public_key));
  // Same size, other bytes: what would run is no longer what was checked.
  auto path = retained_installer_path(data_dir_, b_);
  std::string bytes = read_file(path);
  // The installer ends in "exit 0\n", so this turns it into "exit 7\n" without changing the
  // length.
  bytes[bytes.size() - 2] = '7';
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  auto ran = run_verified_installer(context_, target);
  ASSERT_FALSE(ran);
  EXPECT_TRUE(installer_runs().empty());
}

// The lock held here outlasts the fixture's 1 s lock_wait, so the run fails with
// kPreviousNotClosed before any installer starts.
TEST_F(InstallationTest, LockHeldByAnotherProcessTimesOut) {
  auto held = os::try_lock_file(data_dir_ / "application.lock");
  ASSERT_TRUE(held);
  Package target = retain(b_, "exit 0");
  save(prepared(target, target));
  auto ran = run_verified_installer(context_, target);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, kPreviousNotClosed);
  EXPECT_TRUE(installer_runs().empty());
}

// Arguments for the fixture's program(); by default it reports ready with attempt $2, the
// transaction id that follows --tessil-transaction in its relaunch arguments, and a rising serial.
struct ReadinessCase {
  const char* name;
  std::string ready = "true";
  std::string attempt = "$2";
  int records = 1'000'000;
  std::string then = "sleep 60";
  std::optional<std::string_view> failure;  // none: kept
};

TEST_F(InstallationTest, ReadinessDecidesFromTheRelaunchedProgramsRecords) {
  // Three records then silence gives kStoppedAnswering; no records or ready false give
  // kNotLocallyReady; another attempt id gives kUnexpectedRelease; two records then exit 3 gives
  // kExitedBeforeReadiness.
  const ReadinessCase cases[] = {
      {.name = "ready with moving serial"},
      {.name = "serial stops", .records = 3, .failure = kStoppedAnswering},
      {.name = "never answers", .records = 0, .failure = kNotLocallyReady},
      {.name = "never ready", .ready = "false", .failure = kNotLocallyReady},
      {.name = "other attempt", .attempt = "00000000-0000-4000-8000-000000000000", .failure = kUnexpectedRelease},
      {.name = "exits first", .records = 2, .then = "exit 3", .failure = kExitedBeforeReadiness},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so one case's installed program cannot answer for the next.
    std::filesystem::remove_all(install_dir_);
    Package target = retain(b_, program(b_, c.ready, c.attempt, c.records, c.then));
    Transaction t = prepared(target, target);
    t.phase = P::Starting;
    save(t);
    ASSERT_TRUE(run_verified_installer(context_, target));
    ASSERT_TRUE(relaunch_program(context_, t));
    auto kept = wait_for_local_readiness(context_, t.id, target);
    if (c.failure) {
      ASSERT_FALSE(kept);
      EXPECT_EQ(kept.error().message, *c.failure);
    } else {
      ASSERT_TRUE(kept) << kept.error().message;
      EXPECT_TRUE(*kept);
      // The program echoes its arguments: the switch, the hyphenated transaction id and the
      // helper's process id.
      EXPECT_EQ(read_file(root_ / "relaunch-args"),
                "--tessil-transaction " + t.id.hyphenated() + " " + std::to_string(context_.process_id) + "\n");
    }
    // Stops this case's program and drops the child so the next relaunch starts fresh.
    if (context_.child) context_.child->kill_tree();
    context_.child.reset();
  }
}

// b_'s installer installs a program reporting a_'s release, so its records name a release other
// than the package's.
TEST_F(InstallationTest, ReleaseOtherThanThePackagesIsRefused) {
  Package target = retain(b_, program(a_));
  Transaction t = prepared(target, target);
  t.phase = P::Starting;
  save(t);
  ASSERT_TRUE(run_verified_installer(context_, target));
  ASSERT_TRUE(relaunch_program(context_, t));
  auto kept = wait_for_local_readiness(context_, t.id, target);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message, kUnexpectedRelease);
}

// The program exits at once and a deliberate-close marker is saved afterwards; the wait must
// return success holding false, not an error, although the process is already gone.
TEST_F(InstallationTest, UserCloseEndsTheWaitAsNotKeptEvenAfterTheProgramExited) {
  Package target = retain(b_, "exit 0");
  Transaction t = prepared(target, target);
  t.phase = P::Starting;
  save(t);
  ASSERT_TRUE(run_verified_installer(context_, target));
  ASSERT_TRUE(relaunch_program(context_, t));
  ASSERT_TRUE(eventually([&] {
    auto polled = context_.child->poll();
    return polled && polled->has_value();
  }));
  ASSERT_TRUE(save_flag_record(deliberate_marker_path(data_dir_, t.id), true));
  auto kept = wait_for_local_readiness(context_, t.id, target);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_FALSE(*kept);
}

TEST_F(InstallationTest, CloseMarkerFromBeforeTheRelaunchDoesNotCancelIt) {
  Package target = retain(b_, program(b_));
  Transaction t = prepared(target, target);
  t.phase = P::Starting;
  save(t);
  // Left by an ordinary close while the update was still waiting.
  ASSERT_TRUE(save_flag_record(deliberate_marker_path(data_dir_, t.id), true));
  ASSERT_TRUE(run_verified_installer(context_, target));
  ASSERT_TRUE(relaunch_program(context_, t));
  auto kept = wait_for_local_readiness(context_, t.id, target);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_TRUE(*kept);
}

// The intent marker saved as false decides collection_requested in the written settings although
// the transaction's copy says true; the credential's bytes, including 0 and 255, are written
// exactly, 4 of them.
TEST_F(InstallationTest, SettingsAndTokenArePutBack) {
  Transaction t = transaction(P::Prepared);
  t.settings = boost::json::object{{"collection_requested", true}, {"maintenance", false}};
  t.credential_file = "credential-" + Uuid::new_v4().hyphenated() + ".bin";
  t.credential = std::vector<std::uint8_t>{1, 2, 255, 0};
  ASSERT_TRUE(save_flag_record(intent_marker_path(data_dir_, t.id), false));
  auto restored = restore_settings_and_credential(context_, t);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(read_file(data_dir_ / "settings.json"), R"({"collection_requested":false,"maintenance":false})");
  EXPECT_EQ(read_file(data_dir_ / *t.credential_file), std::string("\x01\x02\xff\x00", 4));
}

// Names that leave the folder, contain a backslash, lack the credential- prefix or the .bin suffix
// are refused with kInvalidCredentialPath, yet settings.json already exists, showing the settings
// are written first.
TEST_F(InstallationTest, CredentialNameThatLeavesTheFolderIsRefusedAfterTheSettings) {
  for (const char* name : {"credential-../x.bin", "credential-a\\b.bin", "token.bin", "credential-x.txt"}) {
    std::filesystem::remove(data_dir_ / "settings.json");
    Transaction t = transaction(P::Prepared);
    t.credential_file = name;
    t.credential = std::vector<std::uint8_t>{1};
    auto restored = restore_settings_and_credential(context_, t);
    ASSERT_FALSE(restored) << name;
    EXPECT_EQ(restored.error().message, kInvalidCredentialPath);
    EXPECT_TRUE(std::filesystem::exists(data_dir_ / "settings.json"));
  }
}

// Of the markers only this transaction's survive, and of the three helper files only the 'c' one
// is removed; other.json stays.
TEST_F(InstallationTest, TerminalSaveUpdatesTheInventoryAndTidiesTheFolder) {
  Transaction t = transaction(P::Complete);
  std::filesystem::create_directories(recovery());
  const std::string mine = t.id.hyphenated();
  const std::string old = Uuid::new_v4().hyphenated();
  for (const std::string& name : std::vector<std::string>{"intent-" + mine + ".json", "deliberate-" + mine + ".json", "intent-" + old + ".json",
        "deliberate-" + old + ".json", "helper-" + std::string(40, 'a') + ".exe",
        "helper-" + std::string(40, 'b') + ".exe", "helper-" + std::string(40, 'c') + ".exe", "other.json"}) {
    std::ofstream(recovery() / name) << "true";
  }
  // The inventory starts with the target marked failed, which a Complete save must clear.
  ASSERT_TRUE(save_inventory(data_dir_, Inventory{std::nullopt, std::nullopt, t.target.release}));
  ASSERT_TRUE(save_transaction_progress(context_, t));

  Inventory inventory = load_inventory(data_dir_);
  EXPECT_EQ(inventory.last_good, t.target);
  EXPECT_EQ(inventory.rollback, t.previous);
  EXPECT_FALSE(inventory.failed);
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(recovery())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"intent-" + mine + ".json", "deliberate-" + mine + ".json",
                                         "helper-" + std::string(40, 'a') + ".exe",
                                         "helper-" + std::string(40, 'b') + ".exe", "other.json", "inventory.json",
                                         "transaction.json"}));
}

TEST_F(InstallationTest, RecoveryFolderWhoseListingFailsStillGetsTheTransactionSaved) {
  // The listing fails at its very first read, or breaks off after the first
  // one (on a failing disk, say). The tidy-up is a courtesy: the ending
  // transaction is saved all the same, after its inventory.
  for (int good_reads : {0, 1}) {
    SCOPED_TRACE(good_reads);
    Transaction t = transaction(P::Recovered);
    Transaction before = t;
    before.phase = P::Recovering;
    save(before);
    std::ofstream(recovery() / ("intent-" + Uuid::new_v4().hyphenated() + ".json")) << "true";
    // The callback's result is reported as an exit code, 0 for a successful save; failed_reads
    // above zero shows the injected failure reached the tidy-up.
    auto outcome = run_with_failing_listings(good_reads, [&] {
      return save_transaction_progress(context_, t) ? 0 : 1;
    });
    EXPECT_FALSE(outcome.threw);
    EXPECT_EQ(outcome.exit_code, std::optional(0));
    EXPECT_GT(outcome.failed_reads, 0);
    ASSERT_TRUE(load());
    EXPECT_EQ(load()->phase, P::Recovered);
    EXPECT_EQ(load_inventory(data_dir_).failed, t.target.release);
  }
}

// Inventories read as last good, rollback, failed, starting from {other, other, none}: Complete
// with the rollback command gives {target, none, previous}, Recovered and Failed give {previous,
// other, target}, and Cancelled leaves it untouched.
TEST_F(InstallationTest, InventoryFollowsEachEnding) {
  Transaction t = transaction(P::Complete);
  const Package other = package("1.30.0", 'c');
  struct Case {
    P phase;
    bool rollback_command;
    Inventory expected;
  };
  const Case cases[] = {
      {P::Complete, true, {t.target, std::nullopt, t.previous.release}},
      {P::Recovered, false, {t.previous, other, t.target.release}},
      {P::Failed, false, {t.previous, other, t.target.release}},
      {P::Cancelled, false, {other, other, std::nullopt}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(save_inventory(data_dir_, Inventory{other, other, std::nullopt}));
    t.phase = c.phase;
    t.rollback_command = c.rollback_command;
    ASSERT_TRUE(save_transaction_progress(context_, t));
    EXPECT_EQ(load_inventory(data_dir_), c.expected) << transaction_phase_name(c.phase);
  }
}

// A directory inside the inventory path stops it being written, and the transaction file still
// reads Starting, so the inventory is written before the phase.
TEST_F(InstallationTest, InventoryThatCannotBeWrittenKeepsTheOldPhase) {
  Transaction t = transaction(P::Starting);
  save(t);
  std::filesystem::create_directories(inventory_path(data_dir_) / "blocked");
  t.phase = P::Complete;
  ASSERT_FALSE(save_transaction_progress(context_, t));
  EXPECT_EQ(load()->phase, P::Starting);
}

}  // namespace
}  // namespace tessil::test

namespace tessil::test {
namespace {

// The release's own installer, packed by the build script, run the way the
// helper runs it: from the checked bytes, never from its path.
TEST_F(InstallationTest, PackedInstallerInstallsIntoADirectoryWithSpaces) {
  // Packs a one-line program as 1.36.0 with scripts/make-installer.sh, signs the packed bytes with
  // the fixture key and stores them as b_'s retained installer.
  auto program = root_ / "built-program";
  write_script(program, "echo installed");
  auto packed = root_ / "packed.run";
  std::string command = "'" TESSIL_SOURCE_DIR "/scripts/make-installer.sh' '" + program.string() + "' 1.36.0 '" +
                        packed.string() + "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::string installer = read_file(packed);
  auto retained = retained_installer_path(data_dir_, b_);
  std::filesystem::create_directories(retained.parent_path());
  std::filesystem::copy_file(packed, retained);
  Package target{b_, base64(key_->sign_bytes(installer, "version:1.36.0")), installer.size()};

  Transaction t = prepared(target, target);
  // Spaces in two path parts check that /D= reaches the installer intact.
  t.executable = root_ / "Quenda Tessil" / "bin dir" / "quenda-tessil";
  save(t);
  // Unpacking checks its own checksums first: allow a loaded machine its time.
  context_.timings.installer_limit = std::chrono::seconds(30);
  auto ran = run_verified_installer(context_, target);
  ASSERT_TRUE(ran) << ran.error().message;
  // The installed file must equal the built program byte for byte and be executable.
  EXPECT_EQ(read_file(t.executable), read_file(program));
  EXPECT_TRUE(::access(t.executable.c_str(), X_OK) == 0);
}

}  // namespace
}  // namespace tessil::test
