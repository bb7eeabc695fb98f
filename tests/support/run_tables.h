/*
 * Builds test_orbits tables shaped like what a run snapshot reads: a Results table with one ranked
 * row per key, a LapTimes table whose lap numbers count up per result, and a RunInfo table
 * extended with optional start and schedule columns. Every raw value is derived from the row key
 * so a test can predict it, while the display strings are fixed and do not follow the raw numbers.
 */
#pragma once

// Results and LapTimes tables for the test Orbits server with every column a run
// snapshot needs, and RunInfo tables with optional dates.

#include "support/orbits_server.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessil::test {

// One Results row per key: transponders, place, times, laps, number, name and class.
inline test_orbits::Table snapshot_results_table(const std::vector<std::uint32_t>& keys) {
  using namespace test_orbits;
  Table t;
  t.columns = {{"lgHeader_Car_Transponders", cell_type::kList}, {"lgHeader_Pos", cell_type::kUInt32},
               {"lgHeader_Status", cell_type::kText},           {"lgHeader_BestTm", cell_type::kInt64},
               {"lgHeader_TotalTm", cell_type::kInt64},         {"lgHeader_Laps", cell_type::kUInt32},
               {"lgHeader_No", cell_type::kText},               {"lgHeader_Name", cell_type::kText},
               {"lgHeader_Class", cell_type::kText}};
  // Places follow the order of `keys`, not their values: keys {7, 3} give place 1 to key 7 and
  // place 2 to key 3.
  std::uint32_t pos = 1;
  for (std::uint32_t k : keys) {
    // Two transponder numbers per row, derived from the key: key 2 gives {2000, 2001}.
    Cell transponders = list_cell({k * 1000, k * 1000 + 1});
    transponders.display = "T" + std::to_string(k);
    Cell best = i64_cell(61'234'000);
    best.display = "1:01.234";
    Cell total = i64_cell(305'000'000);
    total.display = "5:05";
    t.rows.push_back(Row{k,
                         {{"lgHeader_Car_Transponders", transponders},
                          {"lgHeader_Pos", u32_cell(pos++)},
                          {"lgHeader_Status", text_cell("Active")},
                          {"lgHeader_BestTm", best},
                          {"lgHeader_TotalTm", total},
                          {"lgHeader_Laps", u32_cell(5)},
                          {"lgHeader_No", text_cell(std::to_string(k + 100))},
                          {"lgHeader_Name", text_cell("Rider " + std::to_string(k))},
                          {"lgHeader_Class", text_cell("MX1")}}});
  }
  return t;
}

// LapTimes rows {row key, result id}, numbered per result from 1.
inline test_orbits::Table snapshot_lap_times_table(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& laps) {
  using namespace test_orbits;
  Table t;
  t.columns = {{"lgHeader_ResultID", cell_type::kUInt32}, {"lgHeader_RMFlags", cell_type::kInt32},
               {"lgHeader_Lap", cell_type::kUInt32},      {"lgHeader_Laptime", cell_type::kInt64},
               {"lgHeader_TimeOfDay", cell_type::kInt64}};
  // Counts the laps seen so far for each result id; operator[] starts a new result at 0, so its
  // first lap becomes 1.
  std::map<std::uint32_t, std::uint32_t> lap_of;
  for (const auto& [key, result] : laps) {
    // Adding the key keeps every row's raw lap time distinct while the display stays "1:00".
    Cell lap_time = i64_cell(60'000'000 + key);
    lap_time.display = "1:00";
    Cell time_of_day = i64_cell(36'000'000'000 + key);
    time_of_day.display = "10:00:00";
    // Example: {{1,1},{2,2},{3,1}} gives lap numbers 1, 1, 2, because keys 1 and 3 share result 1.
    t.rows.push_back(Row{key,
                         {{"lgHeader_ResultID", u32_cell(result)},
                          {"lgHeader_RMFlags", i32_cell(4)},
                          {"lgHeader_Lap", u32_cell(++lap_of[result])},
                          {"lgHeader_Laptime", lap_time},
                          {"lgHeader_TimeOfDay", time_of_day}}});
  }
  return t;
}

// A RunInfo table, with lgHeader_StartTime (local microseconds) and
// lgHeader_DateTime (UTC seconds) columns when given.
inline test_orbits::Table dated_run_info_table(const test_orbits::RunInfoSpec& info,
                                               std::optional<std::int64_t> start_time_us,
                                               std::optional<std::uint32_t> scheduled_at) {
  using namespace test_orbits;
  // The optional cells are written into row 0, so run_info_table must yield at least one row.
  Table t = run_info_table(info);
  if (start_time_us) {
    t.columns.push_back({"lgHeader_StartTime", cell_type::kInt64});
    t.rows[0].cells["lgHeader_StartTime"] = i64_cell(*start_time_us);
  }
  if (scheduled_at) {
    t.columns.push_back({"lgHeader_DateTime", cell_type::kUInt32c});
    t.rows[0].cells["lgHeader_DateTime"] = u32_cell(*scheduled_at);
  }
  return t;
}

}  // namespace tessil::test
