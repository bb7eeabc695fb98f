#pragma once

#include "base/error.h"
#include "orbits/views.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tessil {

// The rules on one cell, which may be missing (a column the view does not have). Rows
// of one batch share their columns, so a caller reading many rows finds the column
// once (ViewRows::column) and passes each row's cell here.

// Its text. Protocol "missing native text column" when missing or of another form.
Result<std::string_view> text_of(std::optional<ViewCell> cell);
// A UInt32 cell, or an Int32 cell holding 0 or more.
// Protocol "negative native count" or "missing native integer column".
Result<std::uint32_t> count_of(std::optional<ViewCell> cell);

// The same rules on the named cell of one row; the text points into the row's batch.
Result<std::string_view> text_column(const ViewRow& row, std::string_view label);
// As text_column, failing with Protocol "missing required native text cell".
Result<std::string_view> required_text_cell(const ViewRow& row, std::string_view label);
Result<std::uint32_t> count_column(const ViewRow& row, std::string_view label);

// The LapTimes rows that belong to a Results row, in their order; the rows point into
// the LapTimes batch given.
struct LapSelection {
  std::vector<ViewRow> rows;
  std::size_t excluded = 0;  // LapTimes rows whose result is not among the Results rows
};

Result<LapSelection> select_lap_rows(const ViewRows& results, const ViewRows& lap_times);

}  // namespace tessil
