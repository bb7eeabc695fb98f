/*
 * Tests record_event, which turns each runtime event into changes to the locked controller state:
 * the Quenda and Orbits link statuses, the lease, the target, the read and upload times, and the
 * activity log. Mostly a line is logged only when a status actually changes, and the log itself
 * also drops a repeat of its newest line. When a pairing is set in the settings, events also reach
 * the fixture's outbox, as info JSON lines and as their user texts. ControllerEventSink is the
 * entry point the runtime uses, and it routes its calls into the same state.
 */
#include "desktop/event_sink.h"

#include "core/desktop/controller_fixture.h"
#include "orbits/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace tessil::test {
namespace {

using CS = ConnectionStatus;

// Collects the activity texts oldest first, for comparing whole logs.
std::vector<std::string> messages(const ControllerState& state) {
  std::vector<std::string> out;
  for (const auto& entry : state.activity) out.push_back(entry.message);
  return out;
}

// Only the owner varies, so two leases built with the same owner compare equal, which the lease
// test relies on.
TessilConnectionLease lease(std::string owner) {
  return TessilConnectionLease{std::move(owner), "2026-06-01T12:05:00Z", "2026-06-01T12:00:00Z",
                               std::string("2026-06-01T11:59:00Z"), std::nullopt};
}

// The fields line up with TimingTarget, so the target stored on connection can be checked against
// the same values.
event::QuendaConnected connected(std::string event_name) {
  return event::QuendaConnected{"Club", std::move(event_name), std::string("2026-06-01"), std::nullopt,
                                "Orbits Event", RoutingStatus::Matched, "Routed.", true};
}

QuendaUnavailableReason reason(QuendaUnavailableReason::Kind kind, ConflictCode code = ConflictCode::Unknown) {
  return QuendaUnavailableReason{kind, code};
}

// One event applied to a state whose two statuses are preset. texts is the whole activity log
// afterwards and is empty when the event must log nothing.
struct SinkCase {
  const char* name;
  CS quenda_before;
  CS orbits_before;
  RuntimeEvent event;
  CS quenda_after;
  CS orbits_after;
  std::vector<std::string> texts;  // the activity log afterwards
};

using Kind = QuendaUnavailableReason::Kind;
const std::string kWaiting = "Waiting for the existing Tessil connection to finish. Retrying automatically.";
const std::string kInUse = "Another Tessil is connected with this token. Retrying automatically.";

// A persistent wait moves Quenda to CollectorInUse with kInUse. A non-persistent wait, or a
// CollectorInUse reason, moves it to WaitingForTessil with kWaiting.
std::vector<SinkCase> sink_cases() {
  // A repeated status (connected again, token refused again, still unavailable, a later read) logs
  // nothing, while the first change to it logs one line. Conflicts, lease releases and errors log
  // every time.
  return {
      {"configuration loaded", CS::Connecting, CS::Connecting, event::ConfigurationLoaded{2, false}, CS::Connecting,
       CS::Connecting, {}},
      {"first connection", CS::Connecting, CS::Connecting, connected("Race"), CS::Connected, CS::Connecting,
       {"Connected to Quenda."}},
      {"connected again", CS::Connected, CS::Idle, connected("Race"), CS::Connected, CS::Idle, {}},
      {"persistent wait", CS::Connecting, CS::Idle, event::TessilConnectionWaiting{lease("a"), 30, true},
       CS::CollectorInUse, CS::Idle, {kInUse}},
      {"persistent wait again", CS::CollectorInUse, CS::Idle, event::TessilConnectionWaiting{lease("a"), 30, true},
       CS::CollectorInUse, CS::Idle, {}},
      {"wait no longer persistent", CS::CollectorInUse, CS::Idle,
       event::TessilConnectionWaiting{std::nullopt, 30, false}, CS::WaitingForTessil, CS::Idle, {kWaiting}},
      {"lease released", CS::Idle, CS::Idle, event::LeaseRelease{true, 1, "Released the Tessil connection."},
       CS::Idle, CS::Idle, {"Released the Tessil connection."}},
      {"lease not released", CS::Idle, CS::Idle, event::LeaseRelease{false, 2, "Could not release."}, CS::Idle,
       CS::Idle, {"Could not release."}},
      {"token refused", CS::Connected, CS::Idle, event::QuendaUnavailable{reason(Kind::Unauthorized)},
       CS::TokenRejected, CS::Idle, {"Quenda rejected the Tessil Token."}},
      {"token refused again", CS::TokenRejected, CS::Idle, event::QuendaUnavailable{reason(Kind::Unauthorized)},
       CS::TokenRejected, CS::Idle, {}},
      {"collector in use", CS::Connected, CS::Idle, event::QuendaUnavailable{reason(Kind::CollectorInUse)},
       CS::WaitingForTessil, CS::Idle, {kWaiting}},
      {"service unavailable", CS::Connected, CS::Idle, event::QuendaUnavailable{reason(Kind::Unavailable)},
       CS::Unavailable, CS::Idle, {"Quenda could not complete the request."}},
      {"service still unavailable", CS::Unavailable, CS::Idle, event::QuendaUnavailable{reason(Kind::Unavailable)},
       CS::Unavailable, CS::Idle, {}},
      {"conflict while unavailable still says why", CS::Unavailable, CS::Idle,
       event::QuendaUnavailable{reason(Kind::Conflict, ConflictCode::ClockMismatch)}, CS::Unavailable, CS::Idle,
       {"The timing observation is outside the server clock window. Check this computer's clock."}},
      {"first read", CS::Connected, CS::Connecting, event::OrbitsRead{}, CS::Connected, CS::Connected,
       {"Read timing data from Orbits."}},
      {"later read", CS::Connected, CS::Connected, event::OrbitsRead{}, CS::Connected, CS::Connected, {}},
      {"unsupported Orbits", CS::Idle, CS::Connected,
       event::OrbitsUnavailable{OrbitsUnavailableReason::UnsupportedVersion}, CS::Idle, CS::UnsupportedVersion,
       {"This Orbits Remote protocol version is unsupported."}},
      {"Orbits unavailable", CS::Idle, CS::Connected, event::OrbitsUnavailable{OrbitsUnavailableReason::Unavailable},
       CS::Idle, CS::Unavailable, {"Could not read Orbits. Check the Orbits address and Remote service."}},
      {"Orbits still unavailable", CS::Idle, CS::Unavailable,
       event::OrbitsUnavailable{OrbitsUnavailableReason::Unavailable}, CS::Idle, CS::Unavailable, {}},
      {"lap history excluded", CS::Idle, CS::Idle, event::LapHistoryExcluded{"e1", 3, 7}, CS::Idle, CS::Idle,
       {"Some lap history has no current Results row and was excluded from rider timing."}},
      {"inventory", CS::Connected, CS::Connected, event::Inventory{4}, CS::Connected, CS::Connected, {}},
      {"reading", CS::Connected, CS::Connected, event::Reading{"e1", 3}, CS::Connected, CS::Connected, {}},
      {"native status", CS::Connected, CS::Connected, event::NativeStatus{"e1", 3, true}, CS::Connected,
       CS::Connected, {}},
      {"unchanged", CS::Connected, CS::Connected, event::Unchanged{"e1", 3, 10}, CS::Connected, CS::Connected, {}},
      {"retrying", CS::Unavailable, CS::Connected, event::Retrying{4}, CS::Unavailable, CS::Connected, {}},
      {"stopped", CS::Connected, CS::Connected, event::Stopped{}, CS::Connected, CS::Connected, {}},
      {"error of run 12", CS::Connected, CS::Connected, event::Error{12u, "read failed"}, CS::Connected,
       CS::Connected, {"Orbits run Some(12): read failed"}},
      {"error without a run", CS::Connected, CS::Connected, event::Error{std::nullopt, "session lost"},
       CS::Connected, CS::Connected, {"Orbits run None: session lost"}},
  };
}

TEST_F(ControllerTest, EachEventSetsItsStatusesAndLogsItsText) {
  // sink_cases returns a fresh vector on each call, so moving each event out of it leaves nothing
  // that is used later.
  for (SinkCase& c : sink_cases()) {
    SCOPED_TRACE(c.name);
    StateLock state = controller_.lock();
    // Clearing the log keeps one case's text from being dropped as a repeat of the previous case's
    // line. Only the two statuses and the log are reset; other fields carry over between cases.
    state->activity.clear();
    state->quenda = c.quenda_before;
    state->orbits = c.orbits_before;
    record_event(*state, std::move(c.event));
    EXPECT_EQ(state->quenda, c.quenda_after);
    EXPECT_EQ(state->orbits, c.orbits_after);
    EXPECT_EQ(messages(*state), c.texts);
  }
}

TEST_F(ControllerTest, EveryConflictCodeLogsItsUserTextEachTime) {
  const std::pair<ConflictCode, const char*> codes[] = {
      {ConflictCode::CollectorInUse, "Another Tessil connection is active."},
      {ConflictCode::LeaseExpired, "The Tessil connection expired or changed. Refreshing the connection."},
      {ConflictCode::StaleSnapshot, "Quenda rejected an older timing observation. Collection will retry."},
      {ConflictCode::ClockMismatch,
       "The timing observation is outside the server clock window. Check this computer's clock."},
      {ConflictCode::SourceMismatch,
       "The timing observation does not match its event or session. Check the run mappings."},
      {ConflictCode::Unknown, "Quenda rejected the request with a conflict (HTTP 409). Collection will retry."},
  };
  StateLock state = controller_.lock();
  for (auto [code, text] : codes) {
    SCOPED_TRACE(text);
    // The lease is reset on each pass, so every conflict code is seen to clear it, not just the
    // first.
    state->connection_lease = lease("other");
    record_event(*state, event::QuendaUnavailable{reason(Kind::Conflict, code)});
    EXPECT_EQ(state->activity.back().message, text);
    EXPECT_EQ(state->quenda, CS::Unavailable);
    EXPECT_FALSE(state->connection_lease);
  }
  // The same code twice shows once: the log skips a repeat of its newest line.
  record_event(*state, event::QuendaUnavailable{reason(Kind::Conflict, ConflictCode::Unknown)});
  // Six distinct texts give six lines. The seventh event repeats Unknown's text, which is already
  // the newest line, so the size stays 6.
  EXPECT_EQ(state->activity.size(), 6u);
}

TEST_F(ControllerTest, ConnectionEventsMoveTheLeaseAndTheTarget) {
  StateLock state = controller_.lock();
  // A persistent wait stores the lease the event carries; the non-persistent one below carries
  // none and clears it.
  record_event(*state, event::TessilConnectionWaiting{lease("other"), 30, true});
  EXPECT_EQ(state->connection_lease, lease("other"));
  record_event(*state, event::TessilConnectionWaiting{std::nullopt, 30, false});
  EXPECT_FALSE(state->connection_lease);

  state->connection_lease = lease("other");
  // Connecting clears any held lease and copies the event's routing fields into the target.
  record_event(*state, connected("Race"));
  EXPECT_FALSE(state->connection_lease);
  ASSERT_TRUE(state->target);
  EXPECT_EQ(*state->target, (TimingTarget{"Club", "Race", std::string("2026-06-01"), std::nullopt, "Orbits Event",
                                          RoutingStatus::Matched, "Routed.", true}));

  // Connected again: no text, but the routing is replaced and the lease cleared.
  state->connection_lease = lease("other");
  std::size_t lines = state->activity.size();
  record_event(*state, connected("Final"));
  EXPECT_EQ(state->target->event, "Final");
  EXPECT_FALSE(state->connection_lease);
  EXPECT_EQ(state->activity.size(), lines);

  // A refused token clears the lease even when the status does not change.
  state->quenda = CS::TokenRejected;
  state->connection_lease = lease("other");
  record_event(*state, event::QuendaUnavailable{reason(Kind::Unauthorized)});
  EXPECT_FALSE(state->connection_lease);
  EXPECT_EQ(state->activity.size(), lines);
}

TEST_F(ControllerTest, ReadAndUploadStampTheirTimesAndOnlyTheFirstUploadIsLogged) {
  StateLock state = controller_.lock();
  EXPECT_FALSE(state->last_read);
  record_event(*state, event::OrbitsRead{});
  EXPECT_TRUE(state->last_read);

  // The first upload stamps last_upload and logs its line.
  record_event(*state, event::Uploaded{"e1", 3, 12, true, 12, 0});
  ASSERT_TRUE(state->last_upload);
  EXPECT_EQ(state->activity.back().message, "Uploaded timing data to Quenda.");
  state->last_upload = "2000-01-01T00:00:00+00:00";
  // Pushing another line first means the repeat-skip cannot account for a missing second upload
  // line; the newest line stays "between" only because the second upload is not logged.
  push_activity(*state, "between");
  record_event(*state, event::Uploaded{"e1", 3, 12, true, 12, 0});
  // last_upload is restamped on every upload, even though only the first upload is logged.
  EXPECT_NE(state->last_upload, "2000-01-01T00:00:00+00:00");
  EXPECT_EQ(state->activity.back().message, "between");
}

TEST_F(ControllerTest, TrafficEventsLogTheTrafficLine) {
  LinkMetricsSnapshot metrics;
  metrics.bytes_read = 2048;
  metrics.bytes_written = 512;
  std::string expected = format_link_metrics(metrics);
  // rfind at position 0 checks that the formatted line starts with the traffic prefix.
  ASSERT_EQ(expected.rfind("Orbits traffic: ", 0), 0u);
  StateLock state = controller_.lock();
  // The traffic event logs the formatter's line unchanged and nothing else.
  record_event(*state, event::NativeTraffic{metrics});
  EXPECT_EQ(messages(*state), std::vector<std::string>{expected});
}

using Entry = std::pair<std::string, std::string>;

TEST_F(ControllerTest, WithoutPairingNoEventReachesTheOutbox) {
  {
    StateLock state = controller_.lock();
    // Every case's event is applied in one go. The state still changes, which shows the outbox
    // stays empty because no pairing is set, not because nothing happened.
    for (SinkCase& c : sink_cases()) record_event(*state, std::move(c.event));
    EXPECT_FALSE(state->activity.empty());
    EXPECT_TRUE(state->last_read);
    EXPECT_TRUE(state->target);
  }
  EXPECT_TRUE(outbox_entries().empty());
}

TEST_F(ControllerTest, WhilePairedEachEventBecomesAJsonLineAndItsTextAnEntry) {
  {
    StateLock state = controller_.lock();
    // Setting the pairing is what lets events reach the outbox. quenda starts Connected, so the
    // first conflict moves it to Unavailable.
    state->settings.pairing = test_pairing();
    state->quenda = CS::Connected;
    record_event(*state, event::Retrying{4});
    record_event(*state, event::QuendaUnavailable{reason(Kind::Conflict, ConflictCode::StaleSnapshot)});
    // The second identical conflict adds no activity line but still produces both of its outbox
    // entries, so the repeat-skip applies only to the log.
    record_event(*state, event::QuendaUnavailable{reason(Kind::Conflict, ConflictCode::StaleSnapshot)});
    record_event(*state, event::LeaseRelease{false, 2, "Could not release."});
    record_event(*state, event::Error{std::nullopt, "session lost"});
    EXPECT_EQ(messages(*state), (std::vector<std::string>{
                                    "Quenda rejected an older timing observation. Collection will retry.",
                                    "Could not release.", "Orbits run None: session lost"}));
  }
  auto conflict = runtime_event_json(event::QuendaUnavailable{reason(Kind::Conflict, ConflictCode::StaleSnapshot)});
  const std::string stale = "Quenda rejected an older timing observation. Collection will retry.";
  auto entries = outbox_entries();
  // Both lists are sorted before comparing, so the check covers which entries appear and how
  // often, not their order.
  std::sort(entries.begin(), entries.end());
  // The conflict text is an info entry and the failed release text an error entry. Retrying adds
  // only its JSON line, and the Error event adds only its text.
  std::vector<Entry> expected = {
      {"error", "Could not release."},
      {"error", "Orbits run None: session lost"},  // the error event has no JSON line
      {"info", runtime_event_json(event::Retrying{4})},
      {"info", conflict},
      {"info", conflict},
      {"info", runtime_event_json(event::LeaseRelease{false, 2, "Could not release."})},
      {"info", stale},
      {"info", stale},
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries, expected);
}

TEST_F(ControllerTest, TheRuntimeReachesTheSinkThroughTheLockOnce) {
  // The sink wraps the controller, and each of its three call paths must land in the same state.
  ControllerEventSink sink(controller_);
  sink.emit_event(event::OrbitsRead{});
  sink.emit_event_value(event::QuendaUnavailable{reason(Kind::Unavailable)});
  {
    // The locked handle is scoped to this block, so it is gone before controller_.lock() is taken
    // below.
    auto locked = sink.lock_state();
    locked.record_event(event::Error{7u, "x"});
  }
  StateLock state = controller_.lock();
  // All three calls took effect, and the log shows them in the order they were made.
  EXPECT_EQ(state->orbits, CS::Connected);
  EXPECT_EQ(state->quenda, CS::Unavailable);
  EXPECT_EQ(messages(*state), (std::vector<std::string>{"Read timing data from Orbits.",
                                                        "Quenda could not complete the request.",
                                                        "Orbits run Some(7): x"}));
}

}  // namespace
}  // namespace tessil::test
