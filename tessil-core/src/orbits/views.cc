#include "orbits/views.h"

#include "orbits/cursor.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tessil {

namespace {

using Payload = std::span<const std::uint8_t>;

// Reserves room for `count` elements only when the remaining payload could hold that
// many of at least `min_size` bytes each; a hostile count then grows the container
// only as fast as real elements are decoded.
template <class Container>
void reserve_within(Container& c, std::uint64_t count, const PayloadCursor& cur, std::uint64_t min_size) {
  if (min_size == 0) min_size = 1;
  if (count <= cur.remaining() / min_size) c.reserve(count);
}

#define TRY_ASSIGN(var, expr)              \
  auto var##_r = (expr);                   \
  if (!var##_r) return var##_r.error();    \
  auto var = std::move(*var##_r)

TessilError trailing_bytes() { return TessilError::protocol("unexpected trailing bytes"); }

std::uint32_t u32_at(Payload p, std::size_t offset) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[offset + i]) << (8 * i);
  return v;
}

std::uint64_t u64_at(Payload p, std::size_t offset) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[offset + i]) << (8 * i);
  return v;
}

void put_str32(Bytes& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// ---- directory

constexpr std::string_view kResultManager = "Result Manager";
constexpr std::uint8_t kDirectoryMarker = 0x16;

Result<DirectoryModule> read_module(PayloadCursor& cur) {
  TRY_ASSIGN(id, cur.read_u16());
  TRY_ASSIGN(name, cur.read_string());
  TRY_ASSIGN(flags_a, cur.read_u32());
  TRY_ASSIGN(flags_b, cur.read_u32());
  return DirectoryModule{id, std::move(name), flags_a, flags_b};
}

// ---- descriptor and batch

Result<ViewColumn> read_column(PayloadCursor& cur) {
  ViewColumn c;
  TRY_ASSIGN(index, cur.read_u32());
  TRY_ASSIGN(attr_a, cur.read_u8());
  TRY_ASSIGN(cell_type, cur.read_u8());
  TRY_ASSIGN(text, cur.read_string());
  TRY_ASSIGN(label, cur.read_string());
  TRY_ASSIGN(attr_b, cur.read_u32());
  TRY_ASSIGN(attr_c, cur.read_u8());
  TRY_ASSIGN(attr_d, cur.read_u8());
  return ViewColumn{index, attr_a, cell_type, std::move(text), std::move(label), attr_b, attr_c, attr_d};
}

constexpr std::uint8_t kTextCell = 3;
constexpr std::uint8_t kFloatCell = 2;
constexpr std::uint8_t kListCell = 9;
constexpr std::size_t kRowHeadSize = 14;

// The fewest bytes a cell of that type takes on the wire (0 for a type that is refused).
std::uint64_t min_cell_size(std::uint8_t type) {
  constexpr std::uint64_t flag = 1, display = 4;
  switch (type) {
    case 0: case 1: case 7: case 8: return 4 + flag + display;
    case 2: case 4: case 6: return 8 + flag + display;
    case kTextCell: return 4 + flag;
    case 5: return 19 + flag + display;
    case kListCell: return 4 + flag + display;
    default: return 0;
  }
}

bool finite_bits(std::uint64_t bits) { return (bits & 0x7FF0'0000'0000'0000ull) != 0x7FF0'0000'0000'0000ull; }

Result<CellValue> read_value(PayloadCursor& cur, std::uint8_t type) {
  switch (type) {
    case 0: case 7: case 8: {
      TRY_ASSIGN(v, cur.read_u32());
      return CellValue(v);
    }
    case 1: {
      TRY_ASSIGN(v, cur.read_i32());
      return CellValue(v);
    }
    case kFloatCell: {
      TRY_ASSIGN(bits, cur.read_u64());
      if (!finite_bits(bits)) return TessilError::protocol("non-finite numeric cell");
      return CellValue(std::bit_cast<double>(bits));
    }
    case 4: case 6: {
      TRY_ASSIGN(v, cur.read_i64());
      return CellValue(v);
    }
    case 5: {
      Composite c;
      TRY_ASSIGN(a, cur.read_u64());
      TRY_ASSIGN(b, cur.read_u64());
      TRY_ASSIGN(pc, cur.read_u8());
      TRY_ASSIGN(pd, cur.read_u8());
      TRY_ASSIGN(pe, cur.read_u8());
      c = Composite{a, b, pc, pd, pe};
      return CellValue(c);
    }
    default:
      return TessilError::protocol("unsupported cell type");
  }
}

// A list cell: count, flag, the u32 elements, then the display text.
Result<ViewCell> read_list_cell(PayloadCursor& cur) {
  TRY_ASSIGN(n, cur.read_item_count());
  TRY_ASSIGN(flag, cur.read_u8());
  TRY_ASSIGN(raw, cur.read_bytes(std::size_t{n} * 4));
  std::vector<std::uint32_t> list(n);
  for (std::size_t i = 0; i < n; ++i) list[i] = u32_at(raw, i * 4);
  TRY_ASSIGN(display, cur.read_string());
  return ViewCell{std::move(display), CellValue(std::move(list)), flag};
}

Result<ViewCell> read_cell(PayloadCursor& cur, std::uint8_t type) {
  if (type == kTextCell) {
    TRY_ASSIGN(text, cur.read_string());
    TRY_ASSIGN(flag, cur.read_u8());
    return ViewCell{std::nullopt, CellValue(std::move(text)), flag};
  }
  if (type == kListCell) return read_list_cell(cur);
  TRY_ASSIGN(value, read_value(cur, type));
  TRY_ASSIGN(flag, cur.read_u8());
  TRY_ASSIGN(display, cur.read_string());
  return ViewCell{std::move(display), std::move(value), flag};
}

Result<ViewRow> read_row(PayloadCursor& cur, const ViewDescriptor& d,
                         const std::shared_ptr<const ColumnLabels>& labels, std::uint64_t min_row_size) {
  ViewRow row;
  TRY_ASSIGN(key, cur.read_u32());
  TRY_ASSIGN(aux_a, cur.read_u32());
  TRY_ASSIGN(aux_b, cur.read_u16());
  TRY_ASSIGN(aux_c, cur.read_u32());
  row.row_key = key;
  row.row_aux_a = aux_a;
  row.row_aux_b = aux_b;
  row.row_aux_c = aux_c;
  row.columns = labels;
  if (min_row_size - kRowHeadSize <= cur.remaining()) row.cells.reserve(d.columns.size());
  for (const ViewColumn& column : d.columns) {
    TRY_ASSIGN(cell, read_cell(cur, column.cell_type));
    row.cells.push_back(std::move(cell));
  }
  return row;
}

Result<BatchItem> read_item(PayloadCursor& cur) {
  TRY_ASSIGN(value, cur.read_u32());
  TRY_ASSIGN(a, cur.read_string());
  TRY_ASSIGN(b, cur.read_string());
  return BatchItem{value, std::move(a), std::move(b)};
}

}  // namespace

std::string_view view_name(ViewKind kind) {
  switch (kind) {
    case ViewKind::Events: return "lgView_Events";
    case ViewKind::Runs: return "lgView_Runs";
    case ViewKind::EventSchedule: return "lgView_EventSchedule";
    case ViewKind::RunInfo: return "lgView_RunInfo";
    case ViewKind::Results: return "lgView_Results";
    case ViewKind::LapTimes: return "lgView_LapTimes";
  }
  return "";
}

bool view_retained(ViewKind kind) { return kind == ViewKind::Events || kind == ViewKind::Runs; }

Result<Endpoint> decode_directory(Payload payload, ServerIdentity server) {
  const auto identity_differs = [] { return TessilError::protocol("directory identity differs from preamble"); };
  if (payload.size() < 16) return truncated_value();
  if (u32_at(payload, 12) != 1) return TessilError::protocol("directory must have exactly one process");
  if (payload.size() < 20) return truncated_value();
  const std::uint64_t node = u64_at(payload, 0);
  const std::uint32_t pid = u32_at(payload, 16);
  if (node != server.node || pid != server.pid) return identity_differs();
  if (payload.size() == 20) return truncated_value();
  if (payload[20] != kDirectoryMarker) return identity_differs();

  PayloadCursor cur(payload.subspan(21));
  TRY_ASSIGN(count, cur.read_item_count());
  if (count > kMaxDirectoryModules) return TessilError::bound("directory modules");

  std::set<std::uint16_t> ids;
  std::set<std::string, std::less<>> names;
  std::optional<std::uint16_t> result_manager;
  for (std::uint32_t i = 0; i < count; ++i) {
    TRY_ASSIGN(module, read_module(cur));
    if (module.module_id == 0 || !ids.insert(module.module_id).second || !names.insert(module.name).second) {
      return TessilError::protocol("ambiguous directory module");
    }
    if (module.name == kResultManager) {
      if (module.flags_a != 0 || module.flags_b != 1) {
        return TessilError::protocol("unsupported Result Manager flags");
      }
      result_manager = module.module_id;
    }
  }
  // Bytes after the last module are not ours to judge.
  if (!result_manager) return TessilError::protocol("Result Manager missing");
  return Endpoint{node, pid, *result_manager};
}

Result<ViewCatalogue> decode_catalogue(Payload payload) {
  PayloadCursor cur(payload);
  TRY_ASSIGN(count, cur.read_item_count());
  ViewCatalogue catalogue;
  for (std::uint32_t i = 0; i < count; ++i) {
    TRY_ASSIGN(name, cur.read_string());
    if (!catalogue.names.insert(std::move(name)).second) {
      return TessilError::protocol("duplicate catalogue view");
    }
  }
  if (!cur.at_end()) return trailing_bytes();
  for (ViewKind required : {ViewKind::RunInfo, ViewKind::Results, ViewKind::LapTimes}) {
    if (!catalogue.contains(view_name(required))) {
      return TessilError::protocol("required view absent from catalogue");
    }
  }
  return catalogue;
}

Bytes encode_view_request(const ViewRequest& request) {
  Bytes out;
  put_str32(out, view_name(request.kind));
  put_u32(out, request.subscription_id);
  if (view_retained(request.kind)) {
    put_u32(out, 0);  // no parameters
    put_u32(out, 0);  // closing word
    return out;
  }
  const bool results = request.kind == ViewKind::Results;
  put_u32(out, results ? 3 : 1);
  if (results) {
    put_str32(out, "ClassFilter");
    put_str32(out, "");
    put_str32(out, "SortType");
    put_str32(out, request.sort ? "1" : "0");
  }
  put_str32(out, "UniqueID");
  put_str32(out, std::to_string(request.unique_id));
  put_u32(out, 0);
  return out;
}

Result<ViewDescriptor> decode_view_descriptor(Payload payload) {
  PayloadCursor cur(payload);
  ViewDescriptor d;
  TRY_ASSIGN(subscription, cur.read_u32());
  d.subscription_id = subscription;

  TRY_ASSIGN(group_count, cur.read_item_count());
  for (std::uint32_t i = 0; i < group_count; ++i) {
    TRY_ASSIGN(key, cur.read_u8());
    TRY_ASSIGN(text, cur.read_string());
    if (!d.groups.emplace(key, std::move(text)).second) {
      return TessilError::protocol("duplicate descriptor group");
    }
  }

  TRY_ASSIGN(column_count, cur.read_item_count());
  reserve_within(d.columns, column_count, cur, 20);
  std::set<std::uint32_t> indexes;
  std::set<std::string, std::less<>> labels;
  for (std::uint32_t i = 0; i < column_count; ++i) {
    TRY_ASSIGN(column, read_column(cur));
    if (!indexes.insert(column.index).second || !labels.insert(column.label).second) {
      return TessilError::protocol("duplicate column index/label");
    }
    d.columns.push_back(std::move(column));
  }
  if (!cur.at_end()) return trailing_bytes();
  return d;
}

ColumnLabels::ColumnLabels(std::vector<std::string> labels) : labels_(std::move(labels)) {
  by_label_.resize(labels_.size());
  for (std::size_t i = 0; i < by_label_.size(); ++i) by_label_[i] = i;
  std::stable_sort(by_label_.begin(), by_label_.end(),
                   [this](std::size_t a, std::size_t b) { return labels_[a] < labels_[b]; });
}

std::optional<std::size_t> ColumnLabels::find(std::string_view label) const {
  auto it = std::lower_bound(by_label_.begin(), by_label_.end(), label,
                             [this](std::size_t i, std::string_view l) { return labels_[i] < l; });
  if (it == by_label_.end() || labels_[*it] != label) return std::nullopt;
  return *it;
}

std::shared_ptr<const ColumnLabels> make_column_labels(const ViewDescriptor& descriptor) {
  std::vector<std::string> labels;
  labels.reserve(descriptor.columns.size());
  for (const ViewColumn& c : descriptor.columns) labels.push_back(c.label);
  return std::make_shared<const ColumnLabels>(std::move(labels));
}

const ViewCell* ViewRow::cell(std::string_view label) const {
  if (!columns) return nullptr;
  auto at = columns->find(label);
  if (!at || *at >= cells.size()) return nullptr;
  return &cells[*at];
}

bool operator==(const ViewRow& a, const ViewRow& b) {
  const auto labels = [](const ViewRow& r) {
    return r.columns ? r.columns->labels() : std::vector<std::string>{};
  };
  return a.row_key == b.row_key && a.row_aux_a == b.row_aux_a && a.row_aux_b == b.row_aux_b &&
         a.row_aux_c == b.row_aux_c && a.cells == b.cells &&
         (a.columns == b.columns || labels(a) == labels(b));
}

Result<ViewBatch> decode_view_batch(Payload payload, const ViewDescriptor& descriptor) {
  PayloadCursor cur(payload);
  ViewBatch batch;
  TRY_ASSIGN(subscription, cur.read_u32());
  if (subscription != descriptor.subscription_id) {
    return TessilError::protocol("batch subscription differs from descriptor");
  }
  batch.subscription_id = subscription;

  TRY_ASSIGN(item_count, cur.read_item_count());
  reserve_within(batch.items, item_count, cur, 12);
  for (std::uint32_t i = 0; i < item_count; ++i) {
    TRY_ASSIGN(item, read_item(cur));
    batch.items.push_back(std::move(item));
  }

  TRY_ASSIGN(row_count, cur.read_item_count());
  std::uint64_t min_row_size = kRowHeadSize;
  for (const ViewColumn& c : descriptor.columns) min_row_size += min_cell_size(c.cell_type);
  reserve_within(batch.rows, row_count, cur, min_row_size);
  const auto labels = make_column_labels(descriptor);
  for (std::uint32_t i = 0; i < row_count; ++i) {
    TRY_ASSIGN(row, read_row(cur, descriptor, labels, min_row_size));
    batch.rows.push_back(std::move(row));
  }
  if (!cur.at_end()) return trailing_bytes();
  return batch;
}

Result<std::uint32_t> read_subscription_id(Payload payload) {
  PayloadCursor cur(payload);
  return cur.read_u32();
}

Bytes encode_unsubscribe_request(std::uint32_t subscription_id) {
  Bytes out;
  put_u32(out, 0);
  put_u32(out, subscription_id);
  put_u64(out, 0);
  return out;
}

Result<std::uint32_t> decode_unsubscribe_ack(Payload payload) {
  PayloadCursor cur(payload);
  TRY_ASSIGN(first, cur.read_u32());
  if (first != 0) return TessilError::protocol("invalid unsubscribe acknowledgement");
  TRY_ASSIGN(id, cur.read_u32());
  if (!cur.at_end()) return trailing_bytes();
  return id;
}

Status check_unsubscribe_ack(Payload payload, std::uint32_t subscription_id) {
  if (payload.size() != 8 || u32_at(payload, 0) != 0 || u32_at(payload, 4) != subscription_id) {
    return TessilError::protocol("unexpected unsubscribe acknowledgement");
  }
  return {};
}

}  // namespace tessil
