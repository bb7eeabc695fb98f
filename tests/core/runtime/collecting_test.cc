/*
 * Tests collect_live_run, the single step that reads one due run from the Orbits test server and
 * then reports the run or uploads a snapshot of it. The LiveRunStep fixture builds a collector on
 * a manual clock, fills one complete catalogue event from the configuration's first scope, and
 * marks the session connected. A Status read reports whether the run is running. A Full read also
 * reads results and lap times, takes a sequence number, builds a snapshot and posts it to the
 * snapshots path. The post is skipped when the snapshot matches the last upload within 60s. Events
 * go to a RecordingSink, whose tags give their order.
 */
#include "runtime/collecting.h"

#include "runtime/run_set.h"
#include "support/await_result.h"
#include "support/run_tables.h"
#include "support/runtime_peers.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>

namespace tessil {
namespace {

using namespace std::chrono_literals;
using test::kFinishedRace;
using test::kMeetingEvent;
using test::kMeetingName;
using test::kRunningRace;
using test::ScriptedResponse;
using test_orbits::run_info_table;

// Builds the results view through the snapshot helper. The plain test_orbits::results_table, used
// where a build must fail, gives rows that make no snapshot.
test_orbits::Table results_table(const std::vector<std::uint32_t>& keys) {
  return test::snapshot_results_table(keys);
}
test_orbits::Table lap_times_table(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& laps) {
  return test::snapshot_lap_times_table(laps);
}

constexpr std::string_view kSnapshots = "/api/v1/tessil/snapshots";

// Parses the configuration JSON built from shape; a failed parse is recorded as a test failure.
TessilConfiguration parsed(const test::ConfigurationSpec& shape = {}) {
  auto c = read_tessil_configuration(test::configuration_json(shape));
  EXPECT_TRUE(c);
  return *c;
}

// Renders a Status as "ok" or as its whole error chain, so tests can match outcomes by their
// trailing text.
std::string text_of(const Status& s) { return s ? "ok" : error_chain_text(s.error()); }
// Evaluates expr once and prints the error chain when the step fails; the do/while makes the macro
// one statement.
#define ASSERT_STEP_OK(expr)           \
  do {                                 \
    Status step_ = (expr);             \
    ASSERT_TRUE(step_) << text_of(step_); \
  } while (0)

bool ends_with(const std::string& text, std::string_view tail) { return text.ends_with(tail); }

// The live step against the test Orbits server and the test service, with the
// run set and scheduler as the collector pass leaves them before it calls the step.
class LiveRunStep : public ::testing::Test {
 protected:
  // Orbits is filled before the collector is created. The catalogue event takes the first scope's
  // runs, so every approved run sits in a complete event. connected_at is set to now so the step
  // treats the session as open.
  void SetUp() override {
    fill_meeting();
    test::serve_healthy(service);
    auto created = create_collector(test::loopback_settings(service, orbits), clock, io.get_executor());
    ASSERT_TRUE(created);
    context = std::move(*created);
    configuration = parsed();
    context->run_set.events = {
        TessilCatalogueEvent{kMeetingEvent, kMeetingName, true, configuration.scopes[0].runs}};
    context->run_set.initialized = true;
    context->connected_at = clock->now();
  }

  // The meeting's runs with every view a snapshot needs.
  void fill_meeting() {
    test::fill_meeting(orbits);
    orbits.set_run(kRunningRace, run_info_table({kRunningRace, kMeetingName, "R", 1, "Race 1"}), results_table({1, 2}),
                   lap_times_table({{1, 1}, {2, 2}, {3, 1}}));
  }

  // operator[] creates a default ScheduledRun for the key, so scheduled() finds an entry after the
  // step has filled it.
  DueRead due(ReadKind kind, std::uint32_t run = kRunningRace) {
    DueRead d{kind, RunKey{"k-10", run}};
    // The scheduler records only the read it picked.
    context->scheduler.schedule[d.key];
    context->scheduler.last_pick = d;
    return d;
  }

  // Runs the step to completion on the fixture's io_context against the recording sink.
  Status step(ReadKind kind, std::uint32_t run = kRunningRace) {
    return test::await_result(io, collect_live_run(*context, configuration, due(kind, run), sink));
  }

  // Decodes every POST body the service got on the snapshots path, in order, repeats of a retried
  // upload included.
  std::vector<TessilSnapshot> uploads() const {
    std::vector<TessilSnapshot> out;
    for (const auto& r : test::requests_to(service, "POST", kSnapshots)) {
      auto s = decode_document(r.body, std::type_identity<TessilSnapshot>{});
      EXPECT_TRUE(s) << r.body;
      if (s) out.push_back(*s);
    }
    return out;
  }

  // Searches every view request Orbits logged over the fixture's life. Tests check for
  // lgView_Results to learn whether a full read got as far as results.
  bool requested_view(std::string_view view) const {
    auto log = orbits.log();
    return std::ranges::any_of(log.view_requests, [&](const auto& r) { return r.view == view; });
  }

  const ScheduledRun& scheduled(std::uint32_t run = kRunningRace) {
    return context->scheduler.schedule.at(RunKey{"k-10", run});
  }

  boost::asio::io_context io;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  test::TestService service;
  test_orbits::OrbitsServer orbits;
  test::RecordingSink sink;
  std::unique_ptr<CollectorContext> context;
  TessilConfiguration configuration;
};

// Each edit breaks one rule: the run must fall under an approved scope for the configured event
// and source key, and sit in a complete catalogue event. Otherwise both read kinds fail before any
// connection.
TEST_F(LiveRunStep, NoApprovedScopeOrCompleteEventMeansNoOrbitsTraffic) {
  struct Case {
    const char* name;
    std::function<void(TessilConfiguration&, RunSet&)> edit;
    std::string_view error;
  };
  const Case cases[] = {
      {"scope waiting", [](auto& c, auto&) { c.scopes[0].routing_status = RoutingStatus::Waiting; },
       "approved native source scope disappeared"},
      {"scope of another event", [](auto& c, auto&) { c.scopes[0].event_id = "e-2"; },
       "approved native source scope disappeared"},
      {"configuration waiting", [](auto& c, auto&) { c.routing_status = RoutingStatus::Waiting; },
       "approved native source scope disappeared"},
      {"configuration without event", [](auto& c, auto&) { c.event_id.clear(); },
       "approved native source scope disappeared"},
      {"other source key", [](auto& c, auto&) { c.scopes[0].source_event_key = "k-11"; },
       "approved native source scope disappeared"},
      {"catalogue incomplete", [](auto&, auto& s) { s.events[0].catalogue_complete = false; },
       "native run left its catalogue event scope"},
      {"run gone from catalogue", [](auto&, auto& s) { s.events[0].runs.erase(s.events[0].runs.begin()); },
       "native run left its catalogue event scope"},
  };
  // Every case starts from the unedited configuration and run set, so edits do not pile up.
  const TessilConfiguration original = configuration;
  const RunSet original_set = context->run_set;
  for (const auto& c : cases) {
    configuration = original;
    context->run_set = original_set;
    c.edit(configuration, context->run_set);
    for (ReadKind kind : {ReadKind::Status, ReadKind::Full}) {
      Status s = step(kind);
      EXPECT_TRUE(ends_with(text_of(s), c.error)) << c.name << ": " << text_of(s);
    }
  }
  // Seven cases times two read kinds make 14 steps, and none of them reported an event or opened
  // an Orbits connection.
  EXPECT_EQ(sink.size(), 0u);
  EXPECT_EQ(orbits.connections(), 0);
}

// A status read sets last_status and the running state. It takes no sequence number, reads no
// results and uploads nothing.
TEST_F(LiveRunStep, StatusReadReportsReadThenStateAndRecordsIt) {
  ASSERT_STEP_OK(step(ReadKind::Status));
  EXPECT_EQ(sink.tags(), (std::vector<std::string>{"orbits_read", "native_status"}));
  const auto held = sink.events();
  const auto* status = held[1].as<event::NativeStatus>();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->source_event_key, "k-10");
  EXPECT_EQ(status->native_run_id, kRunningRace);
  EXPECT_TRUE(status->running);
  EXPECT_EQ(scheduled().last_status, clock->now());
  EXPECT_FALSE(scheduled().last_full_read);
  EXPECT_EQ(scheduled().running, RunningState::Running);
  EXPECT_EQ(context->snapshot_sequence, 0u);
  EXPECT_FALSE(requested_view("lgView_Results"));
  EXPECT_TRUE(uploads().empty());
}

// The run info names another meeting, so both read kinds fail with a mismatch before results are
// read. The last event is a QuendaConnected with Mismatch and the step's error text. connected_at
// is cleared and the native session is closed.
TEST_F(LiveRunStep, RunInfoOfAnotherEventIsAMismatchThatRetiresTheSession) {
  orbits.set_run(kRunningRace, run_info_table({kRunningRace, "Autumn Meeting", "R", 1, "Race 1"}), results_table({1}),
                 lap_times_table({}));
  for (ReadKind kind : {ReadKind::Status, ReadKind::Full}) {
    sink.clear();
    // Reset every round, because the previous round's mismatch cleared it.
    context->connected_at = clock->now();
    Status s = step(kind);
    ASSERT_FALSE(s);
    EXPECT_TRUE(ends_with(text_of(s), "native event differs from configured event")) << text_of(s);
    const auto events = sink.events();
    ASSERT_FALSE(events.empty());
    const auto* connected = events.back().as<event::QuendaConnected>();
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->routing_status, RoutingStatus::Mismatch);
    EXPECT_EQ(connected->routing_message, text_of(s));
    EXPECT_EQ(connected->source_event_name, "Autumn Meeting");
    EXPECT_EQ(connected->event_name, "Spring Cup");
    EXPECT_EQ(connected->event_start_date, "2023-11-13");
    EXPECT_FALSE(connected->observe_only);
    EXPECT_FALSE(context->connected_at);
    EXPECT_FALSE(native_session_open(*context->native));
  }
  EXPECT_FALSE(requested_view("lgView_Results"));
  EXPECT_EQ(context->snapshot_sequence, 0u);
}

// Practice or qualifying bound as warmup is accepted, but a race must be bound as a race. A
// rejected kind fails before results are read and reports only reading, then quenda_connected with
// the error text.
TEST_F(LiveRunStep, BindingKindVerdictDecidesWhetherResultsAreRead) {
  struct Case {
    const char* name;
    std::string run_type;
    SessionKind approved;
    SessionKind bound;
    std::string_view outcome;
  };
  const Case cases[] = {
      {"race bound as practice", "R", SessionKind::Race, SessionKind::Practice, "configured and native run kinds differ"},
      {"practice bound as warmup", "P", SessionKind::Practice, SessionKind::Warmup, "ok"},
      {"qualifying bound as warmup", "Q", SessionKind::Qualifying, SessionKind::Warmup, "ok"},
      {"race bound as warmup", "R", SessionKind::Race, SessionKind::Warmup, "configured and native run kinds differ"},
      {"race bound as race", "R", SessionKind::Race, SessionKind::Race, "ok"},
  };
  const TessilConfiguration original = configuration;
  for (const auto& c : cases) {
    sink.clear();
    configuration = original;
    configuration.scopes[0].runs[0].kind = c.approved;
    configuration.scopes[0].bindings[0].kind = c.bound;
    context->run_set.events[0].runs[0].kind = c.approved;
    orbits.set_run(kRunningRace, run_info_table({kRunningRace, kMeetingName, c.run_type, 1, "Race 1"}),
                   results_table({1, 2}), lap_times_table({{1, 1}, {2, 2}}));
    // The Orbits log grows across cases, so only requests after this count are checked for a
    // results read.
    const auto requests_before = orbits.log().view_requests.size();
    Status s = step(ReadKind::Full);
    EXPECT_TRUE(ends_with(text_of(s), c.outcome)) << c.name << ": " << text_of(s);
    auto log = orbits.log();
    const bool results_read =
        std::any_of(log.view_requests.begin() + requests_before, log.view_requests.end(),
                    [](const auto& r) { return r.view == "lgView_Results"; });
    const auto tags = sink.tags();
    if (c.outcome == "ok") {
      EXPECT_TRUE(results_read) << c.name;
      EXPECT_EQ(tags.back(), "uploaded") << c.name;
    } else {
      EXPECT_FALSE(results_read) << c.name;
      EXPECT_EQ(tags, (std::vector<std::string>{"reading", "quenda_connected"})) << c.name;
      EXPECT_EQ(sink.events().back().as<event::QuendaConnected>()->routing_message, text_of(s));
    }
  }
}

// Laps 1 to 8 name results 2 and 1 in turn (1 + k % 2), which both exist. Laps 9 and 10 name 77
// and 78, which have no result row. Those two are reported as excluded rows and the upload keeps 8
// laps.
TEST_F(LiveRunStep, LapsOfNoResultAreReportedAsExcluded) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> laps;
  for (std::uint32_t k = 1; k <= 8; ++k) laps.emplace_back(k, 1 + k % 2);
  laps.emplace_back(9, 77);
  laps.emplace_back(10, 78);
  orbits.set_run(kRunningRace, run_info_table({kRunningRace, kMeetingName, "R", 1, "Race 1"}), results_table({1, 2}),
                 lap_times_table(laps));
  ASSERT_STEP_OK(step(ReadKind::Full));
  EXPECT_EQ(sink.tags(),
            (std::vector<std::string>{"reading", "orbits_read", "lap_history_excluded", "uploaded"}));
  const auto held = sink.events();
  const auto* excluded = held[2].as<event::LapHistoryExcluded>();
  ASSERT_TRUE(excluded);
  EXPECT_EQ(excluded->rows, 2u);
  EXPECT_EQ(excluded->source_event_key, "k-10");
  EXPECT_EQ(uploads().at(0).laps.size(), 8u);
}

// The first read uploads with sequence 1. Reads 30s and 59.9s later (sequences 2 and 3) are
// unchanged; at 60s the same content is sent again as 4. From that upload, 30s and 59.999s are
// unchanged (5, 6) and 61s is sent (7).
TEST_F(LiveRunStep, UnchangedSnapshotIsSentAgainAfterSixtyWholeSeconds) {
  struct Read {
    Duration after_upload;
    const char* outcome;
  };
  ASSERT_STEP_OK(step(ReadKind::Full));
  ASSERT_EQ(sink.tags().back(), "uploaded");
  const Instant first_upload = clock->now();
  EXPECT_EQ(context->last_uploads.at(RunKey{"k-10", kRunningRace}).uploaded_at, first_upload);
  const Read reads[] = {{30s, "unchanged"}, {59'900ms, "unchanged"}, {60s, "uploaded"}, {30s, "unchanged"},
                        {59'999ms, "unchanged"}, {61s, "uploaded"}};
  Instant last_upload = first_upload;
  for (const auto& r : reads) {
    // Offsets count from the latest upload, not from the previous read, so the clock moves to
    // last_upload plus after_upload.
    clock->advance(last_upload + r.after_upload - clock->now());
    Status s = step(ReadKind::Full);
    ASSERT_TRUE(s) << text_of(s);
    EXPECT_EQ(sink.tags().back(), r.outcome) << r.after_upload.count();
    EXPECT_EQ(scheduled().last_full_read, clock->now());
    if (std::string_view(r.outcome) == "uploaded") last_upload = clock->now();
  }
  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 3u);
  // Every full read takes a sequence number, sent or not.
  EXPECT_EQ(sent[0].sequence, 1u);
  EXPECT_EQ(sent[1].sequence, 4u);
  EXPECT_EQ(sent[2].sequence, 7u);
  EXPECT_EQ(context->snapshot_sequence, 7u);
  const auto held = sink.events();
  // Expects the event four from the end to be an Unchanged report whose row count matches the two
  // result rows.
  const auto* unchanged = held[sink.size() - 4].as<event::Unchanged>();
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->rows, 2u);
}

// New content one second after the first upload is sent at once, without waiting for the 60s
// resend. The upload reports three rows, two of them matched.
TEST_F(LiveRunStep, ChangedSnapshotIsSentAtOnce) {
  ASSERT_STEP_OK(step(ReadKind::Full));
  clock->advance(1s);
  orbits.set_run(kRunningRace, run_info_table({kRunningRace, kMeetingName, "R", 1, "Race 1"}),
                 results_table({1, 2, 3}), lap_times_table({{1, 1}, {2, 2}, {3, 3}}));
  ASSERT_STEP_OK(step(ReadKind::Full));
  EXPECT_EQ(sink.tags().back(), "uploaded");
  const auto held = sink.events();
  const auto* uploaded = held.back().as<event::Uploaded>();
  EXPECT_EQ(uploaded->rows, 3u);
  EXPECT_TRUE(uploaded->applied);
  EXPECT_EQ(uploaded->matched, 2u);
  ASSERT_EQ(uploads().size(), 2u);
  EXPECT_EQ(uploads()[1].source_event_key, "k-10");
  EXPECT_EQ(uploads()[1].event_id, "e-1");
  EXPECT_EQ(context->last_uploads.at(RunKey{"k-10", kRunningRace}).uploaded_at, clock->now());
}

// A dropped connection and a 503 each get one repeat, so two posts. A 503 followed by the default
// healthy answer succeeds on the repeat. 409, 401 and 400 get no repeat and report Conflict,
// Unauthorized and Unavailable. A failed upload leaves no upload record.
TEST_F(LiveRunStep, UploadFailuresRetryOnlyConnectionAndServerErrorsOnce) {
  const std::string stale = R"({"error":"snapshot sequence or observation time is stale"})";
  struct Case {
    const char* name;
    std::vector<ScriptedResponse> answers;
    std::size_t attempts;
    bool succeeds;
    QuendaUnavailableReason::Kind reason;
  };
  // First, while no connection is kept that the client could reuse.
  const Case cases[] = {
      {"dropped twice", {ScriptedResponse{.drop = true}, ScriptedResponse{.drop = true}}, 2, false,
       QuendaUnavailableReason::Kind::Unavailable},
      {"503 twice", {ScriptedResponse::json(503, "{}"), ScriptedResponse::json(503, "{}")}, 2, false,
       QuendaUnavailableReason::Kind::Unavailable},
      {"503 then success", {ScriptedResponse::json(503, "{}")}, 2, true, {}},
      {"409 stale", {ScriptedResponse::json(409, stale)}, 1, false, QuendaUnavailableReason::Kind::Conflict},
      {"401", {ScriptedResponse::json(401, "{}")}, 1, false, QuendaUnavailableReason::Kind::Unauthorized},
      {"400", {ScriptedResponse::json(400, "{}")}, 1, false, QuendaUnavailableReason::Kind::Unavailable},
  };
  for (const auto& c : cases) {
    sink.clear();
    // Clearing the records makes each case's snapshot count as changed, so it is posted.
    context->last_uploads.clear();
    const auto before = uploads().size();
    for (const auto& a : c.answers) service.queue("POST", std::string(kSnapshots), a);
    Status s = step(ReadKind::Full);
    const auto sent = uploads();
    ASSERT_EQ(sent.size() - before, c.attempts) << c.name;
    if (c.attempts == 2) {
      // The repeat is the same snapshot.
      EXPECT_EQ(sent[before].snapshot_id, sent[before + 1].snapshot_id) << c.name;
      EXPECT_EQ(sent[before].sequence, sent[before + 1].sequence) << c.name;
      EXPECT_EQ(sent[before].observed_at, sent[before + 1].observed_at) << c.name;
    }
    EXPECT_EQ(bool(s), c.succeeds) << c.name;
    if (c.succeeds) {
      EXPECT_EQ(sink.tags().back(), "uploaded") << c.name;
      continue;
    }
    const auto held = sink.events();
    const auto* unavailable = held.back().as<event::QuendaUnavailable>();
    ASSERT_TRUE(unavailable) << c.name;
    EXPECT_EQ(unavailable->reason.kind, c.reason) << c.name;
    if (c.reason == QuendaUnavailableReason::Kind::Conflict) {
      EXPECT_EQ(unavailable->reason.code, ConflictCode::StaleSnapshot);
    }
    EXPECT_TRUE(context->last_uploads.empty()) << c.name;
  }
}

// The first drop hits the connection kept from the earlier upload, and the step repeats once. The
// third queued drop would catch any further resend, which would have made four posts.
TEST_F(LiveRunStep, AnUploadLostOnAKeptConnectionReachesTheServiceAtMostTwice) {
  ASSERT_STEP_OK(step(ReadKind::Full));
  ASSERT_EQ(uploads().size(), 1u);
  // The service takes each POST whole and closes the connection without an
  // answer, the kept one first: whether the snapshot was taken is unknown.
  for (int i = 0; i < 3; ++i) service.queue("POST", std::string(kSnapshots), ScriptedResponse{.drop = true});
  clock->advance(1s);
  orbits.set_run(kRunningRace, run_info_table({kRunningRace, kMeetingName, "R", 1, "Race 1"}),
                 results_table({1, 2, 3}), lap_times_table({{1, 1}, {2, 2}, {3, 3}}));
  Status s = step(ReadKind::Full);
  ASSERT_FALSE(s);
  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 3u) << "the step's own repeat is the only one";
  EXPECT_EQ(sent[1].snapshot_id, sent[2].snapshot_id);
  const auto held = sink.events();
  ASSERT_TRUE(held.back().as<event::QuendaUnavailable>());
}

// A rejected upload keeps the earlier record's fingerprint and time. The first content, 10s later,
// inside the 60s window, is then judged unchanged against it.
TEST_F(LiveRunStep, FailedUploadKeepsTheEarlierRecord) {
  ASSERT_STEP_OK(step(ReadKind::Full));
  const UploadRecord first = context->last_uploads.at(RunKey{"k-10", kRunningRace});
  clock->advance(10s);
  orbits.set_run(kRunningRace, run_info_table({kRunningRace, kMeetingName, "R", 1, "Race 1"}),
                 results_table({1, 2, 3}), lap_times_table({}));
  service.queue("POST", std::string(kSnapshots), ScriptedResponse::json(400, "{}"));
  EXPECT_FALSE(step(ReadKind::Full));
  EXPECT_EQ(context->last_uploads.at(RunKey{"k-10", kRunningRace}).fingerprint, first.fingerprint);
  EXPECT_EQ(context->last_uploads.at(RunKey{"k-10", kRunningRace}).uploaded_at, first.uploaded_at);
  // Back to the content of the first upload: unchanged against it.
  fill_meeting();
  ASSERT_STEP_OK(step(ReadKind::Full));
  EXPECT_EQ(sink.tags().back(), "unchanged");
}

// The read succeeds but the build fails. Sequence 1 is used anyway, the session is closed and only
// reading is reported. The next good read sends sequence 2.
TEST_F(LiveRunStep, FailedBuildStillTakesASequenceNumber) {
  // Results without transponders: the rows arrive but make no snapshot.
  orbits.set_run(kRunningRace, run_info_table({kRunningRace, kMeetingName, "R", 1, "Race 1"}),
                 test_orbits::results_table({1, 2}), lap_times_table({}));
  Status s = step(ReadKind::Full);
  ASSERT_FALSE(s);
  EXPECT_EQ(context->snapshot_sequence, 1u);
  EXPECT_FALSE(native_session_open(*context->native));
  EXPECT_EQ(sink.tags(), (std::vector<std::string>{"reading"}));
  fill_meeting();
  ASSERT_STEP_OK(step(ReadKind::Full));
  ASSERT_EQ(uploads().size(), 1u);
  EXPECT_EQ(uploads()[0].sequence, 2u);
}

// At the uint64 maximum there is no next number, so the step fails with an error ending in "Tessil
// sequence" and posts nothing.
TEST_F(LiveRunStep, ExhaustedSequenceFailsWithoutUpload) {
  context->snapshot_sequence = std::numeric_limits<std::uint64_t>::max();
  Status s = step(ReadKind::Full);
  EXPECT_TRUE(ends_with(text_of(s), "Tessil sequence")) << text_of(s);
  EXPECT_TRUE(uploads().empty());
}

// Orbits closes every handshake, so both kinds report OrbitsUnavailable. The sequence stays 0:
// unlike a failed build, a full read that cannot reach Orbits takes no number.
TEST_F(LiveRunStep, OrbitsReadFailureIsReportedUnavailable) {
  orbits.set_handshake([](test_orbits::OrbitsPeer& peer, const test_orbits::HelloSeen&) { peer.close(); });
  for (ReadKind kind : {ReadKind::Status, ReadKind::Full}) {
    sink.clear();
    EXPECT_FALSE(step(kind));
    const auto events = sink.events();
    ASSERT_FALSE(events.empty());
    const auto* unavailable = events.back().as<event::OrbitsUnavailable>();
    ASSERT_TRUE(unavailable);
    EXPECT_EQ(unavailable->reason, OrbitsUnavailableReason::Unavailable);
  }
  EXPECT_EQ(context->snapshot_sequence, 0u);
}

TEST_F(LiveRunStep, FullReadOfRunZeroIsRefused) {
  // The DueRead is built by hand instead of through due(), so no schedule entry or last pick is
  // set for run 0.
  Status s = test::await_result(io, collect_live_run(*context, configuration, DueRead{ReadKind::Full, {"k-10", 0}}, sink));
  // Run 0 is never in a complete catalogue event, so the step stops there.
  EXPECT_FALSE(s);
  EXPECT_EQ(orbits.connections(), 0);
}

}  // namespace
}  // namespace tessil
