/*
 * Tests how undated runs of an approved meeting are chosen, spaced and retried, and how one sweep
 * step reads a run's start time from a test Orbits server. The table-free tests build a one-event
 * RunSet with meeting(), record attempts with undated_run_state and ask next_undated_candidate,
 * through picked(), which run comes next at a given Instant. The UndatedRuns map they share holds
 * failures, retry_at and last_attempt per event and run id. The fixture tests create a collector
 * against loopback servers, call sweep_undated_run on the candidate, then check the run set, the
 * retry state, the sink and the native session.
 */
#include "runtime/undated.h"

#include "orbits/client.h"
#include "support/await_result.h"
#include "support/run_tables.h"
#include "support/runtime_peers.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>

namespace tessil {
namespace {

using namespace std::chrono_literals;
using test::kMeetingEvent;
using test::kMeetingName;

using Path = std::optional<std::vector<std::uint32_t>>;

TessilConfiguration parsed() {
  auto c = read_tessil_configuration(test::configuration_json());
  EXPECT_TRUE(c);
  return *c;
}

// An undated race run of the meeting event; its "Heat <id>" name matches what serve_heat publishes
// in Orbits, so a sweep finds the identity unchanged.
TessilSourceRun heat(std::uint32_t id) {
  TessilSourceRun run;
  run.native_identity = {kMeetingEvent};
  run.native_run_id = id;
  run.name = "Heat " + std::to_string(id);
  run.kind = SessionKind::Race;
  return run;
}

// The meeting with undated heats in the given order, complete, each with its identity path.
RunSet meeting(std::vector<std::uint32_t> heats) {
  RunSet set;
  TessilCatalogueEvent event{kMeetingEvent, kMeetingName, true, {}};
  for (std::uint32_t id : heats) {
    event.runs.push_back(heat(id));
    // Every run's identity path is the bare meeting event, equal to kPath, so states recorded with
    // kPath stay valid for this set.
    set.identity_paths[{kMeetingEvent, id}] = {kMeetingEvent};
  }
  set.events.push_back(std::move(event));
  set.initialized = true;
  return set;
}

std::optional<std::uint32_t> picked(const UndatedRuns& undated, const TessilConfiguration& c, const RunSet& s,
                                    Instant now) {
  // Only the run id is returned; the scope check fails the test if a candidate belongs to any
  // event but the meeting.
  auto candidate = next_undated_candidate(undated, c, s, now);
  if (!candidate) return std::nullopt;
  EXPECT_EQ(candidate->scope.native_event_id, kMeetingEvent);
  return candidate->run.native_run_id;
}

const Instant t0{std::chrono::hours(10)};
const Path kPath = std::vector<std::uint32_t>{kMeetingEvent};

TEST(UndatedRuns, NeverAttemptedFirstThenLongestWaiting) {
  const auto configuration = parsed();
  const RunSet set = meeting({12, 10, 11});
  UndatedRuns undated;
  std::vector<std::uint32_t> order;
  Instant now = t0;
  // Each round records a successful attempt and moves 10 s on, so 10, 11 and 12 are attempted at
  // t0, t0+10 s and t0+20 s; runs never attempted come out by ascending id, not in catalogue
  // order.
  for (int i = 0; i < 3; ++i) {
    auto run = picked(undated, configuration, set, now);
    ASSERT_TRUE(run);
    order.push_back(*run);
    undated_run_state(undated, kMeetingEvent, *run, now, true, kPath);
    now += 10s;
  }
  EXPECT_EQ(order, (std::vector<std::uint32_t>{10, 11, 12}));
  // 10 was attempted at t0: 30 s is too soon, 60 s is enough, and it goes before 11 and 12.
  EXPECT_FALSE(picked(undated, configuration, set, t0 + 59'999ms));
  EXPECT_EQ(picked(undated, configuration, set, t0 + 60s), 10u);
  // At t0+80 s all three are past their minute (due at 60, 70 and 80 s), and 10 has waited
  // longest.
  EXPECT_EQ(picked(undated, configuration, set, t0 + 80s), 10u);
  undated_run_state(undated, kMeetingEvent, 10, t0 + 80s, true, kPath);
  // With 10 stamped at t0+80 s, 11 (due since t0+70 s) has waited longer than 12 (due since t0+80
  // s).
  EXPECT_EQ(picked(undated, configuration, set, t0 + 80s), 11u);
}

TEST(UndatedRuns, FailuresBackOffWithinTheMinuteSpacing) {
  UndatedRuns undated;
  Instant now = t0;
  // Expected delay after each of eight straight failures: doubling from 1 s, capped at 60 s.
  const std::uint64_t delays[] = {1, 2, 4, 8, 16, 32, 60, 60};
  for (std::uint64_t delay : delays) {
    undated_run_state(undated, kMeetingEvent, 10, now, false, kPath);
    EXPECT_EQ(undated.at({kMeetingEvent, 10}).retry_at, now + std::chrono::seconds(delay));
    now += 70s;
  }
  EXPECT_EQ(undated.at({kMeetingEvent, 10}).failures, 8u);
  // At the counter's maximum another failure neither wraps it to zero nor shortens the delay.
  undated.at({kMeetingEvent, 10}).failures = std::numeric_limits<std::uint32_t>::max();
  undated_run_state(undated, kMeetingEvent, 10, now, false, kPath);
  EXPECT_EQ(undated.at({kMeetingEvent, 10}).failures, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(undated.at({kMeetingEvent, 10}).retry_at, now + 60s);
  // A success clears both the count and retry_at, so a later failure starts again at 1 s.
  undated_run_state(undated, kMeetingEvent, 10, now, true, kPath);
  EXPECT_EQ(undated.at({kMeetingEvent, 10}).failures, 0u);
  EXPECT_FALSE(undated.at({kMeetingEvent, 10}).retry_at);

  // Two failures: retry_at 2 s on, but the minute since the attempt still rules.
  const auto configuration = parsed();
  const RunSet set = meeting({10});
  UndatedRuns two;
  undated_run_state(two, kMeetingEvent, 10, t0, false, kPath);
  undated_run_state(two, kMeetingEvent, 10, t0 + 61s, false, kPath);
  EXPECT_EQ(two.at({kMeetingEvent, 10}).failures, 2u);
  EXPECT_EQ(two.at({kMeetingEvent, 10}).retry_at, t0 + 63s);
  // retry_at has passed at t0+63 s, but the last attempt was t0+61 s, so the run waits until
  // t0+121 s.
  EXPECT_FALSE(picked(two, configuration, set, t0 + 63s));
  EXPECT_EQ(picked(two, configuration, set, t0 + 121s), 10u);
}

TEST(UndatedRuns, ChangedIdentityPathStartsAfresh) {
  const auto configuration = parsed();
  RunSet set = meeting({10, 11});
  UndatedRuns undated;
  // At t0+62 s neither run is due: 10 waits until t0+121 s and 11 until t0+90 s.
  undated_run_state(undated, kMeetingEvent, 10, t0, false, kPath);
  undated_run_state(undated, kMeetingEvent, 10, t0 + 61s, false, kPath);
  undated_run_state(undated, kMeetingEvent, 11, t0 + 30s, true, kPath);
  EXPECT_FALSE(picked(undated, configuration, set, t0 + 62s));

  struct Case {
    const char* name;
    std::function<void(RunSet&)> edit;
    Path recorded;
  };
  const Case cases[] = {
      {"other path", [](auto& s) { s.identity_paths[{kMeetingEvent, 10}] = {kMeetingEvent, 99}; },
       std::vector<std::uint32_t>{kMeetingEvent, 99}},
      {"path gone", [](auto& s) { s.identity_paths.erase({kMeetingEvent, 10}); }, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case edits its own copies of the set and the state, so no case carries into the next.
    RunSet edited = set;
    c.edit(edited);
    UndatedRuns copy = undated;
    // With the identity path changed or removed, the state recorded under kPath no longer applies
    // and 10 is offered at once, as if never attempted.
    EXPECT_EQ(picked(copy, configuration, edited, t0 + 62s), 10u) << c.name;
    // A failure recorded now counts from one, so retry_at is the first 1 s step.
    undated_run_state(copy, kMeetingEvent, 10, t0 + 62s, false, c.recorded);
    EXPECT_EQ(copy.at({kMeetingEvent, 10}).failures, 1u) << c.name;
    EXPECT_EQ(copy.at({kMeetingEvent, 10}).retry_at, t0 + 63s) << c.name;
  }
}

TEST(UndatedRuns, OnlyApprovedCompleteEventsOfferRuns) {
  const TessilConfiguration base = parsed();
  const RunSet base_set = meeting({10, 11});
  struct Case {
    const char* name;
    std::function<void(TessilConfiguration&, RunSet&)> edit;
    std::optional<std::uint32_t> candidate;  // next_undated_candidate
    std::optional<std::uint32_t> all_undated;  // next_undated_run
    bool awaits_dates;
  };
  // next_undated_candidate offers the lowest undated run even when another run is dated;
  // next_undated_run and approved_event_awaits_dates answer only while every run is undated, and a
  // scheduled time counts as dated like a start time. Any mismatch in routing status, scope event,
  // event id or event name, or a missing event, run or scope, offers nothing.
  const Case cases[] = {
      {"approved, all undated", [](auto&, auto&) {}, 10u, 10u, true},
      {"one run dated",
       [](auto&, auto& s) { s.events[0].runs[0].start_time_local_us = 1; }, 11u, std::nullopt, false},
      {"one run scheduled",
       [](auto&, auto& s) { s.events[0].runs[1].scheduled_at_unix_seconds = 5; }, 10u, std::nullopt, false},
      {"catalogue incomplete", [](auto&, auto& s) { s.events[0].catalogue_complete = false; }, std::nullopt,
       std::nullopt, false},
      {"configuration waiting", [](auto& c, auto&) { c.routing_status = RoutingStatus::Waiting; }, std::nullopt,
       std::nullopt, false},
      {"scope waiting", [](auto& c, auto&) { c.scopes[0].routing_status = RoutingStatus::Waiting; },
       std::nullopt, std::nullopt, false},
      {"scope of another event", [](auto& c, auto&) { c.scopes[0].event_id = "e-2"; }, std::nullopt,
       std::nullopt, false},
      {"no event id", [](auto& c, auto&) { c.event_id.clear(); }, std::nullopt, std::nullopt, false},
      {"event of another name", [](auto&, auto& s) { s.events[0].source_event_name = "Other"; }, std::nullopt,
       std::nullopt, false},
      {"event without runs", [](auto&, auto& s) { s.events[0].runs.clear(); }, std::nullopt, std::nullopt, false},
      {"no events", [](auto&, auto& s) { s.events.clear(); }, std::nullopt, std::nullopt, false},
      {"no scopes", [](auto& c, auto&) { c.scopes.clear(); }, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    TessilConfiguration configuration = base;
    RunSet set = base_set;
    c.edit(configuration, set);
    const UndatedRuns none;
    auto candidate = next_undated_candidate(none, configuration, set, t0);
    auto all_undated = next_undated_run(none, configuration, set, t0);
    EXPECT_EQ(candidate ? std::optional(candidate->run.native_run_id) : std::nullopt, c.candidate) << c.name;
    EXPECT_EQ(all_undated ? std::optional(all_undated->run.native_run_id) : std::nullopt, c.all_undated) << c.name;
    EXPECT_EQ(approved_event_awaits_dates(configuration, set), c.awaits_dates) << c.name;
  }
}

TEST(UndatedRuns, PruneForgetsRunsThatLeftTheRunSet) {
  UndatedRuns undated;
  for (std::uint32_t run : {10u, 11u}) undated_run_state(undated, kMeetingEvent, run, t0, true, kPath);
  // Event 77 is not in the set, so its state goes like run 10's; run 12 gains no entry, as pruning
  // only removes.
  undated_run_state(undated, 77, 10, t0, true, kPath);
  prune_undated_runs(undated, meeting({11, 12}));
  ASSERT_EQ(undated.size(), 1u);
  EXPECT_TRUE(undated.contains({kMeetingEvent, 11}));
}

// One sweep step against the test Orbits server.
class UndatedSweep : public ::testing::Test {
 protected:
  // The collector is bound over loopback to the filled Orbits server and the healthy service, to
  // the manual clock and to io's executor; its run set is then replaced by undated heats 10 and 11
  // so every test starts from the same set.
  void SetUp() override {
    test::fill_meeting(orbits);
    test::serve_healthy(service);
    auto created = create_collector(test::loopback_settings(service, orbits), clock, io.get_executor());
    ASSERT_TRUE(created);
    context = std::move(*created);
    context->run_set = meeting({10, 11});
    configuration = parsed();
  }

  // Local microseconds of a day of November 2023 at 10:00.
  static std::int64_t november_day_at_ten(int day) {
    // Seconds at midnight of the 13th; each day adds 86400 s, 36000 s is ten hours, and the sum is
    // scaled to microseconds.
    const std::int64_t midnight_13th = 1'699'833'600;
    return (midnight_13th + (day - 13) * 86400 + 36000) * 1'000'000;
  }

  void serve_heat(std::uint32_t id, std::optional<std::int64_t> start_time) {
    orbits.set_run(id,
                   test::dated_run_info_table({id, kMeetingName, "R", 0, "Heat " + std::to_string(id)}, start_time,
                                              std::nullopt),
                   test::snapshot_results_table({}), test::snapshot_lap_times_table({}));
  }

  // The candidate is taken at the manual clock's time and the sweep runs to completion on io; no
  // candidate becomes a protocol error so a test cannot pass without sweeping.
  Status sweep() {
    auto candidate = next_undated_candidate(context->undated_runs, configuration, context->run_set, clock->now());
    if (!candidate) return TessilError::protocol("no candidate");
    return test::await_result(io, sweep_undated_run(*context, *candidate, sink));
  }

  boost::asio::io_context io;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  test::TestService service;
  test_orbits::OrbitsServer orbits;
  test::RecordingSink sink;
  std::unique_ptr<CollectorContext> context;
  TessilConfiguration configuration;
};

TEST_F(UndatedSweep, StartTimeWithinTheEventDatesTheRun) {
  serve_heat(10, november_day_at_ten(14));
  ASSERT_TRUE(sweep());
  // Day 14 is accepted: the run is dated, keeps its identity path, marks the set changed and keeps
  // the session open, and the sink records only the read.
  EXPECT_EQ(sink.tags(), (std::vector<std::string>{"orbits_read"}));
  const TessilSourceRun& run = context->run_set.events[0].runs[0];
  EXPECT_EQ(run.start_time_local_us, november_day_at_ten(14));
  EXPECT_EQ(run.native_identity, (std::vector<std::uint32_t>{kMeetingEvent}));
  EXPECT_TRUE(context->run_set.changed);
  EXPECT_EQ(context->undated_runs.at({kMeetingEvent, 10}).failures, 0u);
  EXPECT_TRUE(native_session_open(*context->native));
  // Dated now: the next candidate is the other heat.
  auto next = next_undated_candidate(context->undated_runs, configuration, context->run_set, clock->now());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->run.native_run_id, 11u);
}

TEST_F(UndatedSweep, FailuresLeaveTheRunUndatedAndRetireTheSession) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> start_time;
    std::string run_name;
    std::string_view error;
  };
  const Case cases[] = {
      {"start outside the event", november_day_at_ten(20), "Heat 10",
       "native run start date differs from approved event"},
      {"renamed in Orbits", november_day_at_ten(14), "Final", "native run identity changed since event approval"},
  };
  // Each case starts with no recorded state and an empty sink, and replaces run 10 in Orbits with
  // a start on day 20 or a new name.
  for (const auto& c : cases) {
    context->undated_runs.clear();
    sink.clear();
    orbits.set_run(10, test::dated_run_info_table({10, kMeetingName, "R", 0, c.run_name}, c.start_time, std::nullopt),
                   test::snapshot_results_table({}), test::snapshot_lap_times_table({}));
    Status s = sweep();
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(error_chain_text(s.error()).ends_with(c.error)) << c.name << ": " << error_chain_text(s.error());
    EXPECT_FALSE(context->run_set.events[0].runs[0].start_time_local_us) << c.name;
    EXPECT_FALSE(context->run_set.changed) << c.name;
    EXPECT_EQ(context->undated_runs.at({kMeetingEvent, 10}).failures, 1u) << c.name;
    // A failed sweep is the first failure, so retry_at is 1 s on; the native session is closed and
    // nothing reaches the sink.
    EXPECT_EQ(context->undated_runs.at({kMeetingEvent, 10}).retry_at, clock->now() + 1s) << c.name;
    EXPECT_FALSE(native_session_open(*context->native)) << c.name;
    EXPECT_EQ(sink.size(), 0u) << c.name;
  }
}

TEST_F(UndatedSweep, ReadWithoutDatesLeavesTheRunForAMinute) {
  serve_heat(10, std::nullopt);
  ASSERT_TRUE(sweep());
  // A read with no start time still succeeds; the run stays undated, but last_attempt is now, so
  // the minute spacing sends the next pick to 11, never attempted.
  EXPECT_TRUE(run_is_undated(context->run_set.events[0].runs[0]));
  EXPECT_EQ(context->undated_runs.at({kMeetingEvent, 10}).last_attempt, clock->now());
  auto next = next_undated_candidate(context->undated_runs, configuration, context->run_set, clock->now());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->run.native_run_id, 11u);
}

}  // namespace
}  // namespace tessil
