#pragma once

// Decoded view rows and descriptors built directly in tests, so that the checks
// on rows can be exercised without a wire payload.

#include "orbits/views.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessil::test {

// The cells of one row by label, in column order; edited freely before the row is built.
class RowCells {
 public:
  RowCells() = default;
  RowCells(std::initializer_list<std::pair<std::string, CellValue>> cells);

  // Replaces the cell of that label, or appends it as a new column.
  RowCells& set(std::string_view label, CellValue value);
  // Leaves the column out altogether.
  RowCells& erase(std::string_view label);

  ViewRow row(std::uint32_t row_key = 0) const;

 private:
  std::vector<std::pair<std::string, CellValue>> cells_;
};

// A row with one cell per label, in the labels' order; rows of one layout can share labels.
ViewRow row_of(std::shared_ptr<const ColumnLabels> labels, std::vector<CellValue> values, std::uint32_t row_key = 0);

// A row whose only cell is lgHeader_ResultID (a LapTimes row) or none (a Results row).
ViewRow keyed_row(std::uint32_t row_key);
ViewRow lap_row(std::uint32_t row_key, CellValue result_id);

// A descriptor with these columns (label, cell type), indexed from 0.
ViewDescriptor descriptor_of(std::initializer_list<std::pair<std::string, std::uint8_t>> columns);

}  // namespace tessil::test
