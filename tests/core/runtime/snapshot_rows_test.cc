/*
 * Checks how snapshot rows are built from decoded Orbits views: displayed durations, outcome
 * markers, required result cells, optional lap cells, run and lap checks, and the run's phase. A
 * default Views holds one run-info row, two result rows and three lap rows that build without
 * error. Each test edits a fresh copy, often the same column in every row through every, and then
 * builds it into a FullReadData for run 7 with a fixed stamp. Rows are kept as labelled cells and
 * turned into view data by test::view_of, so a cell can be removed or retyped before the build.
 * Failures are checked by their full error chain text.
 */
#include "runtime/snapshot_rows.h"

#include "support/view_rows.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace tessil {
namespace {

// A cell as Orbits sends it: a value and, except for text cells, a display text.
struct Cell {
  // A text cell keeps its string in value and never sends display, so display matters only for the
  // other cell types.
  test::CellSpec value;
  std::string display;
};
Cell shown(test::CellSpec value, std::string display) { return Cell{std::move(value), std::move(display)}; }
// The display is left empty because set never sends a display for a string value.
Cell text(std::string t) { return Cell{std::move(t), ""}; }

// A row built from labelled cells, editable before it is built. The rows of one view
// share their columns, as every row of a batch does.
struct Row {
  test::RowCells cells;
  std::uint32_t key = 0;

  // Attaches the display only when the value is not a string, so a text cell always arrives
  // without a display text; the duration and position tests rely on this to send a cell that has
  // no display.
  Row& set(const std::string& label, Cell cell) {
    const bool is_text = std::holds_alternative<std::string>(cell.value);
    cells.set(label, std::move(cell.value));
    if (!is_text) cells.display(label, std::move(cell.display));
    return *this;
  }
  Row& erase(const std::string& label) {
    cells.erase(label);
    return *this;
  }
};

// Pairs each row's key with a copy of its cells and lets test::view_of build one view from them;
// rows left at key 0 all share that key.
ViewData view_of(const std::vector<Row>& rows) {
  std::vector<std::pair<std::uint32_t, test::RowCells>> keyed;
  for (const Row& r : rows) keyed.emplace_back(r.key, r.cells);
  return test::view_of(keyed);
}

// An edit of a column applies to every row of its view.
void every(std::vector<Row>& rows, const std::function<void(Row&)>& edit) {
  for (Row& r : rows) edit(r);
}

// Uses the key as the raw and displayed place as well, so result 11 is placed 11th, with
// transponders 11000 and 11001, alias T11 and number 111.
Row result_row(std::uint32_t key) {
  Row r;
  r.key = key;
  r.set("lgHeader_Car_Transponders", shown(std::vector<std::uint32_t>{key * 1000, key * 1000 + 1}, "T" + std::to_string(key)))
      .set("lgHeader_Pos", shown(std::uint32_t{key}, std::to_string(key)))
      .set("lgHeader_Status", text("Active"))
      .set("lgHeader_BestTm", shown(std::int64_t{61'234'000}, "1:01.234"))
      .set("lgHeader_TotalTm", shown(std::int64_t{305'000'000}, "5:05"))
      .set("lgHeader_Laps", shown(std::uint32_t{5}, "5"))
      .set("lgHeader_No", text(std::to_string(key + 100)))
      .set("lgHeader_Name", text("Rider " + std::to_string(key)))
      .set("lgHeader_Class", text("MX1"));
  return r;
}

// Flags are always 4, and both times are offset by the lap's own key, so lap key 1 has a lap time
// of 60,000,001 and a time of day of 36,000,000,001, as BuildsTheWholeSnapshot expects.
Row lap_row(std::uint32_t key, std::uint32_t result_id, std::uint32_t lap) {
  Row r;
  r.key = key;
  r.set("lgHeader_ResultID", shown(result_id, std::to_string(result_id)))
      .set("lgHeader_RMFlags", shown(std::int32_t{4}, "4"))
      .set("lgHeader_Lap", shown(lap, std::to_string(lap)))
      .set("lgHeader_Laptime", shown(std::int64_t{60'000'000 + key}, "1:00"))
      .set("lgHeader_TimeOfDay", shown(std::int64_t{36'000'000'000 + key}, "10:00:00"));
  return r;
}

// Matches what the other helpers assume: run ID 7 as Views::build requests, the event that
// build_error configures, not running, and start 5, elapsed 7 and completion 100, which read as a
// completed run.
Row run_info_row() {
  Row r;
  r.key = 1;
  r.set("lgHeader_ParentEvent", text("Spring 2026"))
      .set("lgHeader_RunID", shown(std::uint32_t{7}, "7"))
      .set("lgHeader_RunType", text("R"))
      .set("lgHeader_IsRunning", shown(std::uint32_t{0}, "0"))
      .set("lgHeader_Run", text("Race 1"))
      .set("lgHeader_Event", text("MX1 Open"))
      .set("lgHeader_DateTime", shown(std::uint32_t{1'781'430'000}, "14/06/2026"))
      .set("lgHeader_StartTime", shown(std::int64_t{5}, "10:00"))
      .set("lgHeader_ElapsedTime", shown(test_orbits::CompositeValue{7, 0, 0, 0, 0}, "0:07"))
      .set("lgHeader_Completion_Percentage", shown(std::int32_t{100}, "100"));
  return r;
}

// A default Views builds without error, and each test starts from a fresh one.
struct Views {
  Row run_info = run_info_row();
  std::vector<Row> results = {result_row(11), result_row(12)};
  // Lap keys 1 to 3 give lap 1 of result 11, lap 1 of result 12 and lap 2 of result 11, in that
  // list order.
  std::vector<Row> laps = {lap_row(1, 11, 1), lap_row(2, 12, 1), lap_row(3, 11, 2)};

  // Run 7 is the requested run, which the run-info RunID must equal.
  FullReadData build() const { return FullReadData{view_of({run_info}), view_of(results), view_of(laps), 7}; }
};

// The snapshot ID is parsed from uppercase text, and BuildsTheWholeSnapshot expects it back in
// lowercase.
SnapshotStamp stamp() {
  using namespace std::chrono;
  return SnapshotStamp{*Uuid::parse("5f1d2c3b-4a59-4687-b7c6-d5e4f3a2b1c0"), 42,
                       *Uuid::parse("0B6C3F4E-8F43-4D0B-9A53-0D7F0C7B1A11"),
                       sys_days{2026y / June / 14} + 9h + 30min + 5s + 250ms};
}

// The error text of a failed build, or "ok".
std::string build_error(const Views& v) {
  auto r = build_run_snapshot(v.build(), "Spring 2026", stamp());
  return r ? "ok" : error_chain_text(r.error());
}

TEST(SnapshotRows, ParsesDisplayedDurations) {
  struct Case {
    std::optional<std::string> display;
    std::optional<std::uint32_t> ms;
    std::string error;  // empty: success
  };
  // 1193:02:47.295 is 4,294,967,295 ms, the UInt32 maximum, and one millisecond more exceeds the
  // milliseconds bound; 2^64 does not parse as a number at all, while 307445734561825861 minutes
  // times 60 overflows UInt64 and fails on the duration bound.
  const std::string display = "unsupported or malformed native data: unsupported duration display";
  // Fractions with more than three digits or with anything but digits fail on precision, while a
  // malformed whole part fails on display.
  const std::string precision = "unsupported or malformed native data: unsupported duration precision";
  // Worked values: 1:23.456 is 83 s plus 456 ms, giving 83,456, and 1:02:03.4 is 3,723 s plus 400
  // ms; 0:90 shows that seconds above 59 are accepted, and a zero duration or an empty display
  // gives no value rather than an error.
  const Case cases[] = {
      {"1:23.456", 83'456, ""},
      {"1:02:03.4", 3'723'400, ""},
      {"59.5", 59'500, ""},
      {"75", 75'000, ""},
      {"+1:+05", 65'000, ""},
      {"0:90", 90'000, ""},
      {"0.000", std::nullopt, ""},
      {"0:00", std::nullopt, ""},
      {"", std::nullopt, ""},
      {std::nullopt, std::nullopt, ""},
      {"1193:02:47.295", 4'294'967'295u, ""},
      {"1:23.4567", std::nullopt, precision},
      {"1:23.4a", std::nullopt, precision},
      {"1:23.-4", std::nullopt, precision},
      {"-1:00", std::nullopt, display},
      {":30", std::nullopt, display},
      {"1:", std::nullopt, display},
      {"1.5:00", std::nullopt, display},
      {"+", std::nullopt, display},
      {"1 :00", std::nullopt, display},
      {"18446744073709551616", std::nullopt, display},
      {"1193:02:47.296", std::nullopt, "native safety bound exceeded: duration milliseconds"},
      {"18446744073709551615", std::nullopt, "native safety bound exceeded: duration milliseconds"},
      {"307445734561825861:00", std::nullopt, "native safety bound exceeded: duration"},
      {"1:18446744073709551615", std::nullopt, "native safety bound exceeded: duration"},
  };
  for (const Case& c : cases) {
    // Only a text cell comes without a display text.
    const Cell cell = c.display ? shown(std::int64_t{1}, *c.display) : text("1:00");
    // Each case builds a one-row view holding only the TotalTm cell; its raw value 1 never shows
    // in the result, which comes from the display.
    const ViewData view = view_of({Row{}.set("lgHeader_TotalTm", cell)});
    auto r = parse_duration_cell(view.batch.rows.front(), "lgHeader_TotalTm");
    const std::string label = c.display.value_or("<absent>");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << label << ": " << error_chain_text(r.error());
      EXPECT_EQ(*r, c.ms) << label;
    } else {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(error_chain_text(r.error()), c.error) << label;
    }
  }
  // A row without the column at all is an error, unlike a text cell, which only gives no value.
  const ViewData without = view_of({Row{}});
  auto missing = parse_duration_cell(without.batch.rows.front(), "lgHeader_TotalTm");
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_chain_text(missing.error()), "unsupported or malformed native data: missing duration column");
}

// Markers match in any letter case but otherwise exactly: a trailing space, an underscore in place
// of the hyphen or an extra letter rejects them.
TEST(SnapshotRows, OutcomeMarkersIgnoreLetterCase) {
  for (const char* m : {"DQ", "nc", "Nq", "NS", "NT", "WD", "DNS", "dnf", "DSQ", "EXC", "RET", "no-tx"})
    EXPECT_TRUE(is_outcome_marker(m)) << m;
  for (const char* m : {"", "D", "DNFF", "NO_TX", "1st", "Finished", "DNF "}) EXPECT_FALSE(is_outcome_marker(m)) << m;
}

TEST(SnapshotRows, PositionAndStatusBecomeThePlaceOrTheOutcome) {
  struct Case {
    std::string pos;
    std::string status;
    std::optional<std::uint32_t> position;
    std::optional<std::string> outcome;
    std::string error;
  };
  // The place comes from the display text, not from the raw value 1 set below. Leading zeros are
  // read, and a status outcome replaces a numeric place. Two markers must name the same outcome,
  // in any case, and then the status's text is kept. Active must match its case exactly.
  const Case cases[] = {
      {"12", "", 12, std::nullopt, ""},
      {"007", "Active", 7, std::nullopt, ""},
      {"", "", std::nullopt, std::nullopt, ""},
      {"3", "Active", 3, std::nullopt, ""},
      {"dnf", "", std::nullopt, "dnf", ""},
      {"dnf", "Active", std::nullopt, "dnf", ""},
      {"3", "DNF", std::nullopt, "DNF", ""},
      {"dnf", "DNF", std::nullopt, "DNF", ""},
      {"", "ret", std::nullopt, "ret", ""},
      {"0", "", std::nullopt, std::nullopt, "invalid displayed position"},
      {"4294967296", "", std::nullopt, std::nullopt, "invalid displayed position"},
      {"4294967295", "", 4'294'967'295u, std::nullopt, ""},
      {"1st", "", std::nullopt, std::nullopt, "unsupported position marker"},
      {"-1", "", std::nullopt, std::nullopt, "unsupported position marker"},
      {"DNS", "DNF", std::nullopt, std::nullopt, "conflicting native outcome markers"},
      {"3", "Finished", std::nullopt, std::nullopt, "unsupported native status"},
      {"3", "active", std::nullopt, std::nullopt, "unsupported native status"},
  };
  for (const Case& c : cases) {
    Views v;
    // Only the first result is edited; the second keeps its default place 12.
    v.results[0].set("lgHeader_Pos", shown(std::uint32_t{1}, c.pos)).set("lgHeader_Status", text(c.status));
    auto r = build_run_snapshot(v.build(), "Spring 2026", stamp());
    const std::string label = c.pos + " / " + c.status;
    // Zero and 4,294,967,296 are invalid while 4,294,967,295 is accepted, so places run from 1 to
    // the UInt32 maximum.
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(error_chain_text(r.error()), "unsupported or malformed native data: " + c.error) << label;
      continue;
    }
    ASSERT_TRUE(r) << label << ": " << error_chain_text(r.error());
    EXPECT_EQ(r->rows[0].classification.position, c.position) << label;
    EXPECT_EQ(r->rows[0].classification.status, c.outcome) << label;
  }
}

TEST(SnapshotRows, ResultCellsThatMustBePresent) {
  struct Case {
    const char* name;
    std::function<void(Row&)> edit;
    std::string error;
  };
  // Each edit is applied to both results; a lap count's display must be digits only, fit UInt32
  // and equal a non-negative integer raw value, and a float raw count is rejected as not an
  // integer.
  const Case cases[] = {
      {"no transponders", [](Row& r) { r.erase("lgHeader_Car_Transponders"); }, "missing physical transponders"},
      {"one transponder number",
       [](Row& r) { r.set("lgHeader_Car_Transponders", shown(std::uint32_t{5}, "5")); },
       "unsupported transponder shape"},
      {"no position", [](Row& r) { r.erase("lgHeader_Pos"); }, "missing native display value"},
      {"position without display", [](Row& r) { r.set("lgHeader_Pos", text("1")); }, "missing native display value"},
      {"no status", [](Row& r) { r.erase("lgHeader_Status"); }, "missing native text column"},
      {"status not text", [](Row& r) { r.set("lgHeader_Status", shown(std::uint32_t{1}, "DNF")); },
       "missing native text column"},
      {"no laps", [](Row& r) { r.erase("lgHeader_Laps"); }, "missing native display value"},
      {"laps +5", [](Row& r) { r.set("lgHeader_Laps", shown(std::uint32_t{5}, "+5")); },
       "unsupported displayed lap count"},
      {"laps too many", [](Row& r) { r.set("lgHeader_Laps", shown(std::uint32_t{5}, "4294967296")); },
       "invalid displayed lap count"},
      {"laps shown 5, counted 4", [](Row& r) { r.set("lgHeader_Laps", shown(std::uint32_t{4}, "5")); },
       "raw and displayed lap counts differ"},
      {"laps count negative", [](Row& r) { r.set("lgHeader_Laps", shown(std::int32_t{-5}, "5")); },
       "negative native count"},
      {"laps count as a float", [](Row& r) { r.set("lgHeader_Laps", shown(5.0, "5")); },
       "missing native integer column"},
      {"no number", [](Row& r) { r.erase("lgHeader_No"); }, "missing native text column"},
      {"name not text", [](Row& r) { r.set("lgHeader_Name", shown(std::uint32_t{1}, "1")); },
       "missing native text column"},
      {"no class", [](Row& r) { r.erase("lgHeader_Class"); }, "missing native text column"},
      {"no total time", [](Row& r) { r.erase("lgHeader_TotalTm"); }, "missing duration column"},
      {"bad best lap", [](Row& r) { r.set("lgHeader_BestTm", shown(std::int64_t{1}, "1:2:3.4567")); },
       "unsupported duration precision"},
  };
  for (const Case& c : cases) {
    Views v;
    every(v.results, c.edit);
    EXPECT_EQ(build_error(v), "unsupported or malformed native data: " + c.error) << c.name;
  }
}

TEST(SnapshotRows, LapCountsAndRawTimes) {
  Views v;
  every(v.results, [](Row& r) { r.set("lgHeader_BestTm", shown(std::int32_t{61'234}, "1:01.234")); });  // not Int64: no raw time
  v.results[0].set("lgHeader_Laps", shown(std::int32_t{9}, ""));                   // empty display: no laps
  v.results[1].set("lgHeader_Laps", shown(std::int32_t{5}, "5"))                    // Int32 counts too
      .set("lgHeader_TotalTm", shown(std::int64_t{-1}, ""))                         // empty display: no ms
      .set("lgHeader_Car_Transponders", shown(std::vector<std::uint32_t>{}, ""));
  auto r = build_run_snapshot(v.build(), "Spring 2026", stamp());
  ASSERT_TRUE(r) << error_chain_text(r.error());
  EXPECT_EQ(r->rows[0].classification.laps, std::nullopt);
  EXPECT_EQ(r->rows[1].classification.laps, 5u);
  // The Int32 best-lap cell gives no raw microseconds, yet the milliseconds are still read from
  // its 1:01.234 display.
  EXPECT_EQ(r->rows[1].best_lap_us, std::nullopt);
  EXPECT_EQ(r->rows[1].classification.best_lap_ms, 61'234u);
  // The raw total is kept as sent, even -1, while its empty display gives no milliseconds.
  EXPECT_EQ(r->rows[1].total_time_us, -1);
  EXPECT_EQ(r->rows[1].classification.total_time_ms, std::nullopt);
  // An empty transponder list with an empty alias is accepted, unlike a missing column or a single
  // number.
  EXPECT_EQ(r->rows[1].transponders, std::vector<std::uint32_t>{});
  EXPECT_EQ(r->rows[1].transponder_alias, "");
}

TEST(SnapshotRows, BuildsTheWholeSnapshot) {
  Views v;
  v.laps.insert(v.laps.begin() + 1, lap_row(9, 99, 1));  // a lap of no result
  auto r = build_run_snapshot(v.build(), "Spring 2026", stamp());
  ASSERT_TRUE(r) << error_chain_text(r.error());
  const TessilSnapshot& s = *r;

  EXPECT_EQ(s.protocol_version, 2u);
  EXPECT_TRUE(s.complete);
  EXPECT_EQ(s.snapshot_id, "0b6c3f4e-8f43-4d0b-9a53-0d7f0c7b1a11");
  EXPECT_EQ(s.collector_id, "5f1d2c3b-4a59-4687-b7c6-d5e4f3a2b1c0");
  EXPECT_EQ(s.sequence, 42u);
  // The stamp's instant is written in UTC with millisecond precision and an explicit +00:00
  // offset.
  EXPECT_EQ(s.observed_at, "2026-06-14T09:30:05.250+00:00");
  EXPECT_EQ(s.source_event_name, "Spring 2026");
  // The build leaves the event key, event ID, rescan revision and historical ID empty; outputs_of
  // in the outputs test sets them after the build.
  EXPECT_EQ(s.source_event_key, "");
  EXPECT_EQ(s.event_id, "");
  EXPECT_EQ(s.rescan_revision, 0u);
  EXPECT_EQ(s.historical_sync_id, std::nullopt);
  EXPECT_EQ(s.native_run_id, 7u);
  EXPECT_EQ(s.run_name, "Race 1");
  EXPECT_EQ(s.kind, SessionKind::Race);
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.source_run_scheduled_at, 1'781'430'000u);
  EXPECT_EQ(s.source_run_start_time_local_us, 5);
  EXPECT_EQ(s.source_run_group_name, "MX1 Open");
  // Start 5, elapsed 7 and completion 100 from the run-info row read as Completed, because the run
  // is not running and completion is 100.
  EXPECT_EQ(s.source_lifecycle, (TessilSourceLifecycle{SourcePhase::Completed, 5, 7, 100}));

  ASSERT_EQ(s.rows.size(), 2u);
  TessilTimingRow first;
  first.native_result_id = 11;
  first.transponders = {11000, 11001};
  first.transponder_alias = "T11";
  first.best_lap_us = 61'234'000;
  first.total_time_us = 305'000'000;
  // The displayed 11 of result_row(11), not a place counted from row order.
  first.classification.position = 11;
  first.classification.laps = 5;
  first.classification.number = "111";
  first.classification.name = "Rider 11";
  first.classification.class_name = "MX1";
  // Both milliseconds follow from the displays: 5:05 gives 305,000 and 1:01.234 gives 61,234.
  first.classification.total_time_ms = 305'000;
  first.classification.best_lap_ms = 61'234;
  EXPECT_EQ(s.rows[0], first);
  EXPECT_EQ(s.rows[1].native_result_id, 12u);

  // The lap of no result is left out; the others keep their order.
  const std::vector<TessilLap> laps = {
      {11, 4, 1, 60'000'001, std::nullopt, 36'000'000'001},
      {12, 4, 1, 60'000'002, std::nullopt, 36'000'000'002},
      {11, 4, 2, 60'000'003, std::nullopt, 36'000'000'003},
  };
  EXPECT_EQ(s.laps, laps);
}

TEST(SnapshotRows, LapCellsMissingOrOfAnotherFormAreAbsent) {
  Views v;
  // Each lap loses its flags and gets an Int32 lap time and a text time of day; none of this fails
  // the build, and each only leaves its field absent.
  every(v.laps, [](Row& r) { r.erase("lgHeader_RMFlags").set("lgHeader_Laptime", shown(std::int32_t{1}, "1")); });
  every(v.laps, [](Row& r) { r.set("lgHeader_TimeOfDay", text("10:00:00")); });
  auto r = build_run_snapshot(v.build(), "Spring 2026", stamp());
  ASSERT_TRUE(r) << error_chain_text(r.error());
  const std::vector<TessilLap> laps = {
      {11, std::nullopt, 1, std::nullopt, std::nullopt, std::nullopt},
      {12, std::nullopt, 1, std::nullopt, std::nullopt, std::nullopt},
      {11, std::nullopt, 2, std::nullopt, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(r->laps, laps);
}

TEST(SnapshotRows, EveryBuildTakesItsStamp) {
  Views v;
  SnapshotStamp other = stamp();
  other.snapshot_id = *Uuid::parse("9a0e5c1d-2b3f-4c6d-8e7f-102132435465");
  other.sequence = 43;
  auto a = build_run_snapshot(v.build(), "Spring 2026", stamp());
  auto b = build_run_snapshot(v.build(), "Spring 2026", other);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->snapshot_id, b->snapshot_id);
  EXPECT_EQ(b->sequence, 43u);
  // Once the stamp's snapshot ID and sequence are copied over, the two snapshots are equal, so the
  // builds differ only in what the stamp changed.
  b->snapshot_id = a->snapshot_id;
  b->sequence = a->sequence;
  EXPECT_EQ(*a, *b);
}

TEST(SnapshotRows, RunAndLapChecksFailTheWholeBuild) {
  struct Case {
    const char* name;
    std::function<void(Views&)> edit;
    std::string error;
  };
  // A lap with no ResultID fails the build, whereas a lap whose ResultID names no result is only
  // dropped; two results with the same row key also fail it.
  const Case cases[] = {
      {"another event", [](Views& v) { v.run_info.set("lgHeader_ParentEvent", text("Autumn")); },
       "unsupported or malformed native data: native event differs from configured event"},
      {"another run", [](Views& v) { v.run_info.set("lgHeader_RunID", shown(std::uint32_t{8}, "8")); },
       "unsupported or malformed native data: native run differs from requested run"},
      {"lap without ResultID", [](Views& v) { every(v.laps, [](Row& r) { r.erase("lgHeader_ResultID"); }); },
       "unsupported or malformed native data: lap missing ResultID"},
      {"lap without lap number", [](Views& v) { every(v.laps, [](Row& r) { r.erase("lgHeader_Lap"); }); },
       "unsupported or malformed native data: missing native integer column"},
      {"duplicate result", [](Views& v) { v.results[1].key = 11; },
       "unsupported or malformed native data: duplicate Results row key"},
      {"run without name", [](Views& v) { v.run_info.erase("lgHeader_Run"); },
       "unsupported or malformed native data: missing native text column"},
      {"run name with a tab", [](Views& v) { v.run_info.set("lgHeader_Run", text("Race\t1")); },
       "native safety bound exceeded: native run identity text"},
      // The results are checked before the run's identity.
      {"bad row and bad identity",
       [](Views& v) {
         every(v.results, [](Row& r) { r.erase("lgHeader_Class"); });
         v.run_info.set("lgHeader_Run", text("Race\t1"));
       },
       "unsupported or malformed native data: missing native text column"},
  };
  for (const Case& c : cases) {
    Views v;
    c.edit(v);
    EXPECT_EQ(build_error(v), c.error) << c.name;
  }
}

TEST(SnapshotRows, RunTimingGivesThePhase) {
  struct Case {
    const char* name;
    bool running;
    std::optional<test::CellSpec> start, elapsed, completion;
    std::optional<TessilSourceLifecycle> lifecycle;
  };
  using L = TessilSourceLifecycle;
  const auto P = SourcePhase::Scheduled;
  const auto I = SourcePhase::InProgress;
  const auto C = SourcePhase::Completed;
  auto i64 = [](std::int64_t v) { return test::CellSpec{v}; };
  // The elapsed time is the composite's first member; the second is set to 9 and the rest to 0.
  auto comp = [](std::uint64_t a) { return test::CellSpec{test_orbits::CompositeValue{a, 9, 0, 0, 0}}; };
  auto i32 = [](std::int32_t v) { return test::CellSpec{v}; };
  // When not running, all zero is Scheduled, completion 100 with start and elapsed is Completed,
  // and a start above zero otherwise is InProgress. Elapsed without a start, a text start, a start
  // at the Int64 maximum or below zero, completion above 100 or a UInt32 completion leave no
  // lifecycle.
  const Case cases[] = {
      {"all zero", false, i64(0), comp(0), i32(0), L{P, 0, 0, 0}},
      {"no start column", false, std::nullopt, comp(0), i32(0), L{P, std::nullopt, 0, 0}},
      {"finished", false, i64(5), comp(7), i32(100), L{C, 5, 7, 100}},
      {"nearly finished", false, i64(5), comp(7), i32(99), L{I, 5, 7, 99}},
      {"started, nothing else", false, i64(5), std::nullopt, std::nullopt, L{I, 5, std::nullopt, std::nullopt}},
      {"elapsed without start", false, i64(0), comp(3), i32(0), std::nullopt},
      {"start as text", false, test::CellSpec{std::string("0")}, comp(0), i32(0), std::nullopt},
      {"start at the no-time mark", false, i64(9'223'372'036'854'775'807), comp(0), i32(0), std::nullopt},
      {"negative start", false, i64(-1), comp(0), i32(0), std::nullopt},
      {"largest start", false, i64(9'223'372'036'854'775'806), comp(1), i32(100),
       L{C, 9'223'372'036'854'775'806, 1, 100}},
      {"elapsed at the no-time mark", false, i64(5), comp(9'223'372'036'854'775'807u), i32(100),
       L{I, 5, std::nullopt, 100}},
      {"completion out of range", false, i64(0), comp(0), i32(101), std::nullopt},
      {"negative completion", false, i64(5), comp(7), i32(-1), L{I, 5, 7, std::nullopt}},
      {"completion as UInt32", false, i64(0), comp(0), test::CellSpec{std::uint32_t{0}}, std::nullopt},
      {"running, anything", true, test::CellSpec{std::string("x")}, std::nullopt, i32(500),
       L{I, std::nullopt, std::nullopt, std::nullopt}},
      {"running, finished values", true, i64(5), comp(7), i32(100), L{I, 5, 7, 100}},
      {"nothing at all", false, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  // While running, the phase is always InProgress and unusable values are dropped one by one; an
  // Int64-maximum elapsed time or a negative completion drops only that field even when not
  // running.
  for (const Case& c : cases) {
    Row r;
    // Every cell is displayed as x, so only the raw values decide the timing.
    if (c.start) r.set("lgHeader_StartTime", shown(*c.start, "x"));
    if (c.elapsed) r.set("lgHeader_ElapsedTime", shown(*c.elapsed, "x"));
    if (c.completion) r.set("lgHeader_Completion_Percentage", shown(*c.completion, "x"));
    const ViewData view = view_of({r});
    EXPECT_EQ(read_run_timing(view.batch.rows.front(), c.running), c.lifecycle) << c.name;
  }
}

}  // namespace
}  // namespace tessil
