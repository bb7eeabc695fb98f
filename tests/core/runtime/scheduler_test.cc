/*
 * Checks how the run scheduler decides which native runs to read and when. bound_run_keys picks
 * the schedulable runs of matched scopes, fast_run_keys marks some runs for quicker polling, and
 * rebind_scheduled_runs turns both into the Schedule map of ScheduledRun entries. pick_due_run
 * then chooses a full or status read, alternating through last_pick and prefer_status.
 * record_run_read and record_run_failure update an entry after each attempt, with doubling
 * back-off, and sync_running_states carries running flags from the run set. Times are offsets from
 * T0 with the poll interval POLL.
 */
#include "runtime/scheduler.h"

#include "service/model/catalogue.h"
#include "service/model/configuration.h"

#include <gtest/gtest.h>

#include <functional>

namespace tessil {
namespace {

using namespace std::chrono_literals;

// Far enough past the epoch to leave room for the T0 - 1000 s instants used below.
const Instant T0 = Instant{} + 100'000s;
constexpr Duration POLL = 5s;

// The default schedule of 1000 dates every run, which bound_run_keys requires before a run is
// bound.
TessilSourceRun run(std::uint32_t id, std::optional<std::uint32_t> scheduled = 1000,
                    std::optional<std::int64_t> start = std::nullopt, bool running = false) {
  TessilSourceRun r;
  r.native_run_id = id;
  r.name = "Run " + std::to_string(id);
  r.scheduled_at_unix_seconds = scheduled;
  r.start_time_local_us = start;
  r.running = running;
  return r;
}

// A configuration with matched scopes and the run set that lists their runs.
struct World {
  // Holds the configuration and its matched scopes.
  TessilConfiguration config;
  // Catalogue events parallel to config.scopes by index, so w.run_set[0] is the first scope's
  // event.
  std::vector<TessilCatalogueEvent> run_set;

  // Makes the configuration matched for "ev-1", so each scope only needs its own status and event
  // id.
  World() {
    config.event_id = "ev-1";
    config.routing_status = RoutingStatus::Matched;
  }

  // Adds a matched scope whose runs the run set lists as given (complete catalogue).
  TessilEventScope& scope(std::string key, std::uint32_t native_event_id, std::vector<TessilSourceRun> runs) {
    // The runs go both into the scope's configured list and into a complete run-set event with the
    // same id and name. Tests later make the two copies differ. The returned reference points into
    // config.scopes and is invalidated by the next scope() call.
    TessilEventScope s;
    s.source_event_key = std::move(key);
    s.native_event_id = native_event_id;
    s.source_event_name = "Event " + std::to_string(native_event_id);
    s.event_id = config.event_id;
    s.routing_status = RoutingStatus::Matched;
    s.runs = runs;
    run_set.push_back({native_event_id, s.source_event_name, true, std::move(runs)});
    config.scopes.push_back(std::move(s));
    return config.scopes.back();
  }

  std::set<RunKey> bound() const { return bound_run_keys(config, run_set); }
};

// A scheduler whose entries are bound from a world, as the pass would do it.
RunScheduler bind(const World& w) {
  // The final true clears full-read marks and back-off, as RebindKeepsMarksUnlessTheRoutingChanged
  // shows; on an empty schedule it just creates fresh entries.
  RunScheduler s;
  const auto bound = w.bound();
  rebind_scheduled_runs(s.schedule, bound, fast_run_keys(w.config, w.run_set, bound), true);
  return s;
}

RunKey key(std::string k, std::uint32_t id) { return RunKey{std::move(k), id}; }

// With no entries nothing is picked, no pick is remembered, and both wait queries fall back to the
// poll interval.
TEST(RunScheduler, EmptyScheduleHasNothingDue) {
  RunScheduler s;
  EXPECT_EQ(pick_due_run(s, T0, POLL, {}), std::nullopt);
  EXPECT_EQ(s.last_pick, std::nullopt);
  EXPECT_FALSE(active_work_due(s.schedule, T0, POLL));
  EXPECT_EQ(time_until_next_due(s.schedule, T0, POLL), POLL);
  EXPECT_EQ(next_due_in(s.schedule, T0, POLL), POLL);
}

TEST(RunScheduler, KeysOrderByBytesThenRunId) {
  // Keys compare byte by byte, shorter prefix first, then by run id. The two-byte key sorts after
  // "b", so bytes compare as unsigned.
  const std::vector<RunKey> sorted = {key("a", 9), key("ab", 1), key("ab", 2), key("b", 0), key("\xc3\xa9", 1)};
  for (std::size_t i = 1; i < sorted.size(); ++i) EXPECT_LT(sorted[i - 1], sorted[i]) << i;
}

// Binding needs a matched configuration with an event, a scope of that event that is matched, a
// complete run-set event of the same name and the run listed there. The run also needs a date, a
// schedule or a start time, taken from the run set and never from the configured copy.
TEST(RunScheduler, BoundRunsNeedAMatchedScopeACompleteCatalogueAndADate) {
  struct Case {
    const char* name;
    std::function<void(World&)> edit;
    std::set<RunKey> bound;
  };
  const std::set<RunKey> both = {key("k", 1), key("k", 2)};
  const Case cases[] = {
      {"as built", [](World&) {}, both},
      {"configuration waiting", [](World& w) { w.config.routing_status = RoutingStatus::Waiting; }, {}},
      {"configuration without event", [](World& w) { w.config.event_id.clear(); w.config.scopes[0].event_id.clear(); }, {}},
      {"scope of another event", [](World& w) { w.config.scopes[0].event_id = "ev-2"; }, {}},
      {"scope waiting", [](World& w) { w.config.scopes[0].routing_status = RoutingStatus::Waiting; }, {}},
      {"catalogue incomplete", [](World& w) { w.run_set[0].catalogue_complete = false; }, {}},
      {"event renamed in Orbits", [](World& w) { w.run_set[0].source_event_name = "Other"; }, {}},
      {"run missing from run set", [](World& w) { w.run_set[0].runs.pop_back(); }, {key("k", 1)}},
      {"run set undated", [](World& w) { w.run_set[0].runs[1].scheduled_at_unix_seconds.reset(); }, {key("k", 1)}},
      {"dated by start time only",
       [](World& w) {
         w.run_set[0].runs[1].scheduled_at_unix_seconds.reset();
         w.run_set[0].runs[1].start_time_local_us = 0;
       },
       both},
      {"configured date does not count",
       [](World& w) {
         w.run_set[0].runs[1].scheduled_at_unix_seconds.reset();
         w.config.scopes[0].runs[1].scheduled_at_unix_seconds = 5;
       },
       {key("k", 1)}},
  };
  for (const Case& c : cases) {
    World w;
    w.scope("k", 7, {run(1), run(2)});
    c.edit(w);
    EXPECT_EQ(w.bound(), c.bound) << c.name;
  }
}

// A never-read run gets a full read if it is in the first-read order, otherwise a status read.
TEST(RunScheduler, NewRunIsReadInFullWhenInFirstReadOrderElseByStatus) {
  World w;
  w.scope("k", 7, {run(1)});
  RunScheduler s = bind(w);
  const std::vector<RunKey> order = {key("k", 1)};
  EXPECT_EQ(pick_due_run(s, T0, POLL, order), (DueRead{ReadKind::Full, key("k", 1)}));
  EXPECT_EQ(pick_due_run(s, T0, POLL, {}), (DueRead{ReadKind::Status, key("k", 1)}));
  EXPECT_EQ(s.last_pick, std::nullopt);  // only the alternation remembers its pick

  // A status read that finds the run running makes it due for a full read at once.
  record_run_read(s, key("k", 1), RunningState::Running, false, T0);
  // A status read, the false argument, that finds the run running leaves its full read due at
  // once.
  EXPECT_TRUE(active_work_due(s.schedule, T0, POLL));
  EXPECT_EQ(pick_due_run(s, T0, POLL, {}), (DueRead{ReadKind::Full, key("k", 1)}));
  record_run_read(s, key("k", 1), RunningState::Running, true, T0);
  // After the full read at T0, a running run's next full read falls due exactly one POLL later.
  EXPECT_FALSE(active_work_due(s.schedule, T0 + POLL - 1ns, POLL));
  EXPECT_EQ(pick_due_run(s, T0 + POLL - 1ns, POLL, {}), std::nullopt);
  EXPECT_EQ(pick_due_run(s, T0 + POLL, POLL, {}), (DueRead{ReadKind::Full, key("k", 1)}));
}

// Due instants are last read plus POLL, so runs 2 and 3 tie at T0 + 6 s and the key puts 2 first.
// Once both are reread at T0 + 60 s, run 1, due at T0 + 7 s, follows.
TEST(RunScheduler, OverdueRunningRunsGoInOrderOfTheirDueInstantThenKey) {
  World w;
  w.scope("k", 7, {run(1), run(2), run(3)});
  RunScheduler s = bind(w);
  record_run_read(s, key("k", 1), RunningState::Running, true, T0 + 2s);
  record_run_read(s, key("k", 2), RunningState::Running, true, T0 + 1s);
  record_run_read(s, key("k", 3), RunningState::Running, true, T0 + 1s);
  EXPECT_EQ(pick_due_run(s, T0 + 60s, POLL, {}), (DueRead{ReadKind::Full, key("k", 2)}));
  record_run_read(s, key("k", 2), RunningState::Running, true, T0 + 60s);
  EXPECT_EQ(pick_due_run(s, T0 + 60s, POLL, {}), (DueRead{ReadKind::Full, key("k", 3)}));
  record_run_read(s, key("k", 3), RunningState::Running, true, T0 + 60s);
  EXPECT_EQ(pick_due_run(s, T0 + 60s, POLL, {}), (DueRead{ReadKind::Full, key("k", 1)}));
}

// Two failures put run 2's retry_at at T0 + 2 s. Until then it is skipped, and the overdue but
// not-running run 1 is picked; at T0 + 2 s the running run wins again.
TEST(RunScheduler, RunningRunInBackoffWaitsThenComesFirst) {
  World w;
  w.scope("k", 7, {run(1), run(2)});
  RunScheduler s = bind(w);
  record_run_read(s, key("k", 1), RunningState::NotRunning, true, T0 - 1000s);  // long overdue
  record_run_read(s, key("k", 2), RunningState::Running, true, T0 - 1000s);
  EXPECT_EQ(record_run_failure(s, key("k", 2), T0), 1u);
  EXPECT_EQ(record_run_failure(s, key("k", 2), T0), 2u);  // retry_at = T0 + 2 s

  EXPECT_FALSE(active_work_due(s.schedule, T0 + 1s, POLL));
  EXPECT_EQ(time_until_next_due(s.schedule, T0 + 1s, POLL), 1s);
  EXPECT_EQ(pick_due_run(s, T0 + 1s, POLL, {}), (DueRead{ReadKind::Full, key("k", 1)}));

  EXPECT_TRUE(active_work_due(s.schedule, T0 + 2s, POLL));
  EXPECT_EQ(time_until_next_due(s.schedule, T0 + 2s, POLL), 0s);
  EXPECT_EQ(pick_due_run(s, T0 + 2s, POLL, {}), (DueRead{ReadKind::Full, key("k", 2)}));
}

TEST(RunScheduler, DueStatusAndFullReadsAlternateStartingWithFull) {
  World w;
  w.scope("k", 7, {run(1), run(2)});
  RunScheduler s = bind(w);
  // Both runs read long ago: run 1 is due for a full read, run 2 for a status read.
  record_run_read(s, key("k", 1), RunningState::NotRunning, true, T0 - 400s);
  record_run_read(s, key("k", 2), RunningState::NotRunning, true, T0 - 100s);
  // Resets the alternation so the first pick starts from a known preference.
  s.last_pick.reset();
  s.prefer_status = false;

  auto first = pick_due_run(s, T0, POLL, {});
  ASSERT_EQ(first, (DueRead{ReadKind::Full, key("k", 1)}));
  // A failed read changes nothing: the same choice comes again.
  EXPECT_EQ(record_run_failure(s, key("k", 1), T0 - 1s), 1u);
  EXPECT_EQ(pick_due_run(s, T0, POLL, {}), first);
  EXPECT_FALSE(s.prefer_status);

  record_run_read(s, key("k", 1), RunningState::NotRunning, true, T0);
  // Only a successful read of the run that was picked flips prefer_status.
  EXPECT_TRUE(s.prefer_status);
  // Run 1 is fully read now, but its status and run 2's are both due.
  s.schedule.at(key("k", 1)).last_status = T0 - 100s;
  s.schedule.at(key("k", 1)).last_full_read = T0 - 400s;
  EXPECT_EQ(pick_due_run(s, T0, POLL, {}), (DueRead{ReadKind::Status, key("k", 1)}));
  record_run_read(s, key("k", 1), RunningState::NotRunning, false, T0);
  EXPECT_FALSE(s.prefer_status);
  EXPECT_EQ(pick_due_run(s, T0, POLL, {}), (DueRead{ReadKind::Full, key("k", 1)}));

  // A read of another run than the one picked does not toggle the preference.
  record_run_read(s, key("k", 2), RunningState::NotRunning, true, T0);
  EXPECT_FALSE(s.prefer_status);
  EXPECT_TRUE(s.last_pick.has_value());
}

TEST(RunScheduler, NothingDueClearsTheLastPick) {
  World w;
  w.scope("k", 7, {run(1)});
  RunScheduler s = bind(w);
  record_run_read(s, key("k", 1), RunningState::NotRunning, true, T0 - 400s);
  ASSERT_TRUE(pick_due_run(s, T0, POLL, {}));
  ASSERT_TRUE(s.last_pick);
  // Both marks at T0 on a slow, not-running run: nothing is due at T0, so the pick returns
  // nullopt.
  s.schedule.at(key("k", 1)) = ScheduledRun{T0, T0, std::nullopt, 0, false, RunningState::NotRunning};
  EXPECT_EQ(pick_due_run(s, T0, POLL, {}), std::nullopt);
  EXPECT_EQ(s.last_pick, std::nullopt);
}

// The back-off is 2^(n-1) seconds capped at 60, returned and stored as retry_at = now + back-off.
TEST(RunScheduler, FailureBackoffDoublesToSixtySecondsAndSaturates) {
  World w;
  w.scope("k", 7, {run(1)});
  RunScheduler s = bind(w);
  const std::uint64_t expected[] = {1, 2, 4, 8, 16, 32, 60, 60, 60};
  for (std::uint64_t e : expected) EXPECT_EQ(record_run_failure(s, key("k", 1), T0), e);
  EXPECT_EQ(s.schedule.at(key("k", 1)).retry_at, T0 + 60s);

  // At the largest 32-bit count the counter stays put rather than wrapping, and the back-off stays
  // 60 s.
  s.schedule.at(key("k", 1)).failures = 4'294'967'295u;
  EXPECT_EQ(record_run_failure(s, key("k", 1), T0), 60u);
  EXPECT_EQ(s.schedule.at(key("k", 1)).failures, 4'294'967'295u);

  // Any successful read, even a status read, clears both the failure count and retry_at.
  record_run_read(s, key("k", 1), RunningState::NotRunning, false, T0 + 61s);
  EXPECT_EQ(s.schedule.at(key("k", 1)).failures, 0u);
  EXPECT_EQ(s.schedule.at(key("k", 1)).retry_at, std::nullopt);
}

// Fast runs: status every 15 s, full every 60 s; slow runs: 60 s and 300 s. Passing 600 s as the
// poll keeps the poll from capping run_due_in. After a status read at +200 s, the fast run's full
// read, due at +60 s, is overdue, so 0 s. The slow run's status is due at +260 s, so 60 s.
TEST(RunScheduler, NotRunningRunsArePolledAtTheirIntervals) {
  struct Case {
    bool fast;
    Duration status_every, full_every;
    Duration due_after_late_status;  // status read at +200 s, asked at +200 s
  };
  for (const Case& c : {Case{true, 15s, 60s, 0s}, Case{false, 60s, 300s, 60s}}) {
    ScheduledRun e{T0, T0, std::nullopt, 0, c.fast, RunningState::NotRunning};
    EXPECT_EQ(run_due_in(e, T0, 600s), c.status_every) << c.fast;
    e.last_status = T0 + 200s;
    EXPECT_EQ(run_due_in(e, T0 + 200s, 600s), c.due_after_late_status) << c.fast;

    RunScheduler s;
    s.schedule[key("k", 1)] = ScheduledRun{T0, T0, std::nullopt, 0, c.fast, RunningState::NotRunning};
    EXPECT_EQ(pick_due_run(s, T0 + c.status_every - 1ns, POLL, {}), std::nullopt) << c.fast;
    EXPECT_EQ(pick_due_run(s, T0 + c.status_every, POLL, {}), (DueRead{ReadKind::Status, key("k", 1)})) << c.fast;
    // Moving the status mark leaves only the full read due at full_every.
    s.schedule.at(key("k", 1)).last_status = T0 + c.full_every;
    s.prefer_status = false;
    EXPECT_EQ(pick_due_run(s, T0 + c.full_every, POLL, {}), (DueRead{ReadKind::Full, key("k", 1)})) << c.fast;
  }
}

TEST(RunScheduler, DueTimesAreBoundedByPollAndBackoff) {
  Schedule schedule;
  schedule[key("k", 1)] = ScheduledRun{T0, T0, T0 + 40s, 3, false, RunningState::NotRunning};
  // Status due at +60 s, full at +300 s: the poll bounds the answer.
  EXPECT_EQ(run_due_in(schedule.at(key("k", 1)), T0, POLL), 60s);
  EXPECT_EQ(next_due_in(schedule, T0, POLL), POLL);
  EXPECT_EQ(next_due_in(schedule, T0, 300s), 60s);
  // Back-off later than the due instant wins.
  schedule.at(key("k", 1)).retry_at = T0 + 90s;
  EXPECT_EQ(next_due_in(schedule, T0, 300s), 90s);
  // Never negative.
  EXPECT_EQ(next_due_in(schedule, T0 + 1000s, 300s), 0s);
  // Only running runs count for the time until the next due read.
  EXPECT_EQ(time_until_next_due(schedule, T0, 7s), 7s);
  schedule[key("k", 2)] = ScheduledRun{T0, T0, std::nullopt, 0, false, RunningState::Running};
  EXPECT_EQ(time_until_next_due(schedule, T0 + 2s, 7s), 5s);
  EXPECT_EQ(time_until_next_due(schedule, T0 + 20s, 7s), 0s);
}

// With false, bound entries keep every mark, and keys no longer bound, such as "gone", are
// dropped. With true, last_full_read, retry_at and failures reset, while last_status and the
// running state stay. Each time, the fast flags follow the set passed in.
TEST(RunScheduler, RebindKeepsMarksUnlessTheRoutingChanged) {
  World w;
  w.scope("k", 7, {run(1), run(2)});
  RunScheduler s = bind(w);
  record_run_read(s, key("k", 1), RunningState::Running, true, T0);
  record_run_failure(s, key("k", 1), T0);
  record_run_failure(s, key("k", 1), T0);
  s.schedule[key("gone", 5)] = ScheduledRun{};
  const ScheduledRun before = s.schedule.at(key("k", 1));

  const auto bound = w.bound();
  rebind_scheduled_runs(s.schedule, bound, fast_run_keys(w.config, w.run_set, bound), false);
  EXPECT_FALSE(s.schedule.contains(key("gone", 5)));
  EXPECT_EQ(s.schedule.size(), 2u);
  EXPECT_EQ(s.schedule.at(key("k", 1)), before);

  rebind_scheduled_runs(s.schedule, bound, {key("k", 1)}, true);
  const ScheduledRun& after = s.schedule.at(key("k", 1));
  EXPECT_EQ(after.last_full_read, std::nullopt);
  EXPECT_EQ(after.retry_at, std::nullopt);
  EXPECT_EQ(after.failures, 0u);
  EXPECT_TRUE(after.fast);
  EXPECT_EQ(after.last_status, T0);
  EXPECT_EQ(after.running, RunningState::Running);
  // Run 2 was never read and is left out of the new fast set, so it equals a default entry.
  EXPECT_EQ(s.schedule.at(key("k", 2)), ScheduledRun{});  // never read, no longer fast
}

TEST(RunScheduler, RunSetStartsAndStopsReachTheSchedule) {
  World w;
  w.scope("k", 7, {run(1), run(2), run(3)});
  RunScheduler s = bind(w);
  record_run_read(s, key("k", 1), RunningState::NotRunning, true, T0);
  record_run_read(s, key("k", 2), RunningState::Running, true, T0);
  record_run_read(s, key("k", 3), RunningState::NotRunning, true, T0);
  w.run_set[0].runs[0].running = true;   // run 1 started
  w.run_set[0].runs[1].running = false;  // run 2 finished

  // A run that started becomes Unconfirmed with its full mark cleared. A run that stopped stays
  // Running but loses its full mark, forcing one final full read, and unchanged run 3 keeps its
  // mark.
  sync_running_states(s.schedule, w.config, w.run_set);
  EXPECT_EQ(s.schedule.at(key("k", 1)).running, RunningState::Unconfirmed);
  EXPECT_EQ(s.schedule.at(key("k", 1)).last_full_read, std::nullopt);
  EXPECT_EQ(s.schedule.at(key("k", 2)).running, RunningState::Running);
  EXPECT_EQ(s.schedule.at(key("k", 2)).last_full_read, std::nullopt);  // final full read
  EXPECT_EQ(s.schedule.at(key("k", 3)).last_full_read, T0);

  // The finished run's final read comes first, then the started run is confirmed by status.
  EXPECT_EQ(pick_due_run(s, T0 + 1s, POLL, {}), (DueRead{ReadKind::Full, key("k", 2)}));
  record_run_read(s, key("k", 2), RunningState::NotRunning, true, T0 + 1s);
  // The Unconfirmed run is picked for a status read rather than a full one.
  EXPECT_EQ(pick_due_run(s, T0 + 400s, POLL, {}), (DueRead{ReadKind::Status, key("k", 1)}));
}

TEST(RunScheduler, FirstReadOrderListsRequestedRunsThenRunningOnes) {
  World w;
  w.scope("b", 7, {run(5), run(3, 1000, std::nullopt, true), run(9)});
  w.scope("a", 8, {run(4), run(2)});
  // Only the run-set copy of run 4 is running; its configured copy is not.
  w.run_set[1].runs[0].running = true;  // the run set overrides the configured state
  const auto bound = w.bound();
  const std::uint32_t run_ids[] = {9, 2};
  // Requested runs 9 and 2 come first, then the running runs 3 and 4, then the rest.
  EXPECT_EQ(first_read_order(w.config, w.run_set, bound, run_ids),
            (std::vector<RunKey>{key("a", 2), key("b", 9), key("b", 3), key("a", 4), key("b", 5)}));
}

TEST(RunScheduler, FastRunsAreTheLatestStartedAndTheNextToStart) {
  // Start times 10:00 ... 11:30 (in microseconds), schedules in Unix seconds.
  constexpr std::int64_t H = 3'600'000'000;
  World w;
  // Runs 2-4 hold the three latest start times and runs 6-7 the first schedules at or after run
  // 4's 41400. Run 1, the earlier-scheduled run 5 and the later runs 8-9 stay slow.
  w.scope("k", 7,
          {run(1, 36000, 10 * H), run(2, 37800, 10 * H + H / 2), run(3, 39600, 11 * H),
           run(4, 41400, 11 * H + H / 2), run(5, 40000), run(6, 41400), run(7, 43200), run(8, 45000),
           run(9, 50000)});
  const auto bound = w.bound();
  EXPECT_EQ(fast_run_keys(w.config, w.run_set, bound),
            (std::set<RunKey>{key("k", 2), key("k", 3), key("k", 4), key("k", 6), key("k", 7)}));

  // A running run is fast, and its schedule becomes the reference moment.
  w.run_set[0].runs[7].running = true;  // run 8, scheduled 45000
  EXPECT_EQ(fast_run_keys(w.config, w.run_set, w.bound()),
            (std::set<RunKey>{key("k", 2), key("k", 3), key("k", 4), key("k", 8), key("k", 9)}));
}

TEST(RunScheduler, FastRunsKeepTiesAndIgnoreInvalidTimes) {
  World w;
  // Every run has schedule 100 or later, so all are bound even where start times are tiny.
  w.scope("k", 7,
          {run(1, 100, 5), run(2, 100, 5), run(3, 100, 5), run(4, 100, 5), run(5, 100, 1),
           run(6, 4'294'967'295u), run(7, 300), run(8, 300), run(9, 400)});
  // Runs 1-4 tie for the latest start; 5 is older. Reference: schedule 100.
  // Run 6's schedule is not valid; 7 and 8 tie for the next start.
  EXPECT_EQ(fast_run_keys(w.config, w.run_set, w.bound()),
            (std::set<RunKey>{key("k", 1), key("k", 2), key("k", 3), key("k", 4), key("k", 7), key("k", 8)}));
}

TEST(RunScheduler, UnknownKeysAreHarmless) {
  RunScheduler s;
  s.schedule[key("k", 1)] = ScheduledRun{T0, T0, std::nullopt, 0, false, RunningState::Running};
  // operator[] creates a default entry for key 2 and then marks it Unconfirmed, which
  // is_run_running does not count as running.
  s.schedule[key("k", 2)].running = RunningState::Unconfirmed;
  EXPECT_TRUE(is_run_running(s.schedule, key("k", 1)));
  EXPECT_FALSE(is_run_running(s.schedule, key("k", 2)));
  EXPECT_FALSE(is_run_running(s.schedule, key("k", 3)));

  const Schedule before = s.schedule;
  // Neither record call adds an entry for an unbound key; the failure call still returns the first
  // back-off step.
  record_run_read(s, key("k", 3), RunningState::Running, true, T0);
  EXPECT_EQ(record_run_failure(s, key("k", 3), T0), 1u);
  EXPECT_EQ(s.schedule, before);

  // Clears only full-read marks and keeps status marks, so every full read becomes due again.
  clear_full_read_marks(s.schedule);
  EXPECT_EQ(s.schedule.at(key("k", 1)).last_full_read, std::nullopt);
  EXPECT_EQ(s.schedule.at(key("k", 1)).last_status, T0);
}

}  // namespace
}  // namespace tessil
