#include "support/view_rows.h"

#include <algorithm>
#include <memory>

namespace tessil::test {

RowCells::RowCells(std::initializer_list<std::pair<std::string, CellValue>> cells) : cells_(cells) {}

RowCells& RowCells::set(std::string_view label, CellValue value) {
  auto found = std::ranges::find(cells_, label, &std::pair<std::string, CellValue>::first);
  if (found == cells_.end()) {
    cells_.emplace_back(std::string(label), std::move(value));
  } else {
    found->second = std::move(value);
  }
  return *this;
}

RowCells& RowCells::erase(std::string_view label) {
  std::erase_if(cells_, [&](const auto& cell) { return cell.first == label; });
  return *this;
}

ViewRow RowCells::row(std::uint32_t row_key) const {
  std::vector<std::string> labels;
  std::vector<CellValue> values;
  for (const auto& [label, value] : cells_) {
    labels.push_back(label);
    values.push_back(value);
  }
  return row_of(std::make_shared<const ColumnLabels>(std::move(labels)), std::move(values), row_key);
}

ViewRow row_of(std::shared_ptr<const ColumnLabels> labels, std::vector<CellValue> values, std::uint32_t row_key) {
  ViewRow row;
  row.row_key = row_key;
  row.columns = std::move(labels);
  row.cells.reserve(values.size());
  for (CellValue& value : values) {
    ViewCell cell;
    // Orbits sends a display text with every cell but a text cell.
    if (!std::holds_alternative<std::string>(value)) cell.display = "shown";
    cell.value = std::move(value);
    row.cells.push_back(std::move(cell));
  }
  return row;
}

ViewRow keyed_row(std::uint32_t row_key) { return RowCells{}.row(row_key); }

ViewRow lap_row(std::uint32_t row_key, CellValue result_id) {
  return RowCells{{"lgHeader_ResultID", std::move(result_id)}}.row(row_key);
}

ViewDescriptor descriptor_of(std::initializer_list<std::pair<std::string, std::uint8_t>> columns) {
  ViewDescriptor descriptor;
  std::uint32_t index = 0;
  for (const auto& [label, cell_type] : columns) {
    ViewColumn column;
    column.index = index++;
    column.cell_type = cell_type;
    column.label = label;
    descriptor.columns.push_back(std::move(column));
  }
  return descriptor;
}

}  // namespace tessil::test
