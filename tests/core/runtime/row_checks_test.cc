/*
 * Tests the row readers that the routing code builds on: reading the run-info row, reading text
 * and count columns, and choosing the lap rows that belong to known results. Each table case
 * builds rows through `RowCells` into a `ViewData` and then requires either a value or an exact
 * protocol error. Cases that break two rules at once pin the order in which the checks run.
 */
#include "runtime/row_checks.h"

#include "support/view_rows.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessil {
namespace {

using test::RowCells;

// The expected error kind and text, compared exactly.
struct Failure {
  TessilError::Kind kind;
  std::string text;
};

Failure protocol(std::string text) { return {TessilError::Kind::Protocol, std::move(text)}; }

// Used only where an error is expected. The ASSERT returns before `error()` would be read on a
// value.
template <class T>
void expect_failure(const Result<T>& result, const Failure& want) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), want.kind) << result.error().developer();
  EXPECT_EQ(result.error().text(), want.text);
}

constexpr std::uint32_t kRun = 12;
constexpr std::string_view kEvent = "Spring Cup";

// Holds the five columns `read_run_info_row` reads. It has no DateTime or StartTime, so those
// columns are not needed for this reader to succeed.
RowCells run_info_cells() {
  return RowCells{
      {"lgHeader_ParentEvent", std::string(kEvent)},
      {"lgHeader_RunID", std::uint32_t{kRun}},
      {"lgHeader_RunType", std::string("R")},
      {"lgHeader_IsRunning", std::int32_t{1}},
      {"lgHeader_Run", std::string("Final")},
  };
}

// `rows` builds the case's view when called. When `identity` is nullopt the call must fail with
// `failure`, which is otherwise unused.
struct RunInfoCase {
  std::string name;
  std::function<ViewData()> rows;
  std::optional<RunInfoIdentity> identity;  // else `failure`
  Failure failure{};
};

// Copies `edit` into the closure, and every call builds a new baseline row before applying it.
std::function<ViewData()> one_row(std::function<void(RowCells&)> edit) {
  return [edit] {
    RowCells cells = run_info_cells();
    edit(cells);
    return cells.view(1);
  };
}

// Zero rows or two rows fail as `event_differs`, like a wrong event. The event is compared
// exactly, with no folding of case or blanks. RunID may be UInt32 or a nonnegative Int32, but not
// Int64. The kind must be exactly "R", "P" or "Q". IsRunning must be 0 or 1 as Int32 or UInt32.
std::vector<RunInfoCase> run_info_cases() {
  // `label` and `value` are captured by copy, so the case still holds them after `run_info_cases`
  // returns.
  const auto set = [](std::string label, test::CellSpec value) {
    return one_row([=](RowCells& c) { c.set(label, value); });
  };
  const auto erase = [](std::string label) { return one_row([=](RowCells& c) { c.erase(label); }); };
  const auto event_differs = protocol("native event differs from configured event");
  const auto kind_unsupported = protocol("unsupported native run kind");
  const auto bad_running = protocol("invalid IsRunning value");
  const auto no_integer = protocol("missing native integer column");
  const auto no_text = protocol("missing native text column");
  return {
      {"the expected row", set("lgHeader_Run", std::string("Final")), RunInfoIdentity{SessionKind::Race, true}},
      {"no row", [] { return test::view_of(std::vector<RowCells>{}); }, {}, event_differs},
      {"two rows", [] { return test::view_of({run_info_cells(), run_info_cells()}); }, {}, event_differs},
      {"event differs in case only", set("lgHeader_ParentEvent", std::string("spring cup")), {}, event_differs},
      {"event with a trailing blank", set("lgHeader_ParentEvent", std::string("Spring Cup ")), {}, event_differs},
      {"event column missing", erase("lgHeader_ParentEvent"), {}, no_text},
      {"event column not text", set("lgHeader_ParentEvent", std::uint32_t{3}), {}, no_text},
      {"another run", set("lgHeader_RunID", std::uint32_t{13}), {}, protocol("native run differs from requested run")},
      {"run id as Int32", set("lgHeader_RunID", std::int32_t{kRun}), RunInfoIdentity{SessionKind::Race, true}},
      {"negative Int32 run id", set("lgHeader_RunID", std::int32_t{-12}), {}, protocol("negative native count")},
      {"run id as Int64", set("lgHeader_RunID", std::int64_t{kRun}), {}, no_integer},
      {"run id missing", erase("lgHeader_RunID"), {}, no_integer},
      {"practice", set("lgHeader_RunType", std::string("P")), RunInfoIdentity{SessionKind::Practice, true}},
      {"qualifying", set("lgHeader_RunType", std::string("Q")), RunInfoIdentity{SessionKind::Qualifying, true}},
      {"lower-case kind", set("lgHeader_RunType", std::string("q")), {}, kind_unsupported},
      {"two-letter kind", set("lgHeader_RunType", std::string("PQ")), {}, kind_unsupported},
      {"empty kind", set("lgHeader_RunType", std::string()), {}, kind_unsupported},
      {"kind missing", erase("lgHeader_RunType"), {}, no_text},
      {"kind as a number", set("lgHeader_RunType", std::uint32_t{2}), {}, no_text},
      {"not running, UInt32", set("lgHeader_IsRunning", std::uint32_t{0}), RunInfoIdentity{SessionKind::Race, false}},
      {"running, UInt32", set("lgHeader_IsRunning", std::uint32_t{1}), RunInfoIdentity{SessionKind::Race, true}},
      {"running 2", set("lgHeader_IsRunning", std::uint32_t{2}), {}, bad_running},
      {"running -1", set("lgHeader_IsRunning", std::int32_t{-1}), {}, bad_running},
      {"running as text", set("lgHeader_IsRunning", std::string("1")), {}, no_integer},
      {"running as Int64", set("lgHeader_IsRunning", std::int64_t{1}), {}, no_integer},
      {"running missing", erase("lgHeader_IsRunning"), {}, no_integer},
      // The checks run in a fixed order: the run is told apart before its kind is read.
      {"wrong run and bad kind",
       one_row([](RowCells& c) { c.set("lgHeader_RunID", std::uint32_t{1}).set("lgHeader_RunType", std::string("X")); }),
       {}, protocol("native run differs from requested run")},
      {"bad kind and bad running state",
       one_row([](RowCells& c) { c.set("lgHeader_RunType", std::string("X")).set("lgHeader_IsRunning", std::int32_t{5}); }),
       {}, kind_unsupported},
  };
}

// Each case builds its view and reads its rows for run 12 of "Spring Cup". Success cases compare
// the whole `RunInfoIdentity`.
TEST(RowChecks, ReadRunInfoRow) {
  for (const RunInfoCase& c : run_info_cases()) {
    SCOPED_TRACE(c.name);
    const ViewData view = c.rows();
    const auto result = read_run_info_row(view.batch.rows, kRun, kEvent);
    if (c.identity) {
      ASSERT_TRUE(result.has_value()) << result.error().developer();
      EXPECT_EQ(*result, *c.identity);
    } else {
      expect_failure(result, c.failure);
    }
  }
}

// A wrong type and a missing column give the same message from each reader. `text_column` and
// `required_text_cell` differ only in that message. `count_column` accepts UInt32 values up to
// 4294967295 and an Int32 of 0, and rejects a double, text and a missing column.
TEST(RowChecks, TextAndCountColumnsHaveTheirOwnFailures) {
  const ViewData view = RowCells{{"lgHeader_Run", std::string("Heat 1")},
                                 {"lgHeader_Laps", std::uint32_t{4294967295u}},
                                 {"lgHeader_Pos", std::int32_t{0}},
                                 {"lgHeader_Gap", 1.5}}
                            .view();
  const ViewRow row = view.batch.rows.front();

  EXPECT_EQ(text_column(row, "lgHeader_Run").value(), "Heat 1");
  EXPECT_EQ(required_text_cell(row, "lgHeader_Run").value(), "Heat 1");
  expect_failure(text_column(row, "lgHeader_Laps"), protocol("missing native text column"));
  expect_failure(text_column(row, "lgHeader_Nope"), protocol("missing native text column"));
  expect_failure(required_text_cell(row, "lgHeader_Laps"), protocol("missing required native text cell"));
  expect_failure(required_text_cell(row, "lgHeader_Nope"), protocol("missing required native text cell"));

  EXPECT_EQ(count_column(row, "lgHeader_Laps").value(), 4294967295u);
  EXPECT_EQ(count_column(row, "lgHeader_Pos").value(), 0u);
  expect_failure(count_column(row, "lgHeader_Gap"), protocol("missing native integer column"));
  expect_failure(count_column(row, "lgHeader_Run"), protocol("missing native integer column"));
  expect_failure(count_column(row, "lgHeader_Nope"), protocol("missing native integer column"));
}

// Column labels are not folded for case or trimmed, so these lookups miss.
TEST(RowChecks, LabelsAreComparedByteForByte) {
  const ViewData view = RowCells{{"lgHeader_Run", std::string("Heat 1")}}.view();
  const ViewRow row = view.batch.rows.front();
  expect_failure(text_column(row, "lgheader_run"), protocol("missing native text column"));
  expect_failure(text_column(row, "lgHeader_Run "), protocol("missing native text column"));
}

// `result_id` is a `CellSpec`, so a case can give the ResultID cell a wrong type such as Int32 or
// text.
struct Lap {
  std::uint32_t key;
  test::CellSpec result_id;  // one form for every lap of a case, as in one batch
};

// `results` lists the Results row keys. `selected` lists the lap keys expected back, in order, and
// `failure` overrides it.
struct LapCase {
  std::string name;
  std::vector<std::uint32_t> results;
  std::vector<Lap> laps;
  std::vector<std::uint32_t> selected;  // lap keys, in order; used when there is no failure
  std::optional<Failure> failure;
};

// A lap is kept when its ResultID equals a Results row key, and kept laps stay in their input
// order. Duplicate keys fail in either table, even for laps that would be left out. Results are
// checked before laps, and among laps the first faulty row decides the error. A repeat is found
// even when the keys are out of order.
std::vector<LapCase> lap_cases() {
  using U = std::uint32_t;
  return {
      {"every lap belongs to a result", {1, 2}, {{10, U{1}}, {11, U{2}}, {12, U{1}}}, {10, 11, 12}},
      {"laps of unknown results are left out in order", {1, 2}, {{10, U{1}}, {11, U{9}}, {12, U{2}}, {13, U{0}}},
       {10, 12}},
      {"no results leave every lap out", {}, {{10, U{1}}, {11, U{2}}}, {}},
      {"no laps", {1}, {}, {}},
      {"result id matches a lap key, not a result", {5}, {{1, U{1}}, {5, U{5}}}, {5}},
      {"duplicate results even without laps", {3, 4, 3}, {}, {}, protocol("duplicate Results row key")},
      {"duplicate laps", {1}, {{10, U{1}}, {10, U{1}}}, {}, protocol("duplicate LapTimes row key")},
      {"duplicate lap of an unknown result", {1}, {{10, U{7}}, {10, U{8}}}, {}, protocol("duplicate LapTimes row key")},
      {"lap result id as Int32", {1}, {{10, std::int32_t{1}}}, {}, protocol("lap missing ResultID")},
      {"lap result id as text", {1}, {{10, std::string("1")}}, {}, protocol("lap missing ResultID")},
      {"results checked before laps", {2, 2}, {{10, std::string("x")}}, {}, protocol("duplicate Results row key")},
      {"the first fault among laps wins", {1}, {{10, std::string("x")}, {10, std::string("1")}}, {},
       protocol("lap missing ResultID")},
      {"a repeated key after keys out of order", {1}, {{30, U{1}}, {10, U{1}}, {20, U{1}}, {10, U{1}}}, {},
       protocol("duplicate LapTimes row key")},
      {"a repeat of the first key after it", {1}, {{5, U{1}}, {6, U{1}}, {5, U{1}}}, {},
       protocol("duplicate LapTimes row key")},
      {"runs of laps of one result", {1}, {{10, U{9}}, {11, U{9}}, {12, U{1}}, {13, U{1}}, {14, U{9}}}, {12, 13}},
      {"keys out of order but distinct", {1, 2}, {{30, U{2}}, {10, U{1}}, {20, U{9}}, {40, U{1}}}, {30, 10, 40}},
  };
}

// Results are built from bare keys. Laps are built as key and cell pairs, each holding only a
// `lgHeader_ResultID` cell.
TEST(RowChecks, SelectLapRows) {
  for (const LapCase& c : lap_cases()) {
    SCOPED_TRACE(c.name);
    const ViewData results = test::keyed_rows(c.results);
    std::vector<std::pair<std::uint32_t, RowCells>> lap_rows;
    for (const Lap& lap : c.laps) lap_rows.emplace_back(lap.key, RowCells{{"lgHeader_ResultID", lap.result_id}});
    const ViewData laps = test::view_of(lap_rows);

    const auto selection = select_lap_rows(results.batch.rows, laps.batch.rows);
    if (c.failure) {
      expect_failure(selection, *c.failure);
      continue;
    }
    ASSERT_TRUE(selection.has_value()) << selection.error().developer();
    std::vector<std::uint32_t> keys;
    for (const ViewRow& row : selection->rows) {
      // The selection points into the rows given, so callers can read every cell.
      EXPECT_TRUE(row.cell("lgHeader_ResultID").has_value());
      // The kept rows are identified by their row keys and compared in order with `selected`.
      keys.push_back(row.row_key());
    }
    EXPECT_EQ(keys, c.selected);
    // Every lap not selected counts as excluded. For example, "laps of unknown results are left
    // out in order" has 4 laps and 2 kept, so 2 are excluded.
    EXPECT_EQ(selection->excluded, c.laps.size() - c.selected.size());
  }
}

// Laps built from bare keys have no ResultID cell at all. That gives the same message as a
// ResultID of the wrong type.
TEST(RowChecks, LapWithoutResultIdColumnIsMalformed) {
  const ViewData results = test::keyed_rows({1});
  const ViewData laps = test::keyed_rows({10});
  expect_failure(select_lap_rows(results.batch.rows, laps.batch.rows), protocol("lap missing ResultID"));
}

}  // namespace
}  // namespace tessil
