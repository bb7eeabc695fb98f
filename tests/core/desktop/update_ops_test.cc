/*
 * Exercises the controller's update operations through the fixture's `controller_`. These are
 * `begin_install` and its guard, `set_recovery_status`, `set_update_status`, `token_for_control`
 * and `retain_connection_for_update`. Each test seeds state under a `StateLock`, releases the
 * lock, calls the operation, then locks again to check the result. A granted install guard holds
 * the controller in the `Install` action while it lives and returns the action to `None` when
 * destroyed.
 */
#include "desktop/update_ops.h"

#include "core/desktop/controller_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace tessil::test {
namespace {

// Yields an empty string when a guard is granted and the refusal text otherwise; the guard dies on
// return, so a granted claim is released before the caller checks anything.
std::string install_refusal(const Controller& controller, bool force) {
  auto guard = begin_install(controller, force);
  return guard ? std::string() : guard.error().text;
}

// All three blockers are set at once and cleared one by one, so each refusal proves its check runs
// before the next: closing, then a running action, then a settings error, then event protection.
TEST_F(ControllerTest, BeginInstallChecksInOrderAndClaimsTheController) {
  {
    // The lock is scoped so it is released before `begin_install`, which takes the lock itself.
    StateLock state = controller_.lock();
    state->closing = true;
    state->action = CurrentAction::Stop;
    state->settings_error = "Could not read the saved connection.";
  }
  EXPECT_EQ(install_refusal(controller_, true), "The Tessil is closing.");
  controller_.lock()->closing = false;
  EXPECT_EQ(install_refusal(controller_, true), "Wait for the current Tessil action to finish.");
  controller_.lock()->action = CurrentAction::None;
  EXPECT_EQ(install_refusal(controller_, true), "Saved connection must be repaired first.");
  controller_.lock()->settings_error.reset();
  // With every other blocker cleared, the fixture's starting state refuses an unforced install on
  // event protection; the forced calls above never reached that check.
  EXPECT_EQ(install_refusal(controller_, false), "Automatic installation is protected by the current event.");
  // A refusal leaves the update record as it was.
  EXPECT_EQ(controller_.lock()->update.status, UpdateStatus::Idle);

  {
    StateLock state = controller_.lock();
    // A failed earlier attempt with its error text; claiming must keep the version and drop the
    // error.
    state->update = Update{UpdateStatus::Failed, std::string("1.36.0"), std::string("download failed")};
    state->run_task = live_run();  // a running collection does not refuse
  }
  {
    auto guard = begin_install(controller_, true);
    ASSERT_TRUE(guard);
    {
      StateLock state = controller_.lock();
      // The claim moves the status to `Installing` and clears the stale error.
      EXPECT_EQ(state->update, (Update{UpdateStatus::Installing, std::string("1.36.0"), std::nullopt}));
      EXPECT_EQ(state->action, CurrentAction::Install);
      // Aborting the run task does not release the claim: the next check still refuses, because
      // the guard's `Install` action is what blocks.
      state->run_task->task.abort();
    }
    EXPECT_EQ(install_refusal(controller_, true), "Wait for the current Tessil action to finish.");
  }
  // Destroying the guard at the end of the block put the action back to `None`.
  EXPECT_EQ(controller_.lock()->action, CurrentAction::None);
}

TEST_F(ControllerTest, ClearEventAllowsAnAutomaticInstall) {
  // Arguments are event protection, recovery readiness and last good version, in that order.
  set_recovery_status(controller_, false, true, std::string("1.35.1"));
  {
    // With event protection off, an unforced install is granted, and releasing it leaves the
    // recovery fields as set.
    auto guard = begin_install(controller_, false);
    ASSERT_TRUE(guard);
  }
  StateLock state = controller_.lock();
  EXPECT_EQ(state->action, CurrentAction::None);
  EXPECT_FALSE(state->event_protected);
  EXPECT_TRUE(state->recovery_ready);
  EXPECT_EQ(state->last_good_version, "1.35.1");
}

TEST_F(ControllerTest, RecoveryStatusReplacesTheVersionAlsoByNone) {
  set_recovery_status(controller_, false, true, std::string("1.35.1"));
  // A `nullopt` version overwrites the stored one instead of keeping it.
  set_recovery_status(controller_, true, false, std::nullopt);
  StateLock state = controller_.lock();
  EXPECT_TRUE(state->event_protected);
  EXPECT_FALSE(state->recovery_ready);
  EXPECT_FALSE(state->last_good_version);
}

// A status with no error text adds nothing to the activity log; one with error text adds exactly
// one entry.
TEST_F(ControllerTest, UpdateStatusLogsOnlyFailures) {
  set_update_status(controller_, UpdateStatus::Available, std::string("1.36.0"), std::nullopt);
  {
    StateLock state = controller_.lock();
    EXPECT_EQ(state->update, (Update{UpdateStatus::Available, std::string("1.36.0"), std::nullopt}));
    EXPECT_TRUE(state->activity.empty());
  }
  set_update_status(controller_, UpdateStatus::WaitingForEventEnd, std::nullopt, std::string("signature mismatch"));
  StateLock state = controller_.lock();
  EXPECT_EQ(state->update, (Update{UpdateStatus::WaitingForEventEnd, std::nullopt, std::string("signature mismatch")}));
  ASSERT_EQ(state->activity.size(), 1u);
  // The installed version in the message cannot come from the version argument, which is `nullopt`
  // here.
  EXPECT_EQ(state->activity.back().message,
            "Tessil update WaitingForEventEnd failed (installed version=1.35.2): signature mismatch");
}

TEST_F(ControllerTest, ControlTokenAndRetainedConnectionWithoutPairing) {
  // Without a saved pairing there is no token to hand out.
  auto token = token_for_control(controller_);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text, "Save a connection first.");

  {
    StateLock state = controller_.lock();
    // Changing a setting makes the comparison at the check below show that the retained settings
    // are serialized from the current ones.
    state->settings.maintenance = true;
  }
  // Retaining works without a pairing and then carries no credential file name and no bytes.
  auto retained = retain_connection_for_update(controller_);
  ASSERT_TRUE(retained);
  EXPECT_EQ(retained->settings, write_settings_value(controller_.lock()->settings));
  EXPECT_FALSE(retained->credential_file);
  EXPECT_FALSE(retained->credential);
}

TEST_F(ControllerTest, RetainedConnectionCarriesTheSealedTokenFileAsStored) {
  Pairing pairing = test_pairing();
  pairing.credential = *parse_credential("0f3c2a5e-7b1d-4c8e-9a6f-2d4b8e1c3a5f");
  // The explicit length keeps the embedded NUL byte and what follows; building from the literal
  // alone would stop at the NUL.
  std::string sealed("\x01sealed\x00bytes", 13);
  {
    // The credential file's name is built from the credential's hyphenated form; the retained name
    // must match it exactly.
    std::ofstream out(dir_.path() / "credential-0f3c2a5e-7b1d-4c8e-9a6f-2d4b8e1c3a5f.bin", std::ios::binary);
    out << sealed;
  }
  controller_.lock()->settings.pairing = pairing;
  auto retained = retain_connection_for_update(controller_);
  ASSERT_TRUE(retained);
  EXPECT_EQ(retained->credential_file, "credential-0f3c2a5e-7b1d-4c8e-9a6f-2d4b8e1c3a5f.bin");
  ASSERT_TRUE(retained->credential);
  // The file's bytes come back unchanged, the NUL included.
  EXPECT_EQ(std::string(retained->credential->begin(), retained->credential->end()), sealed);

  // Once the credential file is gone, retaining fails with a non-empty reason instead of going on
  // without it.
  std::filesystem::remove(dir_.path() / "credential-0f3c2a5e-7b1d-4c8e-9a6f-2d4b8e1c3a5f.bin");
  auto missing = retain_connection_for_update(controller_);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().text.empty());
}

}  // namespace
}  // namespace tessil::test
