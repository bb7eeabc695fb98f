/*
 * Checks how a RunSet absorbs catalogue inventories. update_run_set merges events and identity
 * paths, sorts them, and sets initialized and changed. update_run_by_key overlays one run's
 * later-learned details, and the tests show which merge edits drop a learned start time and which
 * report a change. Lookups that match an event scope by id and exact name are covered too, as are
 * approved scope summaries and the routing digest text and hash built from a TessilConfiguration.
 * Every test builds on the two-event, three-run meeting below, so indices such as events[1] rely
 * on the merge sorting event 7 before event 40.
 */
#include "runtime/run_set.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

namespace tessil {
namespace {

// Builds a race run from the given id, identity path, name and optional group. Its schedule is a
// fixed base plus the id, so runs 101 and 103 get different schedules, and a case that sets run
// 101's schedule to 1 always differs from the inventory.
TessilSourceRun source_run(std::uint32_t id, std::vector<std::uint32_t> path, std::string name,
                           std::optional<std::string> group = std::nullopt) {
  TessilSourceRun run;
  run.native_identity = std::move(path);
  run.native_run_id = id;
  run.name = std::move(name);
  run.group_name = std::move(group);
  run.kind = SessionKind::Race;
  run.scheduled_at_unix_seconds = 1750000000 + id;
  return run;
}

// A native inventory as the collector pass hands it over: catalogue events and identity paths.
struct Inventory {
  // Catalogue events in the order the test chooses; the merge cases reorder them to show that
  // order does not matter.
  std::vector<TessilCatalogueEvent> events;
  // Maps an {event id, run id} pair to that run's identity path, kept in step with each run's
  // native_identity in meeting().
  NativeEventPaths paths;

  // Returns a mutable reference so a case can edit one run in place. An unknown pair throws, so a
  // mistyped id fails the test instead of silently editing nothing.
  TessilSourceRun& run(std::uint32_t event_id, std::uint32_t run_id) {
    for (auto& event : events) {
      if (event.native_event_id != event_id) continue;
      for (auto& run : event.runs) {
        if (run.native_run_id == run_id) return run;
      }
    }
    throw std::logic_error("no such run");
  }
};

// Event 7 holds run 5, and event 40 holds run 101 and run 103, which sits one level deeper under
// group "Juniors". Both catalogues are complete, and run 101 is the run whose start time the merge
// cases follow.
Inventory meeting() {
  Inventory inventory;
  inventory.events = {
      {7, "Test Day", true, {source_run(5, {7}, "Shakedown")}},
      {40,
       "Spring Cup",
       true,
       {source_run(101, {40}, "Practice 1"), source_run(103, {40, 41}, "Junior Heat", "Juniors")}},
  };
  // Each key is {event, run} and each value repeats that run's native_identity, e.g. {40, 103}
  // maps to {40, 41}.
  inventory.paths = {{{7, 5}, {7}}, {{40, 101}, {40}}, {{40, 103}, {40, 41}}};
  return inventory;
}

// Start time in microseconds, only ever compared for equality.
constexpr std::int64_t kStart = 1'750'003'600'000'000;

// A run set that knows run 101's start time from a RunInfo read and whose catalogue the service accepted.
RunSet learned() {
  // Merges the meeting, then feeds run 101 back through update_run_by_key carrying a start time,
  // as a RunInfo read would.
  RunSet run_set;
  Inventory inventory = meeting();
  update_run_set(run_set, inventory.events, inventory.paths);
  TessilSourceRun identity = inventory.run(40, 101);
  // The passed identity path is emptied, yet LearnedStartTimeIsKept still sees {40} stored, so
  // update_run_by_key keeps the stored path rather than taking the caller's.
  identity.native_identity.clear();
  identity.start_time_local_us = kStart;
  update_run_by_key(run_set, 40, identity);
  // Cleared so that each merge case sees only the change caused by its own merge.
  run_set.changed = false;
  return run_set;
}

// Returns nullopt both when the run is absent and when it has no start time; callers cannot tell
// these apart.
std::optional<std::int64_t> start_of(const RunSet& run_set, std::uint32_t event_id, std::uint32_t run_id) {
  for (const auto& event : run_set.events) {
    for (const auto& run : event.runs) {
      if (event.native_event_id == event_id && run.native_run_id == run_id) return run.start_time_local_us;
    }
  }
  return std::nullopt;
}

// Merging nothing into a fresh set still marks it initialized and reports a change, with no events
// stored.
TEST(RunSet, FirstMergeOfNothingCountsAsAChange) {
  RunSet run_set;
  update_run_set(run_set, {}, {});
  EXPECT_TRUE(run_set.initialized);
  EXPECT_TRUE(run_set.changed);
  EXPECT_TRUE(run_set.events.empty());
}

TEST(RunSet, LearnedStartTimeIsKept) {
  const RunSet run_set = learned();
  EXPECT_EQ(start_of(run_set, 40, 101), kStart);
  // The stored path survives the update_run_by_key call whose identity path was emptied.
  EXPECT_EQ(run_set.events[1].runs[0].native_identity, (std::vector<std::uint32_t>{40}));
}

// One merge scenario. edit changes a fresh meeting before it is merged into learned(), start is
// run 101's expected start time afterwards, and changed is the expected flag.
struct MergeCase {
  std::string name;
  std::function<void(Inventory&)> edit;
  std::optional<std::int64_t> start;  // of run 101 after the merge
  bool changed;
};

// Edits to run 101's name, kind, schedule, group or path, or to its event's name, drop the learned
// start time. Running, completeness, a sibling rename and a new event report a change but keep it.
// Reordering and start times sent with the inventory do neither.
std::vector<MergeCase> merge_cases() {
  return {
      {"the same inventory", [](Inventory&) {}, kStart, false},
      {"the run renamed", [](Inventory& i) { i.run(40, 101).name = "Practice 1b"; }, std::nullopt, true},
      {"the run's kind changed", [](Inventory& i) { i.run(40, 101).kind = SessionKind::Practice; }, std::nullopt,
       true},
      {"the run's schedule moved", [](Inventory& i) { i.run(40, 101).scheduled_at_unix_seconds = 1; }, std::nullopt,
       true},
      {"the run grouped", [](Inventory& i) { i.run(40, 101).group_name = "Juniors"; }, std::nullopt, true},
      {"the run moved in the hierarchy",
       [](Inventory& i) {
         // The run's own path and its paths entry move together; the next case moves only the map
         // entry and also drops the start time, so the map alone is enough to count as a move.
         i.run(40, 101).native_identity = {40, 41};
         i.paths[{40, 101}] = {40, 41};
       },
       std::nullopt, true},
      {"only its path changed", [](Inventory& i) { i.paths[{40, 101}] = {40, 42}; }, std::nullopt, true},
      {"its path vanished", [](Inventory& i) { i.paths.erase({40, 101}); }, std::nullopt, true},
      {"the run's running flag changed", [](Inventory& i) { i.run(40, 101).running = true; }, kStart, true},
      {"its event became incomplete", [](Inventory& i) { i.events[1].catalogue_complete = false; }, kStart, true},
      {"another run renamed", [](Inventory& i) { i.run(40, 103).name = "Junior Final"; }, kStart, true},
      {"the event renamed", [](Inventory& i) { i.events[1].source_event_name = "Spring Cup 2025"; }, std::nullopt,
       true},
      {"a start time sent with the inventory is ignored", [](Inventory& i) { i.run(40, 101).start_time_local_us = 1; },
       kStart, false},
      {"a start time sent for a run without one is ignored",
       [](Inventory& i) { i.run(40, 103).start_time_local_us = 1; }, kStart, false},
      {"the events in another order", [](Inventory& i) { std::swap(i.events[0], i.events[1]); }, kStart, false},
      {"the runs in another order", [](Inventory& i) { std::swap(i.events[1].runs[0], i.events[1].runs[1]); },
       kStart, false},
      {"a new event", [](Inventory& i) { i.events.push_back({3, "Night Race", true, {}}); }, kStart, true},
  };
}

// Each case starts from a fresh learned() set. The stored identity_paths always become exactly the
// inventory's map, and run 103 never gains a start time, even when the inventory sends one.
TEST(RunSet, MergeKeepsStartTimesOfUnchangedRuns) {
  for (const MergeCase& c : merge_cases()) {
    SCOPED_TRACE(c.name);
    RunSet run_set = learned();
    Inventory inventory = meeting();
    c.edit(inventory);
    update_run_set(run_set, inventory.events, inventory.paths);
    EXPECT_EQ(start_of(run_set, 40, 101), c.start);
    EXPECT_EQ(run_set.changed, c.changed);
    EXPECT_EQ(run_set.identity_paths, inventory.paths);
    EXPECT_EQ(start_of(run_set, 40, 103), std::nullopt);
  }
}

TEST(RunSet, DatesLearnedFromRunInfoDoNotOutliveTheNextMerge) {
  // Orbits' metadata has no date for the run; a RunInfo read gave it one.
  RunSet run_set;
  // Run 101 has no schedule here, so the one set through update_run_by_key exists only in the
  // stored copy.
  Inventory inventory = meeting();
  inventory.run(40, 101).scheduled_at_unix_seconds.reset();
  update_run_set(run_set, inventory.events, inventory.paths);
  TessilSourceRun identity = inventory.run(40, 101);
  identity.scheduled_at_unix_seconds = 1750000000;
  identity.start_time_local_us = kStart;
  update_run_by_key(run_set, 40, identity);
  run_set.changed = false;

  // Merging the same undated inventory again replaces the stored run, losing both learned fields,
  // and reports a change because the stored run differed.
  update_run_set(run_set, inventory.events, inventory.paths);
  const TessilSourceRun& run = run_set.events[1].runs[0];
  EXPECT_EQ(run.scheduled_at_unix_seconds, std::nullopt);
  EXPECT_EQ(run.start_time_local_us, std::nullopt);
  EXPECT_TRUE(run_set.changed);
}

// Events come out ordered by native_event_id and runs by native_run_id, whatever the input order.
// count_candidate_runs gives 3 here, counting run 4 of event 5 even though that event's catalogue
// is incomplete.
TEST(RunSet, MergeSortsEventsAndRuns) {
  RunSet run_set;
  std::vector<TessilCatalogueEvent> events{
      {7, "Seven", true, {source_run(9, {7}, "b"), source_run(2, {7}, "a")}},
      {3, "Three", true, {}},
      {5, "Five", false, {source_run(4, {5}, "c")}},
  };
  update_run_set(run_set, events, {});
  std::vector<std::uint32_t> ids;
  for (const auto& event : run_set.events) ids.push_back(event.native_event_id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{3, 5, 7}));
  // After sorting, events[2] is event 7, and its runs 9 and 2 come out as 2 then 9.
  EXPECT_EQ(run_set.events[2].runs[0].native_run_id, 2u);
  EXPECT_EQ(run_set.events[2].runs[1].native_run_id, 9u);
  EXPECT_EQ(count_candidate_runs(run_set), 3u);
}

// One update_run_by_key scenario. It holds the event id to update under, an edit applied to a copy
// of run 101's stored form, the expected changed flag, and whether the stored run is replaced.
struct KeyCase {
  std::string name;
  std::uint32_t event_id;
  std::function<void(TessilSourceRun&)> edit;  // of run 101's stored form
  bool changed;
  bool replaced;
};

// A run matched by event id and native_run_id is replaced by the passed run, apart from its path,
// and changed is set only when something differs. An unknown event or run leaves the whole set
// equal to its copy and changed false.
TEST(RunSet, UpdateRunByKey) {
  const std::vector<KeyCase> cases{
      {"the same run", 40, [](TessilSourceRun&) {}, false, true},
      {"a path of its own is ignored", 40, [](TessilSourceRun& r) { r.native_identity = {1, 2, 3}; }, false, true},
      {"running now", 40, [](TessilSourceRun& r) { r.running = true; }, true, true},
      {"a start time learned", 40, [](TessilSourceRun& r) { r.start_time_local_us = kStart; }, true, true},
      {"a new name", 40, [](TessilSourceRun& r) { r.name = "Renamed"; }, true, true},
      {"its schedule lost", 40, [](TessilSourceRun& r) { r.scheduled_at_unix_seconds.reset(); }, true, true},
      {"an unknown event", 41, [](TessilSourceRun& r) { r.running = true; }, false, false},
      {"an unknown run", 40, [](TessilSourceRun& r) { r.native_run_id = 102; }, false, false},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunSet run_set;
    const Inventory inventory = meeting();
    update_run_set(run_set, inventory.events, inventory.paths);
    run_set.changed = false;
    // A full copy, so that the cases that expect no replacement can compare the whole set.
    const RunSet before = run_set;

    TessilSourceRun identity = run_set.events[1].runs[0];
    c.edit(identity);
    update_run_by_key(run_set, c.event_id, identity);
    EXPECT_EQ(run_set.changed, c.changed);
    if (!c.replaced) {
      EXPECT_EQ(run_set, before);
      continue;
    }
    // Puts back the stored path before comparing, because update_run_by_key ignores the passed
    // one.
    identity.native_identity = {40};
    EXPECT_EQ(run_set.events[1].runs[0], identity);
  }
}

// find_native_run needs the scope's id and its exact, case-sensitive name to match an event, and
// then the run id. run_in_complete_event also requires a complete catalogue. run_identity_path
// reads identity_paths by event and run id and returns null when the pair is absent.
TEST(RunSet, LookupsMatchTheScopeEventByIdAndName) {
  RunSet run_set;
  Inventory inventory = meeting();
  // Marking event 7 incomplete lets the check on run 5 show that completeness, not mere listing,
  // decides the answer.
  inventory.events[0].catalogue_complete = false;
  update_run_set(run_set, inventory.events, inventory.paths);

  TessilEventScope spring;
  spring.native_event_id = 40;
  spring.source_event_name = "Spring Cup";
  TessilEventScope renamed = spring;
  renamed.source_event_name = "spring cup";
  TessilEventScope test_day;
  test_day.native_event_id = 7;
  test_day.source_event_name = "Test Day";

  ASSERT_NE(find_native_run(run_set, spring, 103), nullptr);
  EXPECT_EQ(find_native_run(run_set, spring, 103)->name, "Junior Heat");
  EXPECT_EQ(find_native_run(run_set, spring, 5), nullptr);
  EXPECT_EQ(find_native_run(run_set, renamed, 103), nullptr);

  EXPECT_TRUE(run_in_complete_event(run_set, spring, 101));
  EXPECT_FALSE(run_in_complete_event(run_set, spring, 5));
  EXPECT_FALSE(run_in_complete_event(run_set, renamed, 101));
  EXPECT_FALSE(run_in_complete_event(run_set, test_day, 5));  // listed, but its event is incomplete

  ASSERT_NE(run_identity_path(run_set, 40, 103), nullptr);
  EXPECT_EQ(*run_identity_path(run_set, 40, 103), (std::vector<std::uint32_t>{40, 41}));
  EXPECT_EQ(run_identity_path(run_set, 41, 103), nullptr);
}

// A matched scope for native event 40 with one binding for run 101. The quotes in its name test
// escaping in the digest text.
TessilEventScope routed_scope(std::string key, std::string event_id) {
  TessilEventScope s;
  s.source_event_key = std::move(key);
  s.native_event_id = 40;
  s.source_event_name = "Spring \"Cup\"";
  s.event_id = std::move(event_id);
  s.start_date = "2025-06-14";
  s.end_date = "2025-06-15";
  s.routing_status = RoutingStatus::Matched;
  s.runs = {source_run(101, {40}, "Practice 1")};
  s.bindings = {{101, "session-1", SessionKind::Race, false}};
  return s;
}

// Scope "b" belongs to event-2 and scope "c" is waiting, so only scope "a" counts as approved for
// event-1.
TessilConfiguration routed() {
  TessilConfiguration c;
  c.protocol_version = 2;
  c.tessil_id = "tessil-1";
  c.organization_name = "Club";
  c.event_id = "event-1";
  c.event_name = "Spring";
  c.apply_timing = true;
  c.poll_interval_ms = 1000;
  c.rescan_revision = 7;
  c.routing_status = RoutingStatus::Matched;
  c.scopes = {routed_scope("a", "event-1"), routed_scope("b", "event-2"), routed_scope("c", "event-1")};
  c.scopes[2].routing_status = RoutingStatus::Waiting;
  return c;
}

// Approved scopes share the configuration's event_id and are matched, and only a matched
// configuration with a non-empty event_id yields any.
TEST(RunSet, ApprovedScopeSummaries) {
  const TessilConfiguration config = routed();
  const auto summaries = approved_scope_summaries(config);
  ASSERT_EQ(summaries.size(), 1u);  // another event's scope and a waiting scope stay out
  EXPECT_EQ(summaries[0], (ScopeSummary{"a", "event-1", "Spring \"Cup\"", 40, "2025-06-14", "2025-06-15",
                                        RoutingStatus::Matched, config.scopes[0].bindings}));

  TessilConfiguration waiting = config;
  waiting.routing_status = RoutingStatus::Waiting;
  EXPECT_TRUE(approved_scope_summaries(waiting).empty());
  TessilConfiguration no_event = config;
  no_event.event_id.clear();
  EXPECT_TRUE(approved_scope_summaries(no_event).empty());
}

// The text is a JSON array of tessil id, event id, apply_timing, rescan_revision and one entry per
// approved scope. Each entry holds key, event, escaped name, native id, dates, status word and
// binding objects. A waiting configuration lists no scopes.
TEST(RunSet, RoutingDigestText) {
  EXPECT_EQ(routing_digest_text(routed()),
            R"(["tessil-1","event-1",true,7,[["a","event-1","Spring \"Cup\"",40,"2025-06-14","2025-06-15","matched",)"
            R"([{"native_run_id":101,"session_id":"session-1","kind":"race","paused":false}]]]])");
  TessilConfiguration waiting = routed();
  waiting.routing_status = RoutingStatus::Waiting;
  waiting.apply_timing = false;
  waiting.rescan_revision = 0;
  EXPECT_EQ(routing_digest_text(waiting), R"(["tessil-1","event-1",false,0,[]])");
}

TEST(RunSet, RoutingDigestCoversWhatDecidesWhereRunsGo) {
  // SHA-256 of ["t","",false,0,[]]
  TessilConfiguration minimal;
  minimal.tessil_id = "t";
  const auto digest = routing_digest(minimal);
  ASSERT_TRUE(digest.has_value());
  std::string hex;
  // Hex-encodes each digest byte, high nibble first, in lowercase.
  for (std::uint8_t byte : *digest) {
    static const char* digits = "0123456789abcdef";
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  EXPECT_EQ(hex, "f1349f1c60789dafce4ebff7dad5a744bc7a6354ea5477684040e89b560f806d");

  struct Case {
    std::string name;
    std::function<void(TessilConfiguration&)> edit;
    bool same;
  };
  // Edits outside the digest text, including bindings of scope "b", which summaries exclude, keep
  // the hash; edits to tessil id, timing, rescan, approved scope fields or matching change it.
  const std::vector<Case> cases{
      {"routing message", [](auto& c) { c.routing_message = "moved"; }, true},
      {"scope routing message", [](auto& c) { c.scopes[0].routing_message = "moved"; }, true},
      {"poll interval", [](auto& c) { c.poll_interval_ms = 5000; }, true},
      {"organization and event names", [](auto& c) { c.organization_name = c.event_name = "x"; }, true},
      {"scope runs", [](auto& c) { c.scopes[0].runs.clear(); }, true},
      {"another event's scope", [](auto& c) { c.scopes[1].bindings.clear(); }, true},
      {"historical requests", [](auto& c) { c.historical_requests.push_back({"h", 1, c.scopes[0], {}}); }, true},
      {"binding paused", [](auto& c) { c.scopes[0].bindings[0].paused = true; }, false},
      {"binding session", [](auto& c) { c.scopes[0].bindings[0].session_id = "session-2"; }, false},
      {"tessil", [](auto& c) { c.tessil_id = "tessil-2"; }, false},
      {"timing observed only", [](auto& c) { c.apply_timing = false; }, false},
      {"rescan", [](auto& c) { c.rescan_revision = 8; }, false},
      {"scope dates", [](auto& c) { c.scopes[0].end_date = "2025-06-16"; }, false},
      {"scope key", [](auto& c) { c.scopes[0].source_event_key = "z"; }, false},
      {"a scope now matched", [](auto& c) { c.scopes[2].routing_status = RoutingStatus::Matched; }, false},
      {"configuration no longer matched", [](auto& c) { c.routing_status = RoutingStatus::Mismatch; }, false},
  };
  // Every case is compared against this hash of the unedited routed() configuration.
  const auto base = routing_digest(routed());
  ASSERT_TRUE(base.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TessilConfiguration config = routed();
    c.edit(config);
    const auto digest = routing_digest(config);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(*digest == *base, c.same);
  }
}

}  // namespace
}  // namespace tessil
