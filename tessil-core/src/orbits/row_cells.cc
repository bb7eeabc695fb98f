#include "orbits/row_cells.h"

#include <set>
#include <string>
#include <variant>

namespace tessil {
namespace {

const std::string* text_of(const ViewRow& row, std::string_view label) {
  const ViewCell* cell = row.cell(label);
  return cell ? std::get_if<std::string>(&cell->value) : nullptr;
}

}  // namespace

Result<std::string_view> text_column(const ViewRow& row, std::string_view label) {
  const std::string* text = text_of(row, label);
  if (!text) return TessilError::protocol("missing native text column");
  return std::string_view(*text);
}

Result<std::string_view> required_text_cell(const ViewRow& row, std::string_view label) {
  const std::string* text = text_of(row, label);
  if (!text) return TessilError::protocol("missing required native text cell");
  return std::string_view(*text);
}

Result<std::uint32_t> count_column(const ViewRow& row, std::string_view label) {
  const ViewCell* cell = row.cell(label);
  if (cell) {
    if (const auto* u = std::get_if<std::uint32_t>(&cell->value)) return *u;
    if (const auto* i = std::get_if<std::int32_t>(&cell->value)) {
      if (*i < 0) return TessilError::protocol("negative native count");
      return static_cast<std::uint32_t>(*i);
    }
  }
  return TessilError::protocol("missing native integer column");
}

Result<LapSelection> select_lap_rows(std::span<const ViewRow> results, std::span<const ViewRow> lap_times) {
  std::set<std::uint32_t> result_keys;
  for (const ViewRow& row : results) {
    if (!result_keys.insert(row.row_key).second) return TessilError::protocol("duplicate Results row key");
  }

  LapSelection selection;
  std::set<std::uint32_t> lap_keys;
  for (const ViewRow& row : lap_times) {
    if (!lap_keys.insert(row.row_key).second) return TessilError::protocol("duplicate LapTimes row key");
    const ViewCell* cell = row.cell("lgHeader_ResultID");
    const auto* result_id = cell ? std::get_if<std::uint32_t>(&cell->value) : nullptr;
    if (!result_id) return TessilError::protocol("lap missing ResultID");
    if (result_keys.contains(*result_id)) selection.rows.push_back(&row);
  }
  selection.excluded = lap_times.size() - selection.rows.size();
  return selection;
}

}  // namespace tessil
