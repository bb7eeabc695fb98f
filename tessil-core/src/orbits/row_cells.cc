#include "orbits/row_cells.h"

#include <algorithm>
#include <unordered_set>

namespace tessil {
namespace {

std::optional<std::string_view> text_value(std::optional<ViewCell> cell) {
  if (!cell) return std::nullopt;
  return cell->as<std::string_view>();
}

// Whether each row key is new among those seen so far. Orbits sends keys in ascending
// order as a rule, and then a key above the last one is new without remembering any;
// from the first key out of order on, the keys seen are kept in a set.
class NewKeys {
 public:
  explicit NewKeys(const ViewRows& rows) : rows_(rows) {}

  bool insert(std::size_t row, std::uint32_t key) {
    if (!seen_) {
      if (row == 0 || key > last_) {
        last_ = key;
        return true;
      }
      // Every earlier key was ascending, so they are all distinct.
      seen_.emplace();
      seen_->reserve(rows_.size());
      for (std::size_t i = 0; i < row; ++i) seen_->insert(rows_[i].row_key());
    }
    return seen_->insert(key).second;
  }

 private:
  const ViewRows& rows_;
  std::uint32_t last_ = 0;
  std::optional<std::unordered_set<std::uint32_t>> seen_;
};

}  // namespace

Result<std::string_view> text_of(std::optional<ViewCell> cell) {
  auto text = text_value(cell);
  if (!text) return TessilError::protocol("missing native text column");
  return *text;
}

Result<std::uint32_t> count_of(std::optional<ViewCell> cell) {
  if (cell) {
    if (auto u = cell->as<std::uint32_t>()) return *u;
    if (auto i = cell->as<std::int32_t>()) {
      if (*i < 0) return TessilError::protocol("negative native count");
      return static_cast<std::uint32_t>(*i);
    }
  }
  return TessilError::protocol("missing native integer column");
}

Result<std::string_view> text_column(const ViewRow& row, std::string_view label) { return text_of(row.cell(label)); }

Result<std::string_view> required_text_cell(const ViewRow& row, std::string_view label) {
  auto text = text_value(row.cell(label));
  if (!text) return TessilError::protocol("missing required native text cell");
  return *text;
}

Result<std::uint32_t> count_column(const ViewRow& row, std::string_view label) { return count_of(row.cell(label)); }

Result<LapSelection> select_lap_rows(const ViewRows& results, const ViewRows& lap_times) {
  // Sorted, the Results keys show any repeat side by side and can be searched.
  std::vector<std::uint32_t> result_keys;
  result_keys.reserve(results.size());
  for (const ViewRow row : results) result_keys.push_back(row.row_key());
  std::sort(result_keys.begin(), result_keys.end());
  if (std::adjacent_find(result_keys.begin(), result_keys.end()) != result_keys.end()) {
    return TessilError::protocol("duplicate Results row key");
  }

  LapSelection selection;
  selection.rows.reserve(lap_times.size());
  const ColumnRef result_column = lap_times.column("lgHeader_ResultID");
  NewKeys lap_keys(lap_times);
  // Laps of one result often follow each other: the last answer is kept.
  std::optional<std::uint32_t> last_result;
  bool last_known = false;
  for (std::size_t i = 0; i < lap_times.size(); ++i) {
    const ViewRow row = lap_times[i];
    if (!lap_keys.insert(i, row.row_key())) return TessilError::protocol("duplicate LapTimes row key");
    const auto cell = row.cell(result_column);
    const auto result_id = cell ? cell->as<std::uint32_t>() : std::nullopt;
    if (!result_id) return TessilError::protocol("lap missing ResultID");
    if (result_id != last_result) {
      last_result = result_id;
      last_known = std::binary_search(result_keys.begin(), result_keys.end(), *result_id);
    }
    if (last_known) selection.rows.push_back(row);
  }
  selection.excluded = lap_times.size() - selection.rows.size();
  return selection;
}

}  // namespace tessil
