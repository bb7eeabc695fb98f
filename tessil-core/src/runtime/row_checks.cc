/*
 * Reads the single RunInfo row of a run, checking the row count, the parent event name and the run
 * id in that order, then maps the run type letter to a SessionKind and reads the running flag.
 */
#include "runtime/row_checks.h"

namespace tessil {
namespace {

Result<SessionKind> run_type_kind(std::string_view type) {
  if (type == "P") return SessionKind::Practice;
  if (type == "Q") return SessionKind::Qualifying;
  if (type == "R") return SessionKind::Race;
  return TessilError::protocol("unsupported native run kind");
}

Result<bool> is_running(const ViewRow& row) {
  const auto cell = row.cell("lgHeader_IsRunning");
  std::optional<std::int64_t> value;
  if (cell) {
    // The flag may come as a signed or unsigned 32-bit value; when both reads succeed, the signed
    // one wins. Only 0 and 1 pass, and an unreadable cell is a protocol error.
    if (const auto u = cell->as<std::uint32_t>()) value = *u;
    if (const auto i = cell->as<std::int32_t>()) value = *i;
  }
  if (!value) return TessilError::protocol("missing native integer column");
  if (*value != 0 && *value != 1) return TessilError::protocol("invalid IsRunning value");
  return *value == 1;
}

}  // namespace

Result<RunInfoIdentity> read_run_info_row(const ViewRows& rows, std::uint32_t native_run_id,
                                          std::string_view source_event_name) {
  // Zero rows and several rows both give the event-mismatch error.
  if (rows.size() != 1) return TessilError::protocol("native event differs from configured event");
  const ViewRow row = rows.front();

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

}  // namespace tessil
