#include "runtime/row_checks.h"

#include <set>

namespace tessil {
namespace {

const std::string* text_of(const ViewRow& row, std::string_view label) {
  const ViewCell* cell = row.cell(label);
  return cell ? std::get_if<std::string>(&cell->value) : nullptr;
}

Result<SessionKind> run_type_kind(std::string_view type) {
  if (type == "P") return SessionKind::Practice;
  if (type == "Q") return SessionKind::Qualifying;
  if (type == "R") return SessionKind::Race;
  return TessilError::protocol("unsupported native run kind");
}

Result<bool> is_running(const ViewRow& row) {
  const ViewCell* cell = row.cell("lgHeader_IsRunning");
  std::optional<std::int64_t> value;
  if (cell) {
    if (const auto* u = std::get_if<std::uint32_t>(&cell->value)) value = *u;
    if (const auto* i = std::get_if<std::int32_t>(&cell->value)) value = *i;
  }
  if (!value) return TessilError::protocol("missing native integer column");
  if (*value != 0 && *value != 1) return TessilError::protocol("invalid IsRunning value");
  return *value == 1;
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

Result<RunInfoIdentity> read_run_info_row(std::span<const ViewRow> rows, std::uint32_t native_run_id,
                                          std::string_view source_event_name) {
  if (rows.size() != 1) return TessilError::protocol("native event differs from configured event");
  const ViewRow& row = rows.front();

  auto parent = text_column(row, "lgHeader_ParentEvent");
  if (!parent) return parent.error();
  if (*parent != source_event_name) return TessilError::protocol("native event differs from configured event");

  auto run_id = count_column(row, "lgHeader_RunID");
  if (!run_id) return run_id.error();
  if (*run_id != native_run_id) return TessilError::protocol("native run differs from requested run");

  auto type = text_column(row, "lgHeader_RunType");
  if (!type) return type.error();
  auto kind = run_type_kind(*type);
  if (!kind) return kind.error();

  auto running = is_running(row);
  if (!running) return running.error();
  return RunInfoIdentity{*kind, *running};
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
