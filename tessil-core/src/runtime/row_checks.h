#pragma once

#include "base/error.h"
#include "service/model/configuration.h"
#include "orbits/views.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tessil {

// What the single RunInfo row of a run confirms about it.
struct RunInfoIdentity {
  SessionKind kind = SessionKind::Practice;  // practice, qualifying or race
  bool running = false;

  friend bool operator==(const RunInfoIdentity&, const RunInfoIdentity&) = default;
};

// The text of the named Text cell; the view points into `row`.
// Protocol "missing native text column" when absent or of another form.
Result<std::string_view> text_column(const ViewRow& row, std::string_view label);

// As text_column, failing with Protocol "missing required native text cell".
Result<std::string_view> required_text_cell(const ViewRow& row, std::string_view label);

// A UInt32 cell, or an Int32 cell holding 0 or more.
// Protocol "negative native count" or "missing native integer column".
Result<std::uint32_t> count_column(const ViewRow& row, std::string_view label);

// Checks that `rows` (the RunInfo view's first batch) is exactly the one row of
// `native_run_id` in the event named `source_event_name`, and reads its kind and state.
Result<RunInfoIdentity> read_run_info_row(std::span<const ViewRow> rows, std::uint32_t native_run_id,
                                          std::string_view source_event_name);

// The LapTimes rows that belong to a Results row, in their order. The rows point into
// the LapTimes span given.
struct LapSelection {
  std::vector<const ViewRow*> rows;
  std::size_t excluded = 0;  // LapTimes rows whose result is not among the Results rows
};

Result<LapSelection> select_lap_rows(std::span<const ViewRow> results, std::span<const ViewRow> lap_times);

}  // namespace tessil
