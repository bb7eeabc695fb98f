/*
 * Exercises the recovery helper's entry point and its steps, using the fixture's scripted
 * installers and programs. run_recovery_helper_if_requested is driven with argument vectors shaped
 * like the helper's own: program, switch, data directory and an optional process id. The tests
 * check the autostart entry, the readiness file and the saved phase it leaves. run_recovery is
 * called directly with the fixture's HelperContext to check each ending, kept target, rollback,
 * refused second rollback and failed rollback, through the installer log and the inventory.
 * Smaller tests cover waiting for the application lock, staging the helper executable and
 * launching it.
 */
#include "update/helper.h"

#include "core/update/installation_fixture.h"
#include "update/startup.h"

#include <gtest/gtest.h>

namespace tessil::test {
namespace {

using namespace std::chrono_literals;
using P = TransactionPhase;

class HelperTest : public InstallFixture {
 protected:
  TessilReleaseIdentity b_ = release("1.36.0", 'b');
  TessilReleaseIdentity a_ = release("1.35.2", 'a');

  // Program path, the exact switch and the data directory, then any extra arguments such as the
  // process id used by some tests.
  std::vector<std::string> helper_args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"/opt/tessil/helper", "--tessil-recovery", data_dir_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
};

// Only a second argument equal to the switch, case included, selects helper mode; the same switch
// in third place does not, and the argc/argv overload agrees with the vector form.
TEST_F(HelperTest, OnlyTheExactSwitchSelectsHelperMode) {
  EXPECT_FALSE(run_recovery_helper_if_requested(std::vector<std::string>{"/p"}));
  EXPECT_FALSE(run_recovery_helper_if_requested(std::vector<std::string>{"/p", "--TESSIL-RECOVERY", "/d"}));
  EXPECT_FALSE(run_recovery_helper_if_requested(std::vector<std::string>{"/p", "x", "--tessil-recovery"}));
  EXPECT_TRUE(run_recovery_helper_if_requested(std::vector<std::string>{"/p", "--tessil-recovery"}));
  char program[] = "/p";
  char flag[] = "--tessil-recovery";
  char* argv[] = {program, flag, nullptr};
  EXPECT_TRUE(run_recovery_helper_if_requested(2, argv));
}

// With the helper lock already held, the call still reports helper mode but writes no readiness
// file and leaves the Starting phase untouched.
TEST_F(HelperTest, SecondHelperEndsAtOnceWithoutReadiness) {
  auto held = lock_installation(recovery(), kHelperLockName);
  ASSERT_TRUE(held);
  save(transaction(P::Starting));
  EXPECT_TRUE(run_recovery_helper_if_requested(helper_args({"1"})));
  EXPECT_FALSE(std::filesystem::exists(helper_ready_path(data_dir_)));
  EXPECT_EQ(load()->phase, P::Starting);
}

// The program script writes its argument count to started, so "0\n" shows it was started without a
// process id; each bad id must still leave a readiness file holding the helper's own process id
// and the phase Prepared.
TEST_F(HelperTest, SigninStartOfAPreparedUpdateRestoresAndStartsTheProgram) {
  Transaction t = prepared(package("1.36.0", 'b'), package("1.35.2", 'a'));
  auto started = root_ / "started";
  write_script(t.executable, "echo \"$#\" > \"" + started.string() + "\"");
  save(t);
  // A fourth argument that is no process identifier counts as none.
  for (const char* bad : {"abc", "-1", "4294967296"}) {
    std::filesystem::remove(started);
    ASSERT_TRUE(register_signin_recovery({"/helper", "--tessil-recovery", data_dir_.string()}));
    EXPECT_TRUE(run_recovery_helper_if_requested(helper_args({bad})));
    // Polled because the program runs as a separate process.
    EXPECT_TRUE(eventually([&] { return read_file(started) == "0\n"; })) << bad;
    // The entry registered above starts /helper; after the run it must start the program's
    // executable instead.
    EXPECT_NE(read_file(os::autostart_entry_path()).find("Exec=" + os::quote_exec_argument(t.executable.string())),
              std::string::npos);
    EXPECT_EQ(load()->phase, P::Prepared);
    auto ready = load_helper_ready(helper_ready_path(data_dir_));
    ASSERT_TRUE(ready);
    EXPECT_EQ(*ready, os::current_process_id());
  }
}

// The pid of an exited /bin/true names no live process; with a Failed transaction the helper must
// rewrite the autostart entry yet not start the program, which the touch file still being absent
// 100 ms later shows.
TEST_F(HelperTest, TerminalTransactionWithAProcessOnlyRestoresTheSigninStart) {
  Transaction t = prepared(package("1.36.0", 'b'), package("1.35.2", 'a'));
  t.phase = P::Failed;
  auto started = root_ / "started";
  write_script(t.executable, "touch \"" + started.string() + "\"");
  save(t);
  auto gone = os::spawn_process("/bin/true", {}, {});
  ASSERT_TRUE(gone);
  EXPECT_TRUE(eventually([&] {
    auto p = gone->poll();
    return p && p->has_value();
  }));
  EXPECT_TRUE(run_recovery_helper_if_requested(helper_args({std::to_string(gone->pid())})));
  EXPECT_NE(read_file(os::autostart_entry_path()).find(os::quote_exec_argument(t.executable.string())),
            std::string::npos);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(started));
}

TEST_F(HelperTest, KeptTargetCompletesTheTransaction) {
  Package target = retain(b_, program(b_));
  Package previous = retain(a_, program(a_));
  Transaction t = prepared(target, previous);
  save(t);
  auto ran = run_recovery(context_, t);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(t.phase, P::Complete);
  EXPECT_EQ(load()->phase, P::Complete);
  // Each logged run is the arguments joined by '|' with a trailing '|', as the fixture's installer
  // prints them.
  EXPECT_EQ(installer_runs(), (std::vector<std::string>{"/S|/UPDATE|/D=" + install_dir_.string() + "|"}));
  Inventory inventory = load_inventory(data_dir_);
  EXPECT_EQ(inventory.last_good, target);
  EXPECT_EQ(inventory.rollback, previous);
  // The kept program goes on running.
  ASSERT_TRUE(context_.child);
  auto polled = context_.child->poll();
  ASSERT_TRUE(polled);
  EXPECT_FALSE(polled->has_value());
}

// The target's program reports ready false, so readiness fails and the previous installer runs
// again with /TESSILRECOVERY; the run still succeeds, ending Recovered with previous as last good
// and 1.36.0 recorded as failed.
TEST_F(HelperTest, FailedTargetIsRolledBackOnce) {
  Package target = retain(b_, program(b_, "false"));
  Package previous = retain(a_, program(a_));
  Transaction t = prepared(target, previous);
  save(t);
  auto ran = run_recovery(context_, t);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(t.phase, P::Recovered);
  EXPECT_TRUE(t.recovery_attempted);
  EXPECT_EQ(load()->phase, P::Recovered);
  EXPECT_EQ(installer_runs(), (std::vector<std::string>{"/S|/UPDATE|/D=" + install_dir_.string() + "|",
                                                        "/S|/UPDATE|/TESSILRECOVERY|/D=" + install_dir_.string() + "|"}));
  Inventory inventory = load_inventory(data_dir_);
  EXPECT_EQ(inventory.last_good, previous);
  EXPECT_EQ(inventory.failed, b_);
}

// Starting on disk means the installation was interrupted; the helper goes straight to the
// rollback, so the one logged run carries the recovery switch.
TEST_F(HelperTest, InterruptedInstallationIsRolledBackNotRetried) {
  Package target = retain(b_, program(b_));
  Package previous = retain(a_, program(a_));
  Transaction t = prepared(target, previous);
  t.phase = P::Starting;
  save(t);
  ASSERT_TRUE(run_recovery(context_, t));
  EXPECT_EQ(t.phase, P::Recovered);
  ASSERT_EQ(installer_runs().size(), 1u);
  EXPECT_NE(installer_runs()[0].find("/TESSILRECOVERY"), std::string::npos);
}

// A rollback already attempted is not tried again: no installer runs, the result is
// kRecoveryAlreadyAttempted and the saved phase becomes Failed.
TEST_F(HelperTest, InterruptedRollbackNeedsManualRepair) {
  Package target = retain(b_, program(b_));
  Transaction t = prepared(target, target);
  t.phase = P::Recovering;
  t.recovery_attempted = true;
  save(t);
  auto ran = run_recovery(context_, t);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, kRecoveryAlreadyAttempted);
  EXPECT_EQ(load()->phase, P::Failed);
  EXPECT_TRUE(installer_runs().empty());
}

// Both installers exit 1; the run ends Failed with b_ recorded as failed, and, unlike a bare
// failing run_verified_installer, the application lock is free afterwards.
TEST_F(HelperTest, FailedRollbackEndsFailed) {
  Package target = retain(b_, program(b_), 1);
  Package previous = retain(a_, program(a_), 1);
  Transaction t = prepared(target, previous);
  save(t);
  auto ran = run_recovery(context_, t);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, kInstallationFailed);
  EXPECT_EQ(load()->phase, P::Failed);
  EXPECT_EQ(load_inventory(data_dir_).failed, b_);
  EXPECT_TRUE(os::try_lock_file(data_dir_ / "application.lock"));
}

// The lock is released after 100 ms, inside the fixture's 1 s lock_wait, so one of the 10 ms
// retries obtains it.
TEST_F(HelperTest, ApplicationLockWaitRetriesUntilFree) {
  auto held = os::try_lock_file(data_dir_ / "application.lock");
  ASSERT_TRUE(held);
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    held->release();
  });
  auto lock = wait_for_application_lock(data_dir_, context_.timings);
  releaser.join();
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_TRUE(lock->held());
}

// The result depends on the build: with a valid release identity the running executable is copied
// to helper-<source_sha>.exe and an existing copy is returned unchanged; without one staging fails
// with kNoReleaseIdentity.
TEST_F(HelperTest, StagingNeedsAReleaseIdentity) {
  auto staged = stage_recovery_helper(data_dir_);
  if (is_valid_release_identity(current_release_identity())) {
    ASSERT_TRUE(staged) << staged.error().message;
    EXPECT_EQ(staged->filename(), "helper-" + current_release_identity().source_sha + ".exe");
    EXPECT_EQ(std::filesystem::file_size(*staged), std::filesystem::file_size(*os::current_executable()));
    // Made once per build and reused as it is.
    std::ofstream(*staged, std::ios::trunc) << "kept";
    auto again = stage_recovery_helper(data_dir_);
    ASSERT_TRUE(again);
    EXPECT_EQ(read_file(*again), "kept");
  } else {
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().message, kNoReleaseIdentity);
  }
}

// No transaction has been saved in this fixture, so the launch fails with kRecordUnavailable.
TEST_F(HelperTest, LaunchNeedsAReadableTransaction) {
  auto launched = launch_recovery_helper(data_dir_);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().message, kRecordUnavailable);
}

}  // namespace
}  // namespace tessil::test
