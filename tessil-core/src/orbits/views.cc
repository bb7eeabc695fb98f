/*
 * Decodes and encodes the payloads of the Orbits view protocol. Directory, catalogue, descriptor
 * and acknowledgement decoders read through a PayloadCursor, using TRY_ASSIGN to return the first
 * short read. Batches take another path: Scan and index_batch check the whole payload in one
 * forward pass against an already decoded descriptor and record the byte offset of each item, row
 * head and cell. decode_view_batch then attaches the bytes and hands one shared index to
 * BatchItems and ViewRows. ViewCell reads values from those offsets only when asked, relying on
 * the bounds checked during the scan.
 */
#include "orbits/views.h"

#include "orbits/cursor.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace tessil {

namespace {

using Payload = std::span<const std::uint8_t>;

// Reserves room for `count` elements only when the remaining payload could hold that
// many of at least `min_size` bytes each; a hostile count then grows the container
// only as fast as real elements are decoded.
template <class Container>
void reserve_within(Container& c, std::uint64_t count, const PayloadCursor& cur, std::uint64_t min_size) {
  // A zero minimum would divide by zero. With 100 bytes remaining and min_size 20, a count of 5 is
  // reserved; a count of 6 is not, though decoding still proceeds.
  if (min_size == 0) min_size = 1;
  if (count <= cur.remaining() / min_size) c.reserve(count);
}

// Declares both var_r and var, so each name can be used once per scope. It moves the value out
// only after the error branch has been ruled out.
#define TRY_ASSIGN(var, expr)              \
  auto var##_r = (expr);                   \
  if (!var##_r) return var##_r.error();    \
  auto var = std::move(*var##_r)

TessilError trailing_bytes() { return TessilError::protocol("unexpected trailing bytes"); }

// Little-endian and unchecked: callers test the payload size before each call. The bytes 01 00 00
// 00 give 1.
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

// The str32 form: a u32 byte count, then the bytes with no terminator.
void put_str32(Bytes& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// ---- directory

constexpr std::string_view kResultManager = "Result Manager";
constexpr std::uint8_t kDirectoryMarker = 0x16;

// Wire order: u16 id, string name, then two u32 flags.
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
  // Fields are read in wire order; the first short read ends the column with that read's error.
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

// A u32 key, u32 aux_a, u16 aux_b and u32 aux_c: 4+4+2+4. These match the offsets 0, 4, 8 and 10
// that ViewRow reads.
constexpr std::size_t kRowHeadSize = 14;

// ---- batch index
//
// The batch is checked and indexed in one forward pass. Faults are plain codes in the
// loop and become errors once, at its end.

enum class Fault : std::uint8_t {
  None,
  Truncated,
  ItemCount,
  StringLength,
  NonUtf8,
  NonFinite,
  UnsupportedType,
};

// Called only with a real fault; Truncated and the unused None both map to the generic truncation
// error.
TessilError fault_error(Fault fault) {
  switch (fault) {
    case Fault::ItemCount: return TessilError::bound("item count");
    case Fault::StringLength: return TessilError::bound("string length");
    case Fault::NonUtf8: return TessilError::protocol("non-UTF-8 string");
    case Fault::NonFinite: return TessilError::protocol("non-finite numeric cell");
    case Fault::UnsupportedType: return TessilError::protocol("unsupported cell type");
    case Fault::Truncated:
    case Fault::None: break;
  }
  return truncated_value();
}

// Most texts are short and ASCII: their bytes are gathered with OR, eight at a time,
// and only a text with a high bit set anywhere gets the full check.
bool utf8_text(const std::uint8_t* p, std::size_t n) {
  // For n = 13 the loop ORs bytes 0 to 7, and the overlapping load covers bytes 5 to 12, so no
  // byte is missed. An empty text leaves high at zero and passes.
  std::uint64_t high = 0;
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) high |= wire::load<std::uint64_t>(p + i);
    high |= wire::load<std::uint64_t>(p + n - 8);  // the last, partial word, overlapping
  } else {
    for (std::size_t i = 0; i < n; ++i) high |= p[i];
  }
  return (high & 0x8080'8080'8080'8080ull) == 0 || valid_utf8({p, n});
}

// How a column's cells are laid out on the wire.
enum class Layout : std::uint8_t { Text, Value4, Value8, Float, Composite, List, Refused };

// Agrees with cell_kind_of_type in the header; any other type is refused, and scanning a cell of
// it faults.
Layout layout_of(std::uint8_t cell_type) {
  switch (cell_type) {
    case 0: case 1: case 7: case 8: return Layout::Value4;
    case 2: return Layout::Float;
    case 3: return Layout::Text;
    case 4: case 6: return Layout::Value8;
    case 5: return Layout::Composite;
    case 9: return Layout::List;
    default: return Layout::Refused;
  }
}

// The fewest bytes a cell of that layout takes on the wire.
std::uint64_t min_cell_size(Layout layout) {
  // Each count is the value bytes, one flag byte and a 4-byte display length with empty text. Text
  // cells carry no display text, and a list is counted as empty.
  constexpr std::uint64_t flag = 1, display = 4;
  switch (layout) {
    case Layout::Value4: return 4 + flag + display;
    case Layout::Float: case Layout::Value8: return 8 + flag + display;
    case Layout::Text: return 4 + flag;
    case Layout::Composite: return 19 + flag + display;
    case Layout::List: return 4 + flag + display;
    case Layout::Refused: return 0;
  }
  return 0;
}

// An all-ones exponent means infinity or NaN: both 0x7FF0… and 0x7FF8… are refused, with either
// sign.
bool finite_bits(std::uint64_t bits) { return (bits & 0x7FF0'0000'0000'0000ull) != 0x7FF0'0000'0000'0000ull; }

// A forward pass over the payload; each step checks what remains before it moves.
class Scan {
 public:
  // pos_ only ever moves after a check against size_, so pos_ never exceeds size_ and size_ - pos_
  // cannot wrap.
  explicit Scan(Payload payload) : p_(payload.data()), size_(payload.size()) {}

  std::size_t position() const { return pos_; }
  bool at_end() const { return pos_ == size_; }
  std::size_t remaining() const { return size_ - pos_; }

  Fault skip(std::size_t n) {
    if (size_ - pos_ < n) return Fault::Truncated;
    pos_ += n;
    return Fault::None;
  }
  Fault u32(std::uint32_t& v) {
    if (size_ - pos_ < 4) return Fault::Truncated;
    v = wire::load<std::uint32_t>(p_ + pos_);
    pos_ += 4;
    return Fault::None;
  }
  // A count above kMaxItemCount is refused before any element is looked at.
  Fault count(std::uint32_t& n) {
    if (Fault f = u32(n); f != Fault::None) return f;
    return n > kMaxItemCount ? Fault::ItemCount : Fault::None;
  }
  // A str32: its length is judged before its bytes are looked at.
  [[gnu::always_inline]] Fault text() {
    if (size_ - pos_ < 4) return Fault::Truncated;
    const std::uint32_t n = wire::load<std::uint32_t>(p_ + pos_);
    // Checked before truncation, so an oversized length reports StringLength even when its bytes
    // are absent.
    if (n > kMaxStringLength) return Fault::StringLength;
    // Cannot wrap: at least 4 bytes were confirmed remaining just above.
    if (size_ - pos_ - 4 < n) return Fault::Truncated;
    if (!utf8_text(p_ + pos_ + 4, n)) return Fault::NonUtf8;
    pos_ += 4 + std::size_t{n};
    return Fault::None;
  }

  // Layouts: Text is a str32 then a flag; Value4, Value8, Float and Composite are 4, 8, 8 or 19
  // value bytes, a flag, then a display str32. List is a u32 count, a flag, count u32 elements,
  // then a display str32.
  [[gnu::always_inline]] Fault cell(Layout layout) {
    switch (layout) {
      case Layout::Text:
        if (Fault f = text(); f != Fault::None) return f;
        return skip(1);
      case Layout::Value4:
        if (Fault f = skip(4 + 1); f != Fault::None) return f;
        return text();
      case Layout::Value8:
        if (Fault f = skip(8 + 1); f != Fault::None) return f;
        return text();
      case Layout::Float:
        // The finiteness check reads the value before skip moves past it, so the 8 bytes are
        // confirmed first.
        if (size_ - pos_ < 8) return Fault::Truncated;
        if (!finite_bits(wire::load<std::uint64_t>(p_ + pos_))) return Fault::NonFinite;
        if (Fault f = skip(8 + 1); f != Fault::None) return f;
        return text();
      case Layout::Composite:
        if (Fault f = skip(19 + 1); f != Fault::None) return f;
        return text();
      case Layout::List: {
        std::uint32_t n = 0;
        if (Fault f = count(n); f != Fault::None) return f;
        if (Fault f = skip(1 + 4 * std::size_t{n}); f != Fault::None) return f;
        return text();
      }
      case Layout::Refused:
        break;
    }
    return Fault::UnsupportedType;
  }

 private:
  const std::uint8_t* p_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Checks every item and row of the batch and notes where each begins. The positions are
// kept only when the payload could hold as many items and rows as it announces; when it
// cannot, the pass still runs, to find the first fault, and nothing is kept.
Result<BatchIndex> index_batch(Payload payload, const ViewDescriptor& descriptor) {
  // Keeps every offset representable in the u32 slots of BatchIndex.
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) return TessilError::bound("frame payload");
  Scan scan(payload);
  std::uint32_t subscription = 0;
  if (Fault f = scan.u32(subscription); f != Fault::None) return fault_error(f);
  // A batch decoded against another subscription's descriptor would read its cells with the wrong
  // layouts.
  if (subscription != descriptor.subscription_id) {
    return TessilError::protocol("batch subscription differs from descriptor");
  }

  BatchIndex index;
  std::uint32_t item_count = 0;
  if (Fault f = scan.count(item_count); f != Fault::None) return fault_error(f);
  // Twelve is the smallest item: a u32 value and two empty str32 texts. With 120 bytes left, 10
  // items are kept and 11 are not.
  const bool keep_items = item_count <= scan.remaining() / 12;
  if (keep_items) index.items.reserve(item_count);
  for (std::uint32_t i = 0; i < item_count; ++i) {
    // Points at the item's u32 value, where BatchItems::operator[] starts reading.
    if (keep_items) index.items.push_back(static_cast<std::uint32_t>(scan.position()));
    Fault f = scan.skip(4);
    if (f == Fault::None) f = scan.text();
    if (f == Fault::None) f = scan.text();
    if (f != Fault::None) return fault_error(f);
  }

  std::uint32_t row_count = 0;
  if (Fault f = scan.count(row_count); f != Fault::None) return fault_error(f);
  const std::size_t columns = descriptor.columns.size();
  std::vector<Layout> layouts(columns);
  std::uint64_t min_row_size = kRowHeadSize;
  bool refused = false;
  for (std::size_t c = 0; c < columns; ++c) {
    layouts[c] = layout_of(descriptor.columns[c].cell_type);
    min_row_size += min_cell_size(layouts[c]);
    refused = refused || layouts[c] == Layout::Refused;
  }
  // One slot for the row head plus one per cell. With 3 columns and 2 rows there are 8 offsets,
  // and row 1 uses slots 4 to 7.
  index.stride = 1 + columns;
  // With zero rows a refused column raises no fault; cells stays null and the batch simply has no
  // rows.
  const bool keep_rows = !refused && row_count <= scan.remaining() / min_row_size;
  std::vector<std::uint32_t> scratch;
  if (keep_rows) {
    // Left uninitialised: every slot of every row is written before the loop can finish without a
    // fault.
    index.cells = std::make_unique_for_overwrite<std::uint32_t[]>(std::size_t{row_count} * index.stride);
  } else {
    // When rows are not kept, each row overwrites these same slots, so a huge announced count
    // allocates nothing before it faults.
    scratch.resize(index.stride);
  }
  for (std::uint32_t r = 0; r < row_count; ++r) {
    std::uint32_t* at = keep_rows ? index.cells.get() + std::size_t{r} * index.stride : scratch.data();
    at[0] = static_cast<std::uint32_t>(scan.position());
    if (Fault f = scan.skip(kRowHeadSize); f != Fault::None) return fault_error(f);
    for (std::size_t c = 0; c < columns; ++c) {
      at[1 + c] = static_cast<std::uint32_t>(scan.position());
      if (Fault f = scan.cell(layouts[c]); f != Fault::None) return fault_error(f);
    }
  }
  // Every byte must belong to an item or a row.
  if (!scan.at_end()) return trailing_bytes();
  // Only a batch the payload can hold gets this far.
  index.row_count = row_count;
  // The batch gets its own labels from the descriptor, so it does not depend on the descriptor
  // living on.
  index.columns = make_column_labels(descriptor);
  return index;
}

// Items and rows share one immutable index, so views into its bytes stay valid while either one,
// or any copy, lives.
ViewBatch batch_of(std::uint32_t subscription_id, BatchIndex index) {
  auto shared = std::make_shared<const BatchIndex>(std::move(index));
  return ViewBatch{subscription_id, BatchItems(shared), ViewRows(shared)};
}

}  // namespace

// These names go into view requests and are looked up in the catalogue. A value outside the enum
// yields an empty name.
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

// Only these two views stay subscribed after their request.
bool view_retained(ViewKind kind) { return kind == ViewKind::Events || kind == ViewKind::Runs; }

// Layout: u64 node at 0, a u32 process count at 12 that must be 1, u32 pid at 16, a marker byte at
// 20, and the module list from 21. Bytes 8 to 11 are not read. Sizes are checked in steps, so a
// 16-byte payload with a wrong count reports the count error, not truncation.
Result<Endpoint> decode_directory(Payload payload, ServerIdentity server) {
  const auto identity_differs = [] { return TessilError::protocol("directory identity differs from preamble"); };
  if (payload.size() < 16) return truncated_value();
  if (u32_at(payload, 12) != 1) return TessilError::protocol("directory must have exactly one process");
  if (payload.size() < 20) return truncated_value();
  const std::uint64_t node = u64_at(payload, 0);
  const std::uint32_t pid = u32_at(payload, 16);
  if (node != server.node || pid != server.pid) return identity_differs();
  // Exactly 20 bytes means the marker is missing.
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
    // Module id 0 is refused, as are repeated ids and repeated names. Because names are unique,
    // result_manager is set at most once.
    if (module.module_id == 0 || !ids.insert(module.module_id).second || !names.insert(module.name).second) {
      return TessilError::protocol("ambiguous directory module");
    }
    if (module.name == kResultManager) {
      // Only the flag pair a = 0, b = 1 is accepted.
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

// Trailing bytes are refused before the required names are checked. Events, Runs and EventSchedule
// are not required.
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

// Layout: name, subscription id, a parameter count, the parameters as str32 key/value pairs, then
// a closing u32 0. RunInfo with unique_id 42 sends the count 1 and then "UniqueID", "42".
Bytes encode_view_request(const ViewRequest& request) {
  Bytes out;
  put_str32(out, view_name(request.kind));
  put_u32(out, request.subscription_id);
  if (view_retained(request.kind)) {
    put_u32(out, 0);  // no parameters
    put_u32(out, 0);  // closing word
    return out;
  }
  // Results sends three pairs: an empty ClassFilter, SortType "1" or "0", then UniqueID.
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

// Layout: subscription id, groups keyed by a unique u8, then columns. Unique labels make
// ColumnLabels::find unambiguous.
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
  // Twenty is the minimum column size assumed here.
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

// Cell types are resized to the label count, so cell_type(i) is in range for every label; missing
// types become 0. Labels {"b","a","c"} sort by_label_ to {1,0,2}.
ColumnLabels::ColumnLabels(std::vector<std::string> labels, std::vector<std::uint8_t> cell_types)
    : labels_(std::move(labels)), cell_types_(std::move(cell_types)) {
  cell_types_.resize(labels_.size());
  by_label_.resize(labels_.size());
  for (std::size_t i = 0; i < by_label_.size(); ++i) by_label_[i] = i;
  std::stable_sort(by_label_.begin(), by_label_.end(),
                   [this](std::size_t a, std::size_t b) { return labels_[a] < labels_[b]; });
}

// A binary search over by_label_ that returns the wire position, not the sorted one.
std::optional<std::size_t> ColumnLabels::find(std::string_view label) const {
  auto it = std::lower_bound(by_label_.begin(), by_label_.end(), label,
                             [this](std::size_t i, std::string_view l) { return labels_[i] < l; });
  if (it == by_label_.end() || labels_[*it] != label) return std::nullopt;
  return *it;
}

// A missing label gives the default, not-found ColumnRef.
ColumnRef ColumnLabels::column(std::string_view label) const {
  const auto at = find(label);
  return at ? ColumnRef(*at, cell_types_[*at]) : ColumnRef();
}

std::shared_ptr<const ColumnLabels> make_column_labels(const ViewDescriptor& descriptor) {
  std::vector<std::string> labels;
  std::vector<std::uint8_t> cell_types;
  labels.reserve(descriptor.columns.size());
  cell_types.reserve(descriptor.columns.size());
  for (const ViewColumn& c : descriptor.columns) {
    labels.push_back(c.label);
    cell_types.push_back(c.cell_type);
  }
  return std::make_shared<const ColumnLabels>(std::move(labels), std::move(cell_types));
}

// A text cell ends after its length prefix and bytes. A list ends after its count, its flag and 4n
// element bytes. A refused type returns at_, but a decoded batch holds no cell of such a type.
const std::uint8_t* ViewCell::after_value() const {
  switch (layout_of(type_)) {
    case Layout::Text: return at_ + 4 + wire::load<std::uint32_t>(at_);
    case Layout::Value4: return at_ + 4;
    case Layout::Float: case Layout::Value8: return at_ + 8;
    case Layout::Composite: return at_ + 19;
    case Layout::List: return at_ + 5 + 4 * std::size_t{wire::load<std::uint32_t>(at_)};
    case Layout::Refused: break;
  }
  return at_;
}

// kind() and as<T>() agree, so each dereference finds a value.
CellValue ViewCell::value() const {
  switch (kind()) {
    case CellKind::UInt32: return *as<std::uint32_t>();
    case CellKind::Int32: return *as<std::int32_t>();
    case CellKind::Float64: return *as<double>();
    case CellKind::Text: return *as<std::string_view>();
    case CellKind::Int64: return *as<std::int64_t>();
    case CellKind::Composite: return *as<Composite>();
    case CellKind::UInt32List: break;
  }
  return *as<UInt32List>();
}

// For a list, after_value already lies past the flag; for the others it points at the flag, so the
// display str32 starts one byte later.
std::optional<std::string_view> ViewCell::display() const {
  if (type_ == 3) return std::nullopt;
  // A list's flag precedes its elements; every other flag follows the value.
  const std::uint8_t* text = type_ == 9 ? after_value() : after_value() + 1;
  return std::string_view(reinterpret_cast<const char*>(text + 4), wire::load<std::uint32_t>(text));
}

// A list's flag sits after its u32 count, at byte 4.
std::uint8_t ViewCell::flag() const { return type_ == 9 ? at_[4] : *after_value(); }

// Searches the label on every call; a ColumnRef from ViewRows::column avoids that across many
// rows.
std::optional<ViewCell> ViewRow::cell(std::string_view label) const {
  const auto at = batch_->columns->find(label);
  if (!at) return std::nullopt;
  return cell_at(*at);
}

// A default-constructed ViewRows has no batch and finds no column.
ColumnRef ViewRows::column(std::string_view label) const {
  if (!batch_ || !batch_->columns) return ColumnRef();
  return batch_->columns->column(label);
}

// Item layout: u32 value, str32 a, str32 b. Text b begins at 4 + 4 + a.size(). The item index is
// not range-checked.
BatchItem BatchItems::operator[](std::size_t item) const {
  const std::uint8_t* at = batch_->bytes.data() + batch_->items[item];
  const auto text = [](const std::uint8_t* p) {
    return std::string_view(reinterpret_cast<const char*>(p + 4), wire::load<std::uint32_t>(p));
  };
  const std::string_view a = text(at + 4);
  return BatchItem{wire::load<std::uint32_t>(at), a, text(at + 8 + a.size())};
}

// The offsets are relative to the payload's start, so they stay valid for the copy made after the
// scan.
Result<ViewBatch> decode_view_batch(Payload payload, const ViewDescriptor& descriptor) {
  auto index = index_batch(payload, descriptor);
  if (!index) return index.error();
  index->bytes.assign(payload.begin(), payload.end());
  return batch_of(descriptor.subscription_id, std::move(*index));
}

// On failure the function returns before the move, so the caller's payload is left intact.
Result<ViewBatch> decode_view_batch(Bytes&& payload, const ViewDescriptor& descriptor) {
  auto index = index_batch(payload, descriptor);
  if (!index) return index.error();
  index->bytes = std::move(payload);
  return batch_of(descriptor.subscription_id, std::move(*index));
}

// Reads only the leading u32; the rest of the payload is not examined.
Result<std::uint32_t> read_subscription_id(Payload payload) {
  PayloadCursor cur(payload);
  return cur.read_u32();
}

// 4 + 4 + 8 = 16 bytes.
Bytes encode_unsubscribe_request(std::uint32_t subscription_id) {
  Bytes out;
  put_u32(out, 0);
  put_u32(out, subscription_id);
  put_u64(out, 0);
  return out;
}

// Accepts any id; check_unsubscribe_ack is the form that ties the acknowledgement to one
// subscription.
Result<std::uint32_t> decode_unsubscribe_ack(Payload payload) {
  PayloadCursor cur(payload);
  TRY_ASSIGN(first, cur.read_u32());
  if (first != 0) return TessilError::protocol("invalid unsubscribe acknowledgement");
  TRY_ASSIGN(id, cur.read_u32());
  if (!cur.at_end()) return trailing_bytes();
  return id;
}

Status check_unsubscribe_ack(Payload payload, std::uint32_t subscription_id) {
  // A wrong size, a nonzero first word and a different id all give the same error.
  if (payload.size() != 8 || u32_at(payload, 0) != 0 || u32_at(payload, 4) != subscription_id) {
    return TessilError::protocol("unexpected unsubscribe acknowledgement");
  }
  return {};
}

}  // namespace tessil
