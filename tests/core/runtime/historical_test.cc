/*
 * Tests the historical sync path: tracking which requested runs are done or backing off, choosing
 * the next run, checking the catalogue against an approved run, and the step that reads a run from
 * the test timing server and uploads it as a snapshot. reconcile_historical_requests must see a
 * configuration before next_historical_run or run_historical_step use it. It keeps per-run state
 * for requests whose digest is unchanged, drops the rest, and seeds runs the service lists as
 * completed. The HistoricalStep fixture builds a collector context as the pass leaves it and
 * drives single steps on a manual clock.
 */
#include "runtime/historical.h"

#include "service/model/snapshot.h"
#include "orbits/client.h"
#include "support/await_result.h"
#include "support/run_tables.h"
#include "support/runtime_peers.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

namespace tessil {
namespace {

using namespace std::chrono_literals;
using test::kFinishedRace;
using test::kMeetingDate;
using test::kMeetingEvent;
using test::kMeetingName;
using test::kRunningRace;
using test::ScriptedResponse;

// Snapshots are POSTed to this path; uploads() and the scripted service responses both key on it.
constexpr std::string_view kSnapshots = "/api/v1/tessil/snapshots";

// Gives "ok" on success, otherwise the full error chain, whose ending the checks compare.
std::string text_of(const Status& s) { return s ? "ok" : error_chain_text(s.error()); }

// Parses the shared test configuration; its first scope holds the meeting every request here uses.
TessilConfiguration parsed() {
  auto c = read_tessil_configuration(test::configuration_json());
  EXPECT_TRUE(c);
  return *c;
}

// The meeting's runs as the service approved them: scheduled on the meeting's day.
std::vector<TessilSourceRun> approved_runs() {
  // at(0) throws if the test configuration has no scope.
  auto runs = parsed().scopes.at(0).runs;
  for (auto& run : runs) run.scheduled_at_unix_seconds = kMeetingDate;
  return runs;
}

// A request for the meeting's runs, in the given order.
TessilHistoricalRequest request(std::string id, std::vector<std::uint32_t> runs,
                                std::vector<std::uint32_t> completed = {}, std::uint64_t revision = 1) {
  TessilHistoricalRequest r;
  r.id = std::move(id);
  r.revision = revision;
  r.scope = parsed().scopes.at(0);
  std::vector<TessilSourceRun> listed;
  const auto approved = approved_runs();
  for (std::uint32_t run : runs) {
    // Runs are copied in the caller's order, which is the order next_historical_run follows within
    // the request.
    listed.push_back(*std::ranges::find(approved, run, &TessilSourceRun::native_run_id));
  }
  r.scope.runs = std::move(listed);
  // Runs the service already counts as done; reconciling seeds completed_runs from them.
  r.completed_run_ids = std::move(completed);
  return r;
}

TessilConfiguration with_requests(std::vector<TessilHistoricalRequest> requests) {
  TessilConfiguration c = parsed();
  c.historical_requests = std::move(requests);
  return c;
}

// Turns each key into a pair of "id/rREVISION" and run id, in the set's order, so a whole set can
// be compared with one expectation.
std::vector<std::pair<std::string, std::uint32_t>> keys(const std::set<HistoricalRunKey>& set) {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  for (const auto& k : set) out.emplace_back(k.request_id + "/r" + std::to_string(k.revision), k.native_run_id);
  return out;
}

// The first reconcile seeds completions from completed_run_ids and reports a change. Later,
// editing a request's revision, scope or bindings reports a change and drops the runs it completed
// locally, keeping only what the service listed. Untouched requests keep their completions and
// back-off.
TEST(HistoricalBookkeeping, ChangedRequestsStartAgainFromTheServiceList) {
  HistoricalBookkeeping b;
  auto a = request("a", {kRunningRace, kFinishedRace}, {kFinishedRace});
  auto other = request("b", {kRunningRace});
  auto changed = reconcile_historical_requests(b, with_requests({a, other}));
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  // Only request a lists a service-completed run; b lists none.
  EXPECT_EQ(keys(b.completed_runs), (decltype(keys(b.completed_runs)){{"a/r1", kFinishedRace}}));

  // Done locally, and one waiting after a failure.
  b.completed_runs.insert(historical_run_ref(a, kRunningRace));
  b.completed_runs.insert(historical_run_ref(other, kRunningRace));
  // Back-off on b's run shows that local waits survive when another request is reconciled.
  b.run_backoff[historical_run_ref(other, kRunningRace)].attempts = 3;

  struct Case {
    const char* name;
    std::function<void(TessilHistoricalRequest&)> edit;
    bool changed;
  };
  const Case cases[] = {
      {"unchanged", [](auto&) {}, false},
      {"revision raised", [](auto& r) { r.revision = 2; }, true},
      {"scope message changed", [](auto& r) { r.scope.routing_message = "again"; }, true},
      {"binding changed", [](auto& r) { r.scope.bindings[0].paused = true; }, true},
  };
  for (const auto& c : cases) {
    // Reconciling the same requests again first must return false and leave the local state in
    // place.
    HistoricalBookkeeping copy = b;
    ASSERT_TRUE(reconcile_historical_requests(copy, with_requests({a, other})));
    auto edited = a;
    c.edit(edited);
    auto result = reconcile_historical_requests(copy, with_requests({edited, other}));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.changed) << c.name;
    // The untouched request keeps its local state either way.
    EXPECT_TRUE(copy.completed_runs.contains(historical_run_ref(other, kRunningRace))) << c.name;
    EXPECT_EQ(copy.run_backoff.size(), 1u) << c.name;
    // The key is built from the edited request, so a raised revision gives a new key. Either way
    // the locally done run stays only when nothing changed. The service-completed run is seeded
    // again under whatever key applies.
    EXPECT_EQ(copy.completed_runs.contains(historical_run_ref(edited, kRunningRace)), !c.changed) << c.name;
    EXPECT_TRUE(copy.completed_runs.contains(historical_run_ref(edited, kFinishedRace))) << c.name;
  }

  // A request that disappears leaves nothing behind.
  auto gone = reconcile_historical_requests(b, with_requests({a}));
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  EXPECT_TRUE(b.run_backoff.empty());
  EXPECT_EQ(keys(b.completed_runs),
            (decltype(keys(b.completed_runs)){{"a/r1", kRunningRace}, {"a/r1", kFinishedRace}}));
  EXPECT_EQ(b.request_digests.size(), 1u);
}

// Requests are tried in configuration order and runs in each request's listed order. Runs already
// completed are skipped, and so are runs whose back-off ends after now; a back-off ending exactly
// at now is due again. b's kRunningRace is service-completed, so b offers only kFinishedRace.
TEST(HistoricalBookkeeping, NextRunFollowsRequestAndScopeOrder) {
  // Only how this instant compares with next_attempt matters.
  const Instant now{std::chrono::hours(1)};
  auto a = request("a", {kFinishedRace, kRunningRace});
  auto b = request("b", {kRunningRace, kFinishedRace}, {kRunningRace});
  const auto configuration = with_requests({a, b});
  HistoricalBookkeeping book;
  ASSERT_TRUE(reconcile_historical_requests(book, configuration));

  struct Case {
    const char* name;
    std::function<void(HistoricalBookkeeping&)> edit;
    std::optional<std::pair<std::string, std::uint32_t>> next;
  };
  const Case cases[] = {
      {"first of the first request", [](auto&) {}, std::pair{"a", kFinishedRace}},
      {"first one done", [&](auto& k) { k.completed_runs.insert(historical_run_ref(a, kFinishedRace)); },
       std::pair{"a", kRunningRace}},
      {"first one waiting",
       [&](auto& k) { k.run_backoff[historical_run_ref(a, kFinishedRace)].next_attempt = now + 1s; },
       std::pair{"a", kRunningRace}},
      {"wait over", [&](auto& k) { k.run_backoff[historical_run_ref(a, kFinishedRace)].next_attempt = now; },
       std::pair{"a", kFinishedRace}},
      {"first request done, service-completed run skipped",
       [&](auto& k) {
         k.completed_runs.insert(historical_run_ref(a, kFinishedRace));
         k.completed_runs.insert(historical_run_ref(a, kRunningRace));
       },
       std::pair{"b", kFinishedRace}},
      {"all done",
       [&](auto& k) {
         k.completed_runs.insert(historical_run_ref(a, kFinishedRace));
         k.completed_runs.insert(historical_run_ref(a, kRunningRace));
         k.completed_runs.insert(historical_run_ref(b, kFinishedRace));
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    HistoricalBookkeeping k = book;
    c.edit(k);
    auto next = next_historical_run(k, configuration, now);
    ASSERT_EQ(next.has_value(), c.next.has_value()) << c.name;
    if (!next) continue;
    EXPECT_EQ(next->request.id, c.next->first) << c.name;
    EXPECT_EQ(next->native_run_id, c.next->second) << c.name;
  }
}

// The check passes only if the run was requested and the catalogue still lists the event, complete
// and under the same name, with the run's schedule date, name, kind, group and identity path as
// approved. A missing source and a changed configuration fail with different messages. Start time
// and the running flag may differ freely. An empty approved identity, or an identity of another
// event, counts as changed even when the catalogue agrees with it.
TEST(HistoricalRunCheck, CatalogueMustStillShowTheRunAsApproved) {
  const auto base = request("a", {kRunningRace, kFinishedRace});
  RunSet base_set;
  base_set.events = {TessilCatalogueEvent{kMeetingEvent, kMeetingName, true, base.scope.runs}};
  struct Case {
    const char* name;
    std::uint32_t run;
    std::function<void(TessilHistoricalRequest&, RunSet&)> edit;
    std::string_view error;
  };
  const std::string_view changed = "historical native configuration changed; review the request";
  const std::string_view disappeared = "historical native source disappeared";
  const Case cases[] = {
      {"as approved", kRunningRace, [](auto&, auto&) {}, ""},
      {"start time and running flag are not compared", kRunningRace,
       [](auto&, auto& s) {
         s.events[0].runs[0].start_time_local_us = 5;
         s.events[0].runs[0].running = false;
       },
       ""},
      {"run not requested", 101, [](auto&, auto&) {}, "run is outside historical request"},
      {"catalogue incomplete", kRunningRace, [](auto&, auto& s) { s.events[0].catalogue_complete = false; },
       disappeared},
      {"event renamed", kRunningRace, [](auto&, auto& s) { s.events[0].source_event_name = "Other"; }, disappeared},
      {"run gone", kRunningRace, [](auto&, auto& s) { s.events[0].runs.erase(s.events[0].runs.begin()); },
       disappeared},
      {"scheduled date differs", kRunningRace,
       [](auto&, auto& s) { s.events[0].runs[0].scheduled_at_unix_seconds = kMeetingDate + 86400; }, changed},
      {"scheduled date gone", kRunningRace,
       [](auto&, auto& s) { s.events[0].runs[0].scheduled_at_unix_seconds.reset(); }, changed},
      {"name differs", kRunningRace, [](auto&, auto& s) { s.events[0].runs[0].name = "Race 9"; }, changed},
      {"kind differs", kRunningRace, [](auto&, auto& s) { s.events[0].runs[0].kind = SessionKind::Practice; },
       changed},
      {"group appeared", kRunningRace, [](auto&, auto& s) { s.events[0].runs[0].group_name = "MX1"; }, changed},
      {"identity path differs", kRunningRace,
       [](auto&, auto& s) { s.events[0].runs[0].native_identity = {10, 11}; }, changed},
      {"approved identity empty", kRunningRace,
       [](auto& r, auto& s) { r.scope.runs[0].native_identity.clear(); s.events[0].runs[0].native_identity.clear(); },
       changed},
      {"approved identity of another event", kRunningRace,
       [](auto& r, auto& s) { r.scope.runs[0].native_identity = {11}; s.events[0].runs[0].native_identity = {11}; },
       changed},
  };
  for (const auto& c : cases) {
    auto r = base;
    RunSet s = base_set;
    c.edit(r, s);
    // Only the end of the error chain is compared with the expected message.
    Status checked = check_historical_run(s, r, c.run);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << text_of(checked);
    } else {
      EXPECT_TRUE(text_of(checked).ends_with(c.error)) << c.name << ": " << text_of(checked);
    }
  }
}

// The historical step against the test Orbits server and the test service, with
// an open session whose metadata was read, as the pass leaves it.
class HistoricalStep : public ::testing::Test {
 protected:
  // Both runs get dated RunInfo, and the collector's catalogue holds the meeting with its approved
  // runs. Metadata is read once so the native session is open, and connected_at is set;
  // WaitsForDueWorkSessionAndBudget shows that without these the step passes its turn without
  // reading.
  void SetUp() override {
    test::fill_meeting(orbits);
    for (std::uint32_t run : {kRunningRace, kFinishedRace}) set_run_info(run, test_orbits::run_info_table(shape(run)));
    test::serve_healthy(service);
    auto created = create_collector(test::loopback_settings(service, orbits), clock, io.get_executor());
    ASSERT_TRUE(created);
    context = std::move(*created);
    context->run_set.events = {TessilCatalogueEvent{kMeetingEvent, kMeetingName, true, approved_runs()}};
    NativeClient& client = ensure_native_client(*context);
    auto inventory = test::await_result(io, read_native_metadata(client));
    ASSERT_TRUE(inventory);
    context->connected_at = clock->now();
  }

  // kRunningRace is named "Race 1"; any other run is named "Race <id>".
  static test_orbits::RunInfoSpec shape(std::uint32_t run) {
    return {run, kMeetingName, "R", 0, run == kRunningRace ? "Race 1" : "Race " + std::to_string(run)};
  }
  // The run's views with RunInfo dated on the meeting's day unless told otherwise.
  void set_run_info(std::uint32_t run, test_orbits::Table run_info) {
    // A 5-column table is treated as the plain undated shape and replaced by one dated on the
    // meeting day; tables with other column counts are used as given.
    if (run_info.columns.size() == 5) run_info = test::dated_run_info_table(shape(run), std::nullopt, kMeetingDate);
    orbits.set_run(run, std::move(run_info), test::snapshot_results_table({1, 2}),
                   test::snapshot_lap_times_table({{1, 1}, {2, 2}, {3, 9}}));
  }

  // Reconciles at once so the bookkeeping matches what the steps see. rescan_revision is 5 here,
  // yet uploads carry 0, as the first step test checks.
  void configure(std::vector<TessilHistoricalRequest> requests) {
    configuration = with_requests(std::move(requests));
    configuration.rescan_revision = 5;
    ASSERT_TRUE(reconcile_historical_requests(context->historical, configuration));
  }

  // Grants the historical turn and runs one step with a 1 s argument until it completes. In these
  // tests it yields 0 s after a read attempt, nullopt when nothing is due or a live read is due,
  // and a short positive wait when the budget is low or the session is not settled.
  Result<std::optional<Duration>> step() {
    context->historical_turn = true;
    return test::await_result(io, run_historical_step(1s, *context, configuration, sink));
  }

  // Decodes every snapshot POSTed so far, in order, including repeats of the same upload.
  std::vector<TessilSnapshot> uploads() const {
    std::vector<TessilSnapshot> out;
    for (const auto& r : test::requests_to(service, "POST", kSnapshots)) {
      auto s = decode_document(r.body, std::type_identity<TessilSnapshot>{});
      EXPECT_TRUE(s) << r.body;
      if (s) out.push_back(*s);
    }
    return out;
  }

  // Counts Results view reads, to show that a failed RunInfo check stops before results are read.
  std::size_t results_requests() const {
    auto log = orbits.log();
    return std::ranges::count_if(log.view_requests, [](const auto& r) { return r.view == "lgView_Results"; });
  }

  boost::asio::io_context io;
  // The collector shares this clock; time moves only through advance().
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  test::TestService service;
  test_orbits::OrbitsServer orbits;
  test::RecordingSink sink;
  // Created in SetUp; it carries the catalogue, historical bookkeeping, native session, scheduler,
  // budget and turn flag the steps use.
  std::unique_ptr<CollectorContext> context;
  TessilConfiguration configuration;
};

// Three steps each upload one run: both of a's runs in listed order, then b's kFinishedRace, since
// b's kRunningRace is service-completed. Each step returns 0 s and hands the turn back. Uploads
// carry the request id and revision, the scope's event key and id, rescan_revision 0, and two
// laps.
TEST_F(HistoricalStep, SendsEachRunOnceInRequestOrder) {
  configure({request("a", {kFinishedRace, kRunningRace}), request("b", {kRunningRace, kFinishedRace}, {kRunningRace}, 4)});
  std::vector<std::pair<std::string, std::uint32_t>> sent;
  for (int i = 0; i < 3; ++i) {
    auto r = step();
    ASSERT_TRUE(r) << error_chain_text(r.error());
    ASSERT_EQ(*r, std::optional<Duration>(0s));
    EXPECT_FALSE(context->historical_turn);
    clock->advance(3s);  // the budget refills
  }
  for (const auto& s : uploads()) sent.emplace_back(*s.historical_sync_id, s.native_run_id);
  EXPECT_EQ(sent, (decltype(sent){{"a", kFinishedRace}, {"a", kRunningRace}, {"b", kFinishedRace}}));
  const auto snapshots = uploads();
  EXPECT_EQ(snapshots[2].historical_sync_revision, 4u);
  EXPECT_EQ(snapshots[0].source_event_key, "k-10");
  EXPECT_EQ(snapshots[0].event_id, "e-1");
  EXPECT_EQ(snapshots[0].rescan_revision, 0u);
  EXPECT_EQ(snapshots[0].laps.size(), 2u);
  // The first read emits reading, orbits_read, lap_history_excluded, then uploaded.
  const auto tags = sink.tags();
  ASSERT_GE(tags.size(), 4u);
  EXPECT_EQ((std::vector<std::string>(tags.begin(), tags.begin() + 4)),
            (std::vector<std::string>{"reading", "orbits_read", "lap_history_excluded", "uploaded"}));

  // Nothing left; the same configuration again sends nothing more.
  ASSERT_TRUE(reconcile_historical_requests(context->historical, configuration));
  auto idle = step();
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);
  EXPECT_EQ(uploads().size(), 3u);
}

// While the service answers 400, each step fails the upload, emits error then retrying, and
// doubles the run's back-off up to a 60 s cap: 1, 2, 4, 8, 16, 32, then 60 where doubling would
// give 64. A step inside the wait does nothing. An accepted upload, even one marked duplicate and
// not applied, marks the run done and clears its back-off.
TEST_F(HistoricalStep, FailedUploadsBackOffUntilASuccess) {
  configure({request("a", {kRunningRace})});
  service.on("POST", std::string(kSnapshots), ScriptedResponse::json(400, "{}"));
  const std::uint64_t expected[] = {1, 2, 4, 8, 16, 32, 60, 60};
  const HistoricalRunKey key = historical_run_ref(configuration.historical_requests[0], kRunningRace);
  for (std::uint64_t seconds : expected) {
    sink.clear();
    auto r = step();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::optional<Duration>(0s));
    const auto tags = sink.tags();
    ASSERT_GE(tags.size(), 2u);
    EXPECT_EQ(tags[tags.size() - 2], "error");
    const auto held = sink.events();
    // The Error event is second to last and names the run; Retrying is last.
    const auto* error = held[tags.size() - 2].as<event::Error>();
    EXPECT_EQ(error->native_run_id, kRunningRace);
    EXPECT_EQ(sink.events().back().as<event::Retrying>()->seconds, seconds);
    EXPECT_EQ(context->historical.run_backoff.at(key).next_attempt, clock->now() + std::chrono::seconds(seconds));
    EXPECT_FALSE(context->historical.completed_runs.contains(key));
    // Waiting: nothing to do until the back-off ends.
    auto waiting = step();
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(*waiting);
    // Waits out the back-off, and at least 3 s so the background budget also refills.
    clock->advance(std::max<Duration>(std::chrono::seconds(seconds), 3s));
  }
  service.on("POST", std::string(kSnapshots),
             ScriptedResponse::json(200, R"({"duplicate":true,"applied":false,"matched_count":0,"withheld_count":0,"message":""})"));
  ASSERT_TRUE(step());
  EXPECT_EQ(sink.tags().back(), "uploaded");
  EXPECT_TRUE(context->historical.completed_runs.contains(key));
  EXPECT_FALSE(context->historical.run_backoff.contains(key));
}

// A 503 is retried once within the same step with the same snapshot_id. A 409 is not retried and
// ends in back-off. A 401 fails the step itself.
TEST_F(HistoricalStep, UploadRetriesAndRefusedToken) {
  configure({request("a", {kRunningRace})});
  // 503 then success: one repeat at once.
  service.queue("POST", std::string(kSnapshots), ScriptedResponse::json(503, "{}"));
  ASSERT_TRUE(step());
  EXPECT_EQ(uploads().size(), 2u);
  EXPECT_EQ(uploads()[0].snapshot_id, uploads()[1].snapshot_id);
  EXPECT_EQ(sink.tags().back(), "uploaded");

  // Raising the revision gives a new run key, so the same run is pending again for each phase.
  configure({request("a", {kRunningRace}, {}, 2)});
  clock->advance(3s);
  service.queue("POST", std::string(kSnapshots),
                ScriptedResponse::json(409, R"({"error":"the Tessil event scope changed"})"));
  sink.clear();
  ASSERT_TRUE(step());
  EXPECT_EQ(uploads().size(), 3u);  // not repeated
  const auto tags = sink.tags();
  ASSERT_GE(tags.size(), 3u);
  EXPECT_EQ((std::vector<std::string>(tags.end() - 3, tags.end())),
            (std::vector<std::string>{"quenda_unavailable", "error", "retrying"}));

  configure({request("a", {kRunningRace}, {}, 3)});
  clock->advance(3s);
  service.queue("POST", std::string(kSnapshots), ScriptedResponse::json(401, "{}"));
  sink.clear();
  auto refused = step();
  ASSERT_FALSE(refused);
  EXPECT_EQ(uploads().size(), 4u);
  EXPECT_EQ(sink.tags().back(), "quenda_unavailable");
  // A refused token fails the step without putting the run into back-off.
  EXPECT_TRUE(context->historical.run_backoff.empty());
}

// RunInfo is checked before results are read. A missing date, a new group column, or a date five
// days (5 × 86400 s) from the approved event each fail with their own message. No Results view is
// requested and nothing is uploaded, yet the step itself still succeeds.
TEST_F(HistoricalStep, RunInfoVerdictStopsTheReadBeforeResults) {
  test_orbits::Table grouped = test::dated_run_info_table(shape(kRunningRace), std::nullopt, kMeetingDate);
  grouped.columns.push_back({"lgHeader_Event", test_orbits::cell_type::kText});
  grouped.rows[0].cells["lgHeader_Event"] = test_orbits::text_cell("MX2");
  test_orbits::Table outside = test::dated_run_info_table(shape(kRunningRace), std::nullopt, kMeetingDate + 5 * 86400);
  struct Case {
    const char* name;
    test_orbits::Table run_info;
    std::string_view error;
  };
  const Case cases[] = {
      {"no date", test_orbits::run_info_table(shape(kRunningRace)), "historical native run date is unknown"},
      {"group appeared", grouped, "historical native group changed"},
      {"scheduled outside the event", outside, "native scheduled date differs from approved event"},
  };
  // Approved without a date, so that only the RunInfo can give one.
  auto undated = request("a", {kRunningRace});
  undated.scope.runs[0].scheduled_at_unix_seconds.reset();
  context->run_set.events[0].runs[0].scheduled_at_unix_seconds.reset();
  configure({undated});
  for (const auto& c : cases) {
    orbits.set_run(kRunningRace, c.run_info, test::snapshot_results_table({1}), test::snapshot_lap_times_table({}));
    // Clearing the previous case's back-off makes the run due again; advancing 3 s refills the
    // budget.
    context->historical.run_backoff.clear();
    clock->advance(3s);
    // The session of the failed read is gone; the pass would reopen it.
    if (!native_session_open(*context->native)) {
      ASSERT_TRUE(test::await_result(io, read_native_metadata(*context->native)));
      context->connected_at = clock->now();
    }
    sink.clear();
    auto r = step();
    ASSERT_TRUE(r) << c.name;
    const auto events = sink.events();
    // The failure shows up as an Error event second to last, followed by the retrying event.
    const auto* error = events.at(events.size() - 2).as<event::Error>();
    ASSERT_TRUE(error) << c.name;
    EXPECT_TRUE(error->message.ends_with(c.error)) << c.name << ": " << error->message;
    EXPECT_EQ(results_requests(), 0u) << c.name;
  }
  EXPECT_TRUE(uploads().empty());
}

// When a live read is due, the step yields with nullopt, spends no tokens and keeps the turn. With
// only 2 s of budget it returns a wait between 10 ms and 1 s and keeps the turn. If a metadata
// refresh is pending or connected_at is unset, it hands the turn back without reading. Nothing is
// uploaded or emitted in any of these cases.
TEST_F(HistoricalStep, WaitsForDueWorkSessionAndBudget) {
  configure({request("a", {kRunningRace})});
  // A live read due: nothing touched.
  context->scheduler.schedule[RunKey{"k-10", kRunningRace}].running = RunningState::Running;
  const BackgroundBudget before = context->background;
  auto due = step();
  ASSERT_TRUE(due);
  EXPECT_FALSE(*due);
  EXPECT_TRUE(context->historical_turn);
  EXPECT_EQ(context->background.tokens, before.tokens);
  context->scheduler.schedule.clear();

  // 2 s of budget: a short wait, the turn kept.
  context->background.tokens = 2s;
  auto short_wait = step();
  ASSERT_TRUE(short_wait && *short_wait);
  EXPECT_GE(**short_wait, 10ms);
  EXPECT_LE(**short_wait, 1s);
  EXPECT_TRUE(context->historical_turn);

  // No settled session: the turn passes without a read.
  for (auto edit : std::vector<std::function<void()>>{[&] { context->metadata_refresh_pending = true; },
                                                      [&] { context->connected_at.reset(); }}) {
    // Each edit starts from a settled session and breaks exactly one condition.
    context->metadata_refresh_pending = false;
    context->connected_at = clock->now();
    edit();
    auto r = step();
    ASSERT_TRUE(r && *r);
    EXPECT_LE(**r, 1s);
    EXPECT_FALSE(context->historical_turn);
  }
  EXPECT_TRUE(uploads().empty());
  EXPECT_EQ(sink.size(), 0u);
}

}  // namespace
}  // namespace tessil
