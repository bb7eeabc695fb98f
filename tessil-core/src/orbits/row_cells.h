#pragma once

#include "base/error.h"
#include "orbits/views.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tessil {

// The text of the named Text cell; the view points into `row`.
// Protocol "missing native text column" when absent or of another form.
Result<std::string_view> text_column(const ViewRow& row, std::string_view label);

// As text_column, failing with Protocol "missing required native text cell".
Result<std::string_view> required_text_cell(const ViewRow& row, std::string_view label);

// A UInt32 cell, or an Int32 cell holding 0 or more.
// Protocol "negative native count" or "missing native integer column".
Result<std::uint32_t> count_column(const ViewRow& row, std::string_view label);

// The LapTimes rows that belong to a Results row, in their order. The rows point into
// the LapTimes span given.
struct LapSelection {
  std::vector<const ViewRow*> rows;
  std::size_t excluded = 0;  // LapTimes rows whose result is not among the Results rows
};

Result<LapSelection> select_lap_rows(std::span<const ViewRow> results, std::span<const ViewRow> lap_times);

}  // namespace tessil
