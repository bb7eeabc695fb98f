/*
 * Turns two view batches, one of events and one of runs, into a NativeInventory, and from it
 * builds a catalogue of root events with their runs. decode_native_metadata checks row counts and
 * required columns, decodes every row with strict cell checks and unique identities, then walks
 * each event's parent chain. It builds the catalogue once only to apply the catalogue's limits.
 * check_event_hierarchy, collect_native_events and build_native_inventory share one rule: a chain
 * ends at an event whose parent is kNativeNoId, within 16 links.
 */
#include "orbits/metadata.h"

#include "orbits/text_checks.h"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

namespace tessil {
namespace {

// Limits on batch sizes, parent chain length, root events, runs under one root, and name length in
// bytes.
constexpr std::size_t kMaxEventRows = 20000;
constexpr std::size_t kMaxRunRows = 4096;
constexpr std::size_t kMaxHierarchyDepth = 16;
constexpr std::size_t kMaxRootEvents = 128;
constexpr std::size_t kMaxRunsPerRoot = 256;
constexpr std::size_t kMaxNameBytes = 256;

// Cell type codes that the required columns must carry in their descriptors.
constexpr std::uint8_t kCellU32 = 0;
constexpr std::uint8_t kCellI32 = 1;
constexpr std::uint8_t kCellText = 3;
constexpr std::uint8_t kCellDate = 7;
constexpr std::uint8_t kCellDateTime = 8;

struct RequiredColumn {
  std::string_view label;
  std::uint8_t cell_type;
};

// Each label must be present with exactly this cell type; the descriptor may have more columns, in
// any order.
constexpr std::array<RequiredColumn, 5> kEventColumns{{
    {"lgHeader_UniqueID", kCellU32},
    {"lgHeader_ParentEventID", kCellU32},
    {"lgHeader_Name", kCellText},
    {"lgHeader_ShortName", kCellText},
    {"lgHeader_Date", kCellDate},
}};

constexpr std::array<RequiredColumn, 7> kRunColumns{{
    {"lgHeader_UniqueID", kCellU32},
    {"lgHeader_EventID", kCellU32},
    {"lgHeader_Name", kCellText},
    {"lgHeader_IsRunning", kCellI32},
    {"lgHeader_HasData", kCellI32},
    {"lgHeader_Type", kCellU32},
    {"lgHeader_DateTime", kCellDateTime},
}};

// True when every required column is matched by some descriptor column with the same label and the
// same cell type.
bool has_required_columns(const ViewDescriptor& descriptor, std::span<const RequiredColumn> required) {
  return std::ranges::all_of(required, [&](const RequiredColumn& want) {
    return std::ranges::any_of(descriptor.columns, [&](const ViewColumn& column) {
      return column.label == want.label && column.cell_type == want.cell_type;
    });
  });
}

// An absent cell, or one that does not read as u32, is a protocol error.
Result<std::uint32_t> metadata_integer(std::optional<ViewCell> cell) {
  const auto value = cell ? cell->as<std::uint32_t>() : std::nullopt;
  if (!value) return TessilError::protocol("missing native metadata integer");
  return *value;
}

Result<bool> metadata_boolean(std::optional<ViewCell> cell) {
  const auto value = cell ? cell->as<std::int32_t>() : std::nullopt;
  // Only 0 and 1 are accepted; e.g. 2, or a cell that is not i32, fails.
  if (!value || (*value != 0 && *value != 1)) return TessilError::protocol("invalid native metadata boolean");
  return *value == 1;
}

Result<std::string> metadata_name(std::optional<ViewCell> cell) {
  const auto text = cell ? cell->as<std::string_view>() : std::nullopt;
  if (!text) return TessilError::protocol("missing required native text cell");
  // Names longer than 256 bytes, or ones that is_blank or has_unprintable flags, are a Bound error
  // rather than a protocol error.
  if (text->size() > kMaxNameBytes || is_blank(*text) || has_unprintable(*text)) {
    return TessilError::bound("native metadata name");
  }
  return std::string(*text);
}

// Both 0 and kNativeNoId are refused as identities.
bool is_valid_id(std::uint32_t id) { return id != 0 && id != kNativeNoId; }

// Types other than 0, 1 and 2 give no kind; build_native_inventory then leaves that run out and
// marks its root incomplete rather than failing.
std::optional<SessionKind> run_kind(std::uint32_t type) {
  switch (type) {
    case 0: return SessionKind::Practice;
    case 1: return SessionKind::Qualifying;
    case 2: return SessionKind::Race;
    default: return std::nullopt;
  }
}

// Columns are looked up once for the batch. The first bad row ends decoding. Parents are not
// checked here, since the hierarchy is walked after all rows are in.
Status decode_events(const ViewRows& rows, NativeInventory& inventory) {
  const ColumnRef id_column = rows.column("lgHeader_UniqueID");
  const ColumnRef parent_column = rows.column("lgHeader_ParentEventID");
  const ColumnRef name_column = rows.column("lgHeader_Name");
  for (const ViewRow row : rows) {
    auto id = metadata_integer(row.cell(id_column));
    if (!id) return id.error();
    auto parent = metadata_integer(row.cell(parent_column));
    if (!parent) return parent.error();
    auto name = metadata_name(row.cell(name_column));
    if (!name) return name.error();
    if (!is_valid_id(*id) ||
        !inventory.events.try_emplace(*id, NativeEvent{std::move(*name), *parent}).second) {
      return TessilError::protocol("duplicate or invalid native event identity");
    }
  }
  return {};
}

// The cells a run is read from, found once for the whole batch.
struct RunColumns {
  // Lookups are done once so that each row reads its cells through the found refs.
  explicit RunColumns(const ViewRows& rows)
      : id(rows.column("lgHeader_UniqueID")),
        type(rows.column("lgHeader_Type")),
        has_data(rows.column("lgHeader_HasData")),
        date_time(rows.column("lgHeader_DateTime")),
        event_id(rows.column("lgHeader_EventID")),
        name(rows.column("lgHeader_Name")),
        running(rows.column("lgHeader_IsRunning")) {}

  ColumnRef id, type, has_data, date_time, event_id, name, running;
};

// id is written only after every cell has decoded, so a failing row leaves it as the caller set
// it.
Result<NativeRun> decode_run(const ViewRow& row, const RunColumns& columns, std::uint32_t& id) {
  auto unique_id = metadata_integer(row.cell(columns.id));
  if (!unique_id) return unique_id.error();
  auto type = metadata_integer(row.cell(columns.type));
  if (!type) return type.error();
  auto has_data = metadata_boolean(row.cell(columns.has_data));
  if (!has_data) return has_data.error();
  auto date_time = metadata_integer(row.cell(columns.date_time));
  if (!date_time) return date_time.error();
  auto event_id = metadata_integer(row.cell(columns.event_id));
  if (!event_id) return event_id.error();
  auto name = metadata_name(row.cell(columns.name));
  if (!name) return name.error();
  auto running = metadata_boolean(row.cell(columns.running));
  if (!running) return running.error();

  id = *unique_id;
  NativeRun run;
  run.name = std::move(*name);
  // A date_time of 0 or kNativeNoId leaves scheduled_at unset instead of storing it.
  if (is_valid_id(*date_time)) run.scheduled_at = *date_time;
  run.event_id = *event_id;
  run.running = *running;
  run.kind = run_kind(*type);
  return run;
}

// A run's event_id is not checked here; collect_native_events checks it by walking its hierarchy.
Status decode_runs(const ViewRows& rows, NativeInventory& inventory) {
  const RunColumns columns(rows);
  for (const ViewRow row : rows) {
    std::uint32_t id = 0;
    auto run = decode_run(row, columns, id);
    if (!run) return run.error();
    if (!is_valid_id(id) || !inventory.runs.try_emplace(id, std::move(*run)).second) {
      return TessilError::protocol("duplicate or invalid native run identity");
    }
  }
  return {};
}

}  // namespace

Result<NativeInventory> decode_native_metadata(const ViewDescriptor& events_descriptor, const ViewBatch& events,
                                               const ViewDescriptor& runs_descriptor, const ViewBatch& runs) {
  // Checks run in order: event row count, event columns, run row count, run columns, all before
  // any row is decoded.
  if (events.rows.size() > kMaxEventRows) return TessilError::bound("native metadata rows");
  if (!has_required_columns(events_descriptor, kEventColumns)) {
    return TessilError::protocol("unsupported native metadata descriptor");
  }
  if (runs.rows.size() > kMaxRunRows) return TessilError::bound("native metadata rows");
  if (!has_required_columns(runs_descriptor, kRunColumns)) {
    return TessilError::protocol("unsupported native metadata descriptor");
  }

  NativeInventory inventory;
  if (auto decoded = decode_events(events.rows, inventory); !decoded) return decoded.error();
  if (auto decoded = decode_runs(runs.rows, inventory); !decoded) return decoded.error();
  // Every event's chain is walked, so an event with a missing or cyclic parent fails the batch
  // even when no run refers to it.
  for (const auto& [id, event] : inventory.events) {
    if (auto root = check_event_hierarchy(inventory.events, id); !root) return root.error();
  }
  // Built only to enforce the catalogue's limits; the collector builds its own copy.
  if (auto catalogue = build_native_inventory(inventory); !catalogue) return catalogue.error();
  return inventory;
}

Result<std::string> native_metadata_name(const ViewRow& row) { return metadata_name(row.cell("lgHeader_Name")); }

// Follows parent links from event_id up to the event whose parent is kNativeNoId and returns that
// root's id. E.g. 5 to 3 to 1, with 1's parent kNativeNoId, visits [5, 3, 1] and returns 1; 5 to 3
// to 5 is a cycle. Sixteen events visited without a root is a Bound error, and an unknown starting
// id fails as a missing parent.
Result<std::uint32_t> check_event_hierarchy(const std::map<std::uint32_t, NativeEvent>& events,
                                            std::uint32_t event_id) {
  // The chain is at most kMaxHierarchyDepth long, so a fixed array serves as the visited set.
  std::array<std::uint32_t, kMaxHierarchyDepth> visited{};
  std::size_t count = 0;
  std::uint32_t id = event_id;
  for (;;) {
    // A linear search is enough for at most 16 entries.
    if (std::find(visited.begin(), visited.begin() + count, id) != visited.begin() + count) {
      return TessilError::protocol("cyclic native event hierarchy");
    }
    const auto found = events.find(id);
    if (found == events.end()) return TessilError::protocol("missing native event parent");
    visited[count++] = id;
    if (found->second.parent_id == kNativeNoId) return id;
    if (count == kMaxHierarchyDepth) return TessilError::bound("native event hierarchy depth");
    id = found->second.parent_id;
  }
}

// For each run, records its event path from root down to the run's event, keyed by (root, run id);
// e.g. a run in event 5 under 3 under 1 gets path [1, 3, 5]. The map orders the entries by root,
// then by run.
Result<NativeEventPaths> collect_native_events(const NativeInventory& inventory) {
  NativeEventPaths paths;
  for (const auto& [run_id, run] : inventory.runs) {
    auto root = check_event_hierarchy(inventory.events, run.event_id);
    if (!root) return root.error();
    std::vector<std::uint32_t> path;
    // Every id on this chain was found by check_event_hierarchy just above, so at() finds each
    // one.
    for (std::uint32_t id = run.event_id;; id = inventory.events.at(id).parent_id) {
      path.push_back(id);
      if (id == *root) break;
    }
    std::ranges::reverse(path);
    paths.emplace(std::pair{*root, run_id}, std::move(path));
  }
  return paths;
}

// Root events are taken in ascending id order from the map, so the catalogue is sorted by
// native_event_id, which the lower_bound below relies on.
Result<std::vector<TessilCatalogueEvent>> build_native_inventory(const NativeInventory& inventory) {
  std::vector<TessilCatalogueEvent> catalogue;
  for (const auto& [id, event] : inventory.events) {
    if (event.parent_id != kNativeNoId) continue;
    // A 129th root event fails the whole build.
    if (catalogue.size() == kMaxRootEvents) return TessilError::bound("native inventory events");
    TessilCatalogueEvent entry;
    entry.native_event_id = id;
    entry.source_event_name = event.name;
    entry.catalogue_complete = true;
    catalogue.push_back(std::move(entry));
  }

  auto paths = collect_native_events(inventory);
  if (!paths) return paths.error();

  std::vector<std::size_t> runs_per_root(catalogue.size(), 0);
  for (const auto& [key, path] : *paths) {
    const auto [root_id, run_id] = key;
    // The root returned by check_event_hierarchy has parent kNativeNoId, so it was put into the
    // catalogue above and lower_bound finds it exactly.
    const auto root = std::ranges::lower_bound(catalogue, root_id, {}, &TessilCatalogueEvent::native_event_id);
    const auto slot = static_cast<std::size_t>(root - catalogue.begin());
    // A run is counted before its kind is looked at, so runs left out for an unknown kind still
    // count toward the 256 per root.
    if (++runs_per_root[slot] > kMaxRunsPerRoot) return TessilError::bound("native event runs");

    const NativeRun& run = inventory.runs.at(run_id);
    if (!run.kind) {
      root->catalogue_complete = false;
      continue;
    }
    TessilSourceRun source;
    source.native_identity = path;
    source.native_run_id = run_id;
    source.name = run.name;
    // group_name is set only when the run sits under a non-root event, from that event's own name.
    if (run.event_id != root_id) source.group_name = inventory.events.at(run.event_id).name;
    source.kind = *run.kind;
    source.running = run.running;
    source.scheduled_at_unix_seconds = run.scheduled_at;
    root->runs.push_back(std::move(source));
  }
  return catalogue;
}

}  // namespace tessil
