#pragma once

// Decoded view rows built from labelled cells: the cells become the descriptor and
// batch that Orbits would send (written by the test Orbits server's encoder) and are
// decoded by the client's own decoder, so that the checks on rows can be exercised
// one cell at a time on rows exactly as the collector receives them.

#include "orbits/request.h"
#include "orbits/views.h"
#include "support/orbits_server.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessil::test {

// A cell's value as a test gives it: the forms of CellValue, with owned texts and lists.
// The form decides the column's cell type (UInt32 0, Int32 1, Float64 2, Text 3,
// Int64 4, Composite 5, UInt32List 9).
using CellSpec = test_orbits::CellData;

// The cells of one row by label, in column order; edited freely before the row is built.
class RowCells {
 public:
  struct Entry {
    std::string label;
    CellSpec value;
    std::string display = "shown";  // sent with every cell but a text cell
  };

  RowCells() = default;
  RowCells(std::initializer_list<std::pair<std::string, CellSpec>> cells);

  // Replaces the cell of that label, or appends it as a new column.
  RowCells& set(std::string_view label, CellSpec value);
  // The display text of the cell of that label.
  RowCells& display(std::string_view label, std::string text);
  // Leaves the column out altogether.
  RowCells& erase(std::string_view label);

  // The view of one row of these cells.
  ViewData view(std::uint32_t row_key = 0) const;

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// One view of several rows (key, cells). The columns are those of the first row; every
// row must have the same labels in the same forms, as every row of a batch does.
ViewData view_of(const std::vector<std::pair<std::uint32_t, RowCells>>& rows);
// Rows keyed 1, 2, ... in order.
ViewData view_of(const std::vector<RowCells>& rows);

// Rows with these keys and no cells (Results rows for the lap selection).
ViewData keyed_rows(const std::vector<std::uint32_t>& keys);

// A descriptor with these columns (label, cell type), indexed from 0.
ViewDescriptor descriptor_of(std::initializer_list<std::pair<std::string, std::uint8_t>> columns);

}  // namespace tessil::test
