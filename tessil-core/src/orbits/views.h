#pragma once

// Payload codecs of the Orbits Remote views: the service directory, the catalogue,
// view requests, view descriptors, data batches and unsubscribe messages. Every
// decoder is a pure function of its payload: a complete value or one error, never a
// read past the end, nothing reserved that the remaining payload could not fill.

#include "base/error.h"
#include "orbits/endpoint.h"

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tessil {

// The views this client requests; the value is the wire code used by the
// per-view counters of the link metrics.
enum class ViewKind : std::uint8_t {
  Events = 0,
  Runs = 1,
  EventSchedule = 2,
  RunInfo = 3,
  Results = 4,
  LapTimes = 5,
};

constexpr std::size_t view_code(ViewKind kind) { return static_cast<std::size_t>(kind); }
// "lgView_Events", "lgView_Runs", ...
std::string_view view_name(ViewKind kind);
// Whether the subscription stays open after the request (the metadata views).
bool view_retained(ViewKind kind);

// ---- service directory (0x1011)

struct DirectoryModule {
  std::uint16_t module_id = 0;
  std::string name;
  std::uint32_t flags_a = 0;
  std::uint32_t flags_b = 0;
};

// The node and pid of the server's hello answer.
struct ServerIdentity {
  std::uint64_t node = 0;
  std::uint32_t pid = 0;
};

inline constexpr std::uint32_t kMaxDirectoryModules = 64;

// The Result Manager endpoint {local = its module id, pid, node}.
Result<Endpoint> decode_directory(std::span<const std::uint8_t> payload, ServerIdentity server);

// ---- catalogue (0x8020)

struct ViewCatalogue {
  std::set<std::string, std::less<>> names;

  bool contains(std::string_view name) const { return names.find(name) != names.end(); }
  friend bool operator==(const ViewCatalogue&, const ViewCatalogue&) = default;
};

// Refuses duplicates, trailing bytes and a catalogue without RunInfo, Results and LapTimes.
Result<ViewCatalogue> decode_catalogue(std::span<const std::uint8_t> payload);

// ---- view request (0x8021 sent)

struct ViewRequest {
  std::uint32_t subscription_id = 0;
  std::uint32_t unique_id = 0;  // ignored for Events and Runs
  ViewKind kind = ViewKind::Events;
  bool sort = false;            // only for Results
};

Bytes encode_view_request(const ViewRequest& request);

// ---- view descriptor (0x8021 received)

struct ViewColumn {
  std::uint32_t index = 0;
  std::uint8_t attr_a = 0;
  std::uint8_t cell_type = 0;
  std::string text;
  std::string label;  // the lgHeader_ name by which consumers find the column
  std::uint32_t attr_b = 0;
  std::uint8_t attr_c = 0;
  std::uint8_t attr_d = 0;

  friend bool operator==(const ViewColumn&, const ViewColumn&) = default;
};

struct ViewDescriptor {
  std::uint32_t subscription_id = 0;
  std::map<std::uint8_t, std::string> groups;
  std::vector<ViewColumn> columns;  // wire order

  friend bool operator==(const ViewDescriptor&, const ViewDescriptor&) = default;
};

Result<ViewDescriptor> decode_view_descriptor(std::span<const std::uint8_t> payload);

// ---- cells and rows (0x8024)
//
// A decoded batch keeps the payload's bytes and an index of them: where each item, row
// and cell begins. Rows, cells, texts and lists are views into those bytes, valid as
// long as any copy of the batch lives (copies share the bytes). Every bound and every
// text was checked once, when the batch was decoded; a value is read from the bytes
// where it is used.

namespace wire {

// Little-endian loads from unaligned bytes.
template <class T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (sizeof v == 2) v = static_cast<T>(__builtin_bswap16(static_cast<std::uint16_t>(v)));
    if constexpr (sizeof v == 4) v = static_cast<T>(__builtin_bswap32(static_cast<std::uint32_t>(v)));
    if constexpr (sizeof v == 8) v = static_cast<T>(__builtin_bswap64(static_cast<std::uint64_t>(v)));
  }
  return v;
}

}  // namespace wire

struct Composite {
  std::uint64_t part_a = 0;  // the only part any consumer reads
  std::uint64_t part_b = 0;
  std::uint8_t part_c = 0;
  std::uint8_t part_d = 0;
  std::uint8_t part_e = 0;

  friend bool operator==(const Composite&, const Composite&) = default;
};

// The elements of a list cell.
class UInt32List {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::uint32_t;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::uint32_t;

    iterator() = default;
    explicit iterator(const std::uint8_t* at) : at_(at) {}
    std::uint32_t operator*() const { return wire::load<std::uint32_t>(at_); }
    iterator& operator++() {
      at_ += 4;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      at_ += 4;
      return before;
    }
    friend bool operator==(iterator, iterator) = default;

   private:
    const std::uint8_t* at_ = nullptr;
  };

  UInt32List() = default;
  UInt32List(const std::uint8_t* elements, std::uint32_t count) : at_(elements), count_(count) {}

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::uint32_t operator[](std::size_t i) const { return wire::load<std::uint32_t>(at_ + 4 * i); }
  iterator begin() const { return iterator(at_); }
  iterator end() const { return iterator(at_ + 4 * std::size_t{count_}); }
  std::vector<std::uint32_t> to_vector() const { return {begin(), end()}; }

  friend bool operator==(const UInt32List& a, const UInt32List& b) {
    return a.count_ == b.count_ && (a.count_ == 0 || std::memcmp(a.at_, b.at_, 4 * std::size_t{a.count_}) == 0);
  }

 private:
  const std::uint8_t* at_ = nullptr;
  std::uint32_t count_ = 0;
};

// The alternatives in this order; CellKind names them.
using CellValue = std::variant<std::uint32_t,      // UInt32: cell types 0, 7, 8
                               std::int32_t,       // Int32: 1
                               double,             // Float64: 2, always finite
                               std::string_view,   // Text: 3
                               std::int64_t,       // Int64: 4, 6
                               Composite,          // Composite: 5
                               UInt32List>;        // UInt32List: 9

enum class CellKind : std::uint8_t { UInt32, Int32, Float64, Text, Int64, Composite, UInt32List };

inline CellKind cell_kind(const CellValue& v) { return static_cast<CellKind>(v.index()); }

// The kind of the cells of a column of that cell type; none for a type that is refused.
constexpr std::optional<CellKind> cell_kind_of_type(std::uint8_t cell_type) {
  switch (cell_type) {
    case 0: case 7: case 8: return CellKind::UInt32;
    case 1: return CellKind::Int32;
    case 2: return CellKind::Float64;
    case 3: return CellKind::Text;
    case 4: case 6: return CellKind::Int64;
    case 5: return CellKind::Composite;
    case 9: return CellKind::UInt32List;
    default: return std::nullopt;
  }
}

// The kind whose values have the type T.
template <class T>
constexpr CellKind cell_kind_of_value() {
  if constexpr (std::is_same_v<T, std::uint32_t>) return CellKind::UInt32;
  else if constexpr (std::is_same_v<T, std::int32_t>) return CellKind::Int32;
  else if constexpr (std::is_same_v<T, double>) return CellKind::Float64;
  else if constexpr (std::is_same_v<T, std::string_view>) return CellKind::Text;
  else if constexpr (std::is_same_v<T, std::int64_t>) return CellKind::Int64;
  else if constexpr (std::is_same_v<T, Composite>) return CellKind::Composite;
  else {
    static_assert(std::is_same_v<T, UInt32List>, "not a cell value");
    return CellKind::UInt32List;
  }
}

// One cell of a decoded row: where its bytes begin and the cell type of its column.
class ViewCell {
 public:
  ViewCell(const std::uint8_t* at, std::uint8_t cell_type) : at_(at), type_(cell_type) {}

  CellKind kind() const;
  CellValue value() const;
  // The value when the cell has that form (one of CellValue's alternatives), else none.
  template <class T>
  std::optional<T> as() const;
  // The text that Orbits shows for the value; absent for text cells.
  std::optional<std::string_view> display() const;
  std::uint8_t flag() const;

 private:
  // Where the flag and the display text follow the value.
  const std::uint8_t* after_value() const;

  const std::uint8_t* at_;
  std::uint8_t type_;
};

// A column found once by its label, to read that column's cell in many rows of the
// batch it was found in.
class ColumnRef {
 public:
  ColumnRef() = default;  // no such column
  ColumnRef(std::size_t position, std::uint8_t cell_type)
      : position_(static_cast<std::uint32_t>(position)), cell_type_(cell_type) {}

  bool found() const { return position_ != kNone; }
  std::size_t position() const { return position_; }
  std::uint8_t cell_type() const { return cell_type_; }

 private:
  static constexpr std::uint32_t kNone = 0xFFFF'FFFF;
  std::uint32_t position_ = kNone;
  std::uint8_t cell_type_ = 0;
};

// The columns of one descriptor (labels and cell types), shared by every row decoded
// against it so that a column is looked up by label once, not in every row.
class ColumnLabels {
 public:
  ColumnLabels(std::vector<std::string> labels, std::vector<std::uint8_t> cell_types);

  std::size_t size() const { return labels_.size(); }
  const std::string& label(std::size_t column) const { return labels_[column]; }
  const std::vector<std::string>& labels() const { return labels_; }
  std::uint8_t cell_type(std::size_t column) const { return cell_types_[column]; }
  // The position of the column with that label.
  std::optional<std::size_t> find(std::string_view label) const;
  ColumnRef column(std::string_view label) const;

 private:
  std::vector<std::string> labels_;
  std::vector<std::uint8_t> cell_types_;
  std::vector<std::size_t> by_label_;  // positions sorted by label
};

std::shared_ptr<const ColumnLabels> make_column_labels(const ViewDescriptor& descriptor);

// What a decoded batch keeps: the payload's bytes, and where each item, row and cell
// begins in them. Positions are byte offsets; a frame's payload never reaches 4 GiB.
struct BatchIndex {
  Bytes bytes;
  std::shared_ptr<const ColumnLabels> columns;
  std::vector<std::uint32_t> items;
  // Per row: the row head, then each cell in column order.
  std::unique_ptr<std::uint32_t[]> cells;
  std::size_t stride = 1;  // 1 + the number of columns
  std::size_t row_count = 0;
};

class ViewRow {
 public:
  ViewRow(const BatchIndex& batch, std::size_t row)
      : batch_(&batch), offsets_(batch.cells.get() + row * batch.stride) {}

  std::uint32_t row_key() const { return wire::load<std::uint32_t>(head()); }
  std::uint32_t row_aux_a() const { return wire::load<std::uint32_t>(head() + 4); }
  std::uint16_t row_aux_b() const { return wire::load<std::uint16_t>(head() + 8); }
  std::uint32_t row_aux_c() const { return wire::load<std::uint32_t>(head() + 10); }

  // One cell for every column of the descriptor, in its column order.
  std::size_t size() const { return batch_->stride - 1; }
  ViewCell cell_at(std::size_t column) const {
    return ViewCell(batch_->bytes.data() + offsets_[1 + column], batch_->columns->cell_type(column));
  }
  // The cell of the column with that label; none when the view has no such column.
  std::optional<ViewCell> cell(std::string_view label) const;
  std::optional<ViewCell> cell(ColumnRef column) const {
    if (!column.found()) return std::nullopt;
    return ViewCell(batch_->bytes.data() + offsets_[1 + column.position()], column.cell_type());
  }
  const ColumnLabels& columns() const { return *batch_->columns; }

 private:
  const std::uint8_t* head() const { return batch_->bytes.data() + offsets_[0]; }

  const BatchIndex* batch_;
  const std::uint32_t* offsets_;
};

// The rows of a batch, in wire order.
class ViewRows {
 public:
  class iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = ViewRow;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = ViewRow;

    iterator() = default;
    iterator(const BatchIndex* batch, std::size_t row) : batch_(batch), row_(row) {}
    ViewRow operator*() const { return ViewRow(*batch_, row_); }
    ViewRow operator[](difference_type n) const { return ViewRow(*batch_, row_ + n); }
    iterator& operator++() { return ++row_, *this; }
    iterator operator++(int) { return iterator(batch_, row_++); }
    iterator& operator--() { return --row_, *this; }
    iterator operator--(int) { return iterator(batch_, row_--); }
    iterator& operator+=(difference_type n) { return row_ += n, *this; }
    iterator& operator-=(difference_type n) { return row_ -= n, *this; }
    friend iterator operator+(iterator i, difference_type n) { return i += n; }
    friend iterator operator+(difference_type n, iterator i) { return i += n; }
    friend iterator operator-(iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(iterator a, iterator b) {
      return static_cast<difference_type>(a.row_) - static_cast<difference_type>(b.row_);
    }
    friend bool operator==(iterator a, iterator b) { return a.row_ == b.row_; }
    friend auto operator<=>(iterator a, iterator b) { return a.row_ <=> b.row_; }

   private:
    const BatchIndex* batch_ = nullptr;
    std::size_t row_ = 0;
  };

  ViewRows() = default;
  explicit ViewRows(std::shared_ptr<const BatchIndex> batch) : batch_(std::move(batch)) {}

  std::size_t size() const { return batch_ ? batch_->row_count : 0; }
  bool empty() const { return size() == 0; }
  ViewRow operator[](std::size_t row) const { return ViewRow(*batch_, row); }
  ViewRow front() const { return (*this)[0]; }
  iterator begin() const { return iterator(batch_.get(), 0); }
  iterator end() const { return iterator(batch_.get(), size()); }
  // The column with that label; not found when the batch has no such column.
  ColumnRef column(std::string_view label) const;

 private:
  std::shared_ptr<const BatchIndex> batch_;
};

struct BatchItem {
  std::uint32_t item_value = 0;
  std::string_view item_text_a;
  std::string_view item_text_b;

  friend bool operator==(const BatchItem&, const BatchItem&) = default;
};

// The items of a batch, in wire order.
class BatchItems {
 public:
  BatchItems() = default;
  explicit BatchItems(std::shared_ptr<const BatchIndex> batch) : batch_(std::move(batch)) {}

  std::size_t size() const { return batch_ ? batch_->items.size() : 0; }
  bool empty() const { return size() == 0; }
  BatchItem operator[](std::size_t item) const;

 private:
  std::shared_ptr<const BatchIndex> batch_;
};

struct ViewBatch {
  std::uint32_t subscription_id = 0;
  BatchItems items;
  ViewRows rows;
};

// Decodes a batch against the descriptor of the same subscription. The batch keeps the
// payload itself; the first form copies it once the payload has been found sound.
Result<ViewBatch> decode_view_batch(std::span<const std::uint8_t> payload, const ViewDescriptor& descriptor);
Result<ViewBatch> decode_view_batch(Bytes&& payload, const ViewDescriptor& descriptor);

// ---- reading a cell

inline CellKind ViewCell::kind() const { return cell_kind_of_type(type_).value_or(CellKind::UInt32); }

template <class T>
std::optional<T> ViewCell::as() const {
  if (kind() != cell_kind_of_value<T>()) return std::nullopt;
  if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::int32_t> ||
                std::is_same_v<T, std::int64_t>) {
    return wire::load<T>(at_);
  } else if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<double>(wire::load<std::uint64_t>(at_));
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    return std::string_view(reinterpret_cast<const char*>(at_ + 4), wire::load<std::uint32_t>(at_));
  } else if constexpr (std::is_same_v<T, Composite>) {
    return Composite{wire::load<std::uint64_t>(at_), wire::load<std::uint64_t>(at_ + 8), at_[16], at_[17], at_[18]};
  } else {
    return UInt32List(at_ + 5, wire::load<std::uint32_t>(at_));
  }
}

// ---- view frames and unsubscribe (0x8022)

// The leading u32 of every view frame from Orbits.
Result<std::uint32_t> read_subscription_id(std::span<const std::uint8_t> payload);

// The 16-byte request: u32 0, u32 subscription_id, u64 0.
Bytes encode_unsubscribe_request(std::uint32_t subscription_id);

// The form every received acknowledgement must have: u32 0 (else "invalid unsubscribe
// acknowledgement"), u32 id, nothing after (else "unexpected trailing bytes").
Result<std::uint32_t> decode_unsubscribe_ack(std::span<const std::uint8_t> payload);

// The acknowledgement of closing `subscription_id`, else "unexpected unsubscribe acknowledgement".
Status check_unsubscribe_ack(std::span<const std::uint8_t> payload, std::uint32_t subscription_id);

}  // namespace tessil
