/*
 * Tests the desktop controller's shared state and the helpers that act on it under its lock.
 * Covered are the initial state, settings loaded at creation, the bounded and de-duplicated
 * activity log, check_idle's refusal order, action guards, logging to the diagnostics outbox, the
 * maintenance and collection flags, and save_connection's refusals. Most tests take a StateLock
 * from the ControllerTest fixture, set fields directly and call free functions on the locked
 * state. Awaitable commands run on the fixture's runtime through run_now, which releases no lock
 * the caller still holds, so those tests take the lock only in inner scopes. Death tests check
 * that a lock left broken by a throwing holder makes its next taker exit the process.
 */
#include "desktop/controller.h"

#include "core/desktop/controller_fixture.h"
#include "desktop/connection_save.h"
#include "desktop/event_sink.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessil::test {
namespace {

// Only message texts, oldest first, so whole logs compare without their timestamps.
std::vector<std::string> messages(const ControllerState& state) {
  std::vector<std::string> out;
  for (const auto& entry : state.activity) out.push_back(entry.message);
  return out;
}

// The fixture creates the controller with updates enabled, so the update status starts Idle rather
// than Disabled.
TEST_F(ControllerTest, StartsWithTheDocumentedInitialState) {
  StateLock state = controller_.lock();
  EXPECT_EQ(state->version, "1.35.2");
  EXPECT_EQ(state->update, (Update{UpdateStatus::Idle, std::nullopt, std::nullopt}));
  EXPECT_TRUE(state->event_protected);
  EXPECT_FALSE(state->settings_error);
  EXPECT_FALSE(state->connection);
  EXPECT_EQ(state->settings, Settings{});
  EXPECT_EQ(state->collector, CollectorState::Stopped);
  EXPECT_EQ(state->action, CurrentAction::None);
  EXPECT_TRUE(state->activity.empty());
}

// state->maintenance and state->collection_requested are the mirrors shown to the page, and
// state->settings is the loaded copy; both must match the file. Passing false at creation turns
// update status to Disabled.
TEST(ControllerCreation, MirrorsTheSavedFlagsAndDisablesUpdatesWhenAsked) {
  TempDir dir;
  Settings saved;
  saved.maintenance = true;
  saved.collection_requested = true;
  ASSERT_TRUE(save_settings(dir.path(), saved));
  AsyncRuntime runtime(1, 1);
  Controller controller = new_controller(dir.path(), false, runtime.executor());
  StateLock state = controller.lock();
  EXPECT_TRUE(state->maintenance);
  EXPECT_TRUE(state->collection_requested);
  EXPECT_EQ(state->settings, saved);
  EXPECT_EQ(state->update.status, UpdateStatus::Disabled);
}

TEST(ControllerCreation, AnUnreadableSettingsFileLeavesDefaultsAndTheLoadError) {
  TempDir dir;
  {
    std::ofstream out(dir.path() / "settings.json");
    out << "{not json";
  }
  // The expected text comes from load_settings itself, so the test does not hard-code the parse
  // error.
  auto expected = load_settings(dir.path());
  ASSERT_FALSE(expected);
  AsyncRuntime runtime(1, 1);
  Controller controller = new_controller(dir.path(), true, runtime.executor());
  StateLock state = controller.lock();
  EXPECT_EQ(state->settings_error, expected.error().text);
  EXPECT_EQ(state->settings, Settings{});
  EXPECT_FALSE(state->maintenance);
}

// 51 pushes evict only "message 1", leaving "message 2" to "message 51"; a 52nd push evicts again
// and the size stays at 50.
TEST_F(ControllerTest, ActivityLogKeepsTheNewestFiftyLines) {
  StateLock state = controller_.lock();
  for (int i = 1; i <= 51; ++i) push_activity(*state, "message " + std::to_string(i));
  ASSERT_EQ(state->activity.size(), 50u);
  EXPECT_EQ(state->activity.front().message, "message 2");
  EXPECT_EQ(state->activity.back().message, "message 51");
  push_activity(*state, "message 52");
  EXPECT_EQ(state->activity.size(), 50u);
}

// A line is dropped only when it equals the newest entry; the same text after another line is
// kept.
TEST_F(ControllerTest, ActivityLogSkipsOnlyARepeatOfTheNewestLine) {
  StateLock state = controller_.lock();
  push_activity(*state, "Tessil started.");
  push_activity(*state, "Tessil started.");
  EXPECT_EQ(messages(*state), std::vector<std::string>{"Tessil started."});
  push_activity(*state, "B");
  push_activity(*state, "Tessil started.");
  EXPECT_EQ(messages(*state), (std::vector<std::string>{"Tessil started.", "B", "Tessil started."}));
  // Byte for byte: a different case is a different line.
  push_activity(*state, "tessil started.");
  EXPECT_EQ(state->activity.size(), 4u);
}

// Date, T and time to the second, then Z or a ±hh:mm offset; fractional seconds would fail the
// match.
TEST_F(ControllerTest, ActivityLinesCarryLocalTimeInWholeSeconds) {
  StateLock state = controller_.lock();
  push_activity(*state, "A");
  static const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");
  EXPECT_TRUE(std::regex_match(state->activity.back().timestamp, form)) << state->activity.back().timestamp;
}

// One row of the check_idle table; a nullopt refusal means the state counts as idle.
struct IdleCase {
  const char* name;
  bool closing;
  CurrentAction action;
  int run;  // 0 none, 1 live, 2 finished
  std::optional<std::string> refusal;
};

// Rows show the precedence: closing beats an action, an action beats a live run, and a run whose
// task has ended counts as idle. configuration_locked must be true exactly on the refused rows.
TEST_F(ControllerTest, CheckIdleRefusesInOrderAndLocksTheConfigurationExactlyThen) {
  const IdleCase cases[] = {
      {"everything at once", true, CurrentAction::Install, 1, "The Tessil is closing."},
      {"closing alone", true, CurrentAction::None, 0, "The Tessil is closing."},
      {"stop action with a live run", false, CurrentAction::Stop, 1, "Wait for the current Tessil action to finish."},
      {"install action", false, CurrentAction::Install, 0, "Wait for the current Tessil action to finish."},
      {"live run", false, CurrentAction::None, 1, "Stop the Tessil first."},
      {"run that ended by itself", false, CurrentAction::None, 2, std::nullopt},
      {"nothing", false, CurrentAction::None, 0, std::nullopt},
  };
  for (const IdleCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<RunTask> run;
    if (c.run == 1) run = live_run();
    if (c.run == 2) run = finished_run();
    StateLock state = controller_.lock();
    state->closing = c.closing;
    state->action = c.action;
    // The state takes ownership of the run, so the row's run is judged through state->run_task.
    state->run_task = std::move(run);
    auto idle = check_idle(*state);
    if (c.refusal) {
      ASSERT_FALSE(idle);
      EXPECT_EQ(idle.error().text, *c.refusal);
    } else {
      EXPECT_TRUE(idle);
    }
    EXPECT_EQ(configuration_locked(*state), c.refusal.has_value());
    // A live run waits on a one-hour timer and would outlive the row without the abort.
    if (state->run_task) state->run_task->task.abort();
  }
}

// release_action_guard resets the action only while it still equals the guard's own. Destroying a
// moved-from or already released guard changes nothing.
TEST_F(ControllerTest, AGuardClearsOnlyItsOwnAction) {
  std::optional<ActionGuard> guard;
  {
    StateLock state = controller_.lock();
    // The guard is made while the lock is held and outlives the lock's scope.
    guard.emplace(begin_action(controller_, *state, CurrentAction::Stop));
    EXPECT_EQ(state->action, CurrentAction::Stop);
  }
  {
    StateLock state = controller_.lock();
    state->action = CurrentAction::Install;  // another guard's action now
  }
  // The state now shows Install, not the guard's Stop, so the release must leave it alone.
  release_action_guard(std::move(*guard));
  guard.reset();
  EXPECT_EQ(controller_.lock()->action, CurrentAction::Install);

  {
    StateLock state = controller_.lock();
    state->action = CurrentAction::None;
    guard.emplace(begin_action(controller_, *state, CurrentAction::Install));
  }
  // Moving out leaves the optional's guard empty, so resetting it must not clear Install.
  ActionGuard moved = std::move(*guard);
  guard.reset();  // a moved-from guard releases nothing
  EXPECT_EQ(controller_.lock()->action, CurrentAction::Install);
  release_action_guard(std::move(moved));
  EXPECT_EQ(controller_.lock()->action, CurrentAction::None);
}

// With no pairing, neither the info line nor the error line goes to the outbox; both still reach
// the activity log.
TEST_F(ControllerTest, LogInfoWithoutPairingOnlyAddsTheActivityLine) {
  StateLock state = controller_.lock();
  log_info(*state, "Connection saved.");
  log_error(*state, "Tessil shutdown exceeded 15 seconds; task aborted.");
  EXPECT_EQ(messages(*state), (std::vector<std::string>{"Connection saved.",
                                                        "Tessil shutdown exceeded 15 seconds; task aborted."}));
}

// Once settings.pairing is set, every log call adds an outbox entry, repeats included. Five calls
// give four activity lines (the final repeat is dropped) and four outbox entries (the unpaired
// line is not sent).
TEST_F(ControllerTest, LogWritesADiagnosticEntryOnlyWhilePaired) {
  {
    StateLock state = controller_.lock();
    log_info(*state, "unpaired line");
    state->settings.pairing = test_pairing();
    log_info(*state, "Tessil started.");
    log_error(*state, "Tessil stopped after a connection error: x");
    // A repeated line reaches the outbox again though the log shows it once.
    log_info(*state, "Tessil started.");
    log_info(*state, "Tessil started.");
  }
  using Entry = std::pair<std::string, std::string>;
  // Flushes first, then reads every segment file, so entries still queued are counted.
  auto entries = outbox_entries();
  // Sorting removes the order between levels, which the separate error queue leaves open.
  std::sort(entries.begin(), entries.end());  // errors travel on their own queue
  EXPECT_EQ(entries, (std::vector<Entry>{{"error", "Tessil stopped after a connection error: x"},
                                         {"info", "Tessil started."},
                                         {"info", "Tessil started."},
                                         {"info", "Tessil started."}}));
  EXPECT_EQ(messages(*controller_.lock()),
            (std::vector<std::string>{"unpaired line", "Tessil started.",
                                      "Tessil stopped after a connection error: x", "Tessil started."}));
}

// The first call writes maintenance to the file, sets both in-memory copies and logs one line.
TEST_F(ControllerTest, FinishTimingSavesMaintenanceOnceAndLogs) {
  ASSERT_TRUE(run_now(finish_timing(controller_)));
  auto saved = load_settings(dir_.path());
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->maintenance);
  {
    StateLock state = controller_.lock();
    EXPECT_TRUE(state->maintenance);
    EXPECT_TRUE(state->settings.maintenance);
    EXPECT_EQ(messages(*state), std::vector<std::string>{"Timing finished for today."});
  }
  // Already finished: nothing is written, the line is logged again (a repeat of
  // the newest line shows once).
  std::filesystem::remove(settings_file());
  {
    StateLock state = controller_.lock();
    // An unrelated line in between keeps the second "Timing finished" from being dropped as a
    // repeat.
    push_activity(*state, "between");
  }
  ASSERT_TRUE(run_now(finish_timing(controller_)));
  // The file was deleted before the call and is still missing, so an already finished day writes
  // nothing.
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
  EXPECT_EQ(messages(*controller_.lock()),
            (std::vector<std::string>{"Timing finished for today.", "between", "Timing finished for today."}));
}

// Refusals in the order tested: a live run, then a recorded settings load error passed back as the
// refusal text, then a failed write. A failed write leaves both maintenance copies false and adds
// no activity line.
TEST_F(ControllerTest, FinishTimingRefusals) {
  {
    StateLock state = controller_.lock();
    state->run_task = live_run();
  }
  auto refused = run_now(finish_timing(controller_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Stop the Tessil first.");
  {
    StateLock state = controller_.lock();
    state->run_task->task.abort();
    state->run_task.reset();
    state->settings_error = "Could not read the saved connection.";
  }
  refused = run_now(finish_timing(controller_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Could not read the saved connection.");

  controller_.lock()->settings_error.reset();
  block_settings_writes();
  refused = run_now(finish_timing(controller_));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().text.empty());
  StateLock state = controller_.lock();
  EXPECT_FALSE(state->maintenance);
  EXPECT_FALSE(state->settings.maintenance);
  EXPECT_TRUE(state->activity.empty());
}

// Turning maintenance off always writes the file, even when it was already off; turning it on
// while already on writes nothing, so the deleted file stays missing.
TEST_F(ControllerTest, SetMaintenanceWritesWhenTurningOffEvenIfAlreadyOff) {
  StateLock state = controller_.lock();
  ASSERT_TRUE(set_maintenance(dir_.path(), *state, false));
  EXPECT_TRUE(std::filesystem::exists(settings_file()));

  std::filesystem::remove(settings_file());
  state->settings.maintenance = true;
  state->maintenance = true;
  ASSERT_TRUE(set_maintenance(dir_.path(), *state, true));
  EXPECT_FALSE(std::filesystem::exists(settings_file()));

  ASSERT_TRUE(set_maintenance(dir_.path(), *state, false));
  EXPECT_FALSE(state->maintenance);
  EXPECT_FALSE(load_settings(dir_.path())->maintenance);
}

// Writes fail, so both the settings copy and the mirror keep their old values; turning off fails
// too because it always writes.
TEST_F(ControllerTest, AFailedSaveChangesNothing) {
  block_settings_writes();
  StateLock state = controller_.lock();
  Settings before = state->settings;
  EXPECT_FALSE(set_maintenance(dir_.path(), *state, true));
  EXPECT_EQ(state->settings, before);
  EXPECT_FALSE(state->maintenance);
  EXPECT_FALSE(set_maintenance(dir_.path(), *state, false));
}

// When the save fails, the wish is kept in state->settings while the mirror stays false. Removing
// the blocking directory lets the next full settings write save the wish, after which the mirrors
// equal the file.
TEST_F(ControllerTest, MirrorsFollowTheFileAfterAnEarlierWriteFailed) {
  StateLock state = controller_.lock();
  block_settings_writes();
  // A start whose save fails keeps the wish in memory, not on the page.
  EXPECT_FALSE(save_collection_requested(dir_.path(), *state, true));
  EXPECT_TRUE(state->settings.collection_requested);
  EXPECT_FALSE(state->collection_requested);

  // The blocking path is an empty directory, which remove can delete.
  std::filesystem::remove(settings_file());
  // A later write of the settings saves the wish too; the page shows it then.
  ASSERT_TRUE(set_maintenance(dir_.path(), *state, true));
  auto saved = load_settings(dir_.path());
  ASSERT_TRUE(saved);
  EXPECT_EQ(state->collection_requested, saved->collection_requested);
  EXPECT_EQ(state->maintenance, saved->maintenance);
}

// The lease is always dropped, but the status returns to Idle only from CollectorInUse or
// WaitingForTessil; TokenRejected and Connected stay as they were.
TEST_F(ControllerTest, ClearLeaseWaitResetsOnlyWaitingStatuses) {
  StateLock state = controller_.lock();
  for (ConnectionStatus before : {ConnectionStatus::CollectorInUse, ConnectionStatus::WaitingForTessil,
                                  ConnectionStatus::TokenRejected, ConnectionStatus::Connected}) {
    state->quenda = before;
    state->connection_lease = TessilConnectionLease{"other", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z",
                                                    std::nullopt, std::nullopt};
    clear_lease_wait(*state);
    EXPECT_FALSE(state->connection_lease);
    bool waiting = before == ConnectionStatus::CollectorInUse || before == ConnectionStatus::WaitingForTessil;
    EXPECT_EQ(state->quenda, waiting ? ConnectionStatus::Idle : before);
  }
}

TEST_F(ControllerTest, SaveConnectionIsRefusedWhileBusyAndChangesNothing) {
  // The request would pass validation (64 hex digits), so any refusal here comes from the busy
  // check.
  SaveConnection request{Connection{std::string(builtin_service_origin()), "orbits.local", 50000, std::nullopt},
                         std::string(64, 'a')};
  {
    StateLock state = controller_.lock();
    state->run_task = live_run();
    state->quenda = ConnectionStatus::Connected;
    state->last_upload = "2026-01-01T10:00:00+01:00";
  }
  // The idle check runs before anything is written or reset: the status, last upload, pairing and
  // activity log all stay as set.
  auto refused = run_now(save_connection(controller_, request));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Stop the Tessil first.");
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
  {
    StateLock state = controller_.lock();
    EXPECT_EQ(state->quenda, ConnectionStatus::Connected);
    EXPECT_EQ(state->last_upload, "2026-01-01T10:00:00+01:00");
    EXPECT_FALSE(state->settings.pairing);
    EXPECT_TRUE(state->activity.empty());
    // Abort first so the live task ends before the state lets go of it; the closing flag then
    // gives the second refusal.
    state->run_task->task.abort();
    state->run_task.reset();
    state->closing = true;
  }
  refused = run_now(save_connection(controller_, request));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "The Tessil is closing.");
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

// With the controller idle, save_connection returns the same validation text that
// save_connection_settings gives for the current settings, and leaves the status and activity log
// untouched.
TEST_F(ControllerTest, SaveConnectionPassesAValidationTextOnUnchanged) {
  SaveConnection request{Connection{"not a url", "", 0, std::string("fe80::1")}, std::nullopt};
  Settings current = controller_.lock()->settings;
  auto expected = save_connection_settings(dir_.path(), current, request);
  ASSERT_FALSE(expected);
  {
    StateLock state = controller_.lock();
    state->quenda = ConnectionStatus::Unavailable;
  }
  auto refused = run_now(save_connection(controller_, request));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, expected.error().text);
  StateLock state = controller_.lock();
  EXPECT_EQ(state->quenda, ConnectionStatus::Unavailable);
  EXPECT_TRUE(state->activity.empty());
}

class ControllerDeathTest : public ControllerTest {
 protected:
  // The threadsafe style runs the child by re-executing the test binary rather than forking this
  // process with its runtime threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // A holder that fails inside its section.
  void fail_while_holding() {
    // The exception is swallowed here, so the only trace of the failure is the state the lock
    // keeps after a holder threw.
    try {
      StateLock state = controller_.lock();
      state->closing = true;
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }

  // The child process builds a fixture of its own and dies without removing
  // its folder: it makes it inside this test's folder, which is removed.
  ScopedEnv tmpdir_{"TMPDIR", dir_.path().c_str()};
};

// The next lock() must end the process with exit code 101 and output matching "Tessil controller
// state".
TEST_F(ControllerDeathTest, TheNextTakerOfABrokenLockStopsTheProgram) {
  EXPECT_EXIT(
      {
        fail_while_holding();
        (void)controller_.lock();
      },
      ::testing::ExitedWithCode(101), "Tessil controller state");
}

// Delivering an event through ControllerEventSink takes the same lock, so it must exit the same
// way.
TEST_F(ControllerDeathTest, TheRuntimeStopsOnABrokenLockToo) {
  EXPECT_EXIT(
      {
        fail_while_holding();
        ControllerEventSink sink(controller_);
        sink.emit_event(event::OrbitsRead{});
      },
      ::testing::ExitedWithCode(101), "Tessil controller state");
}

// A holder that leaves its scope normally keeps the lock usable; the OrbitsRead event then sets
// the orbits status to Connected.
TEST_F(ControllerTest, AHolderThatEndsNormallyLeavesTheLockUsable) {
  { StateLock state = controller_.lock(); }
  ControllerEventSink sink(controller_);
  sink.emit_event(event::OrbitsRead{});
  EXPECT_EQ(controller_.lock()->orbits, ConnectionStatus::Connected);
}

}  // namespace
}  // namespace tessil::test
