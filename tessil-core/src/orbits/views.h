#pragma once

// Payload codecs of the Orbits Remote views: the service directory, the catalogue,
// view requests, view descriptors, data batches and unsubscribe messages. Every
// decoder is a pure function of its payload: a complete value or one error, never a
// read past the end, nothing reserved that the remaining payload could not fill.

#include "base/error.h"
#include "orbits/endpoint.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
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

struct Composite {
  std::uint64_t part_a = 0;  // the only part any consumer reads
  std::uint64_t part_b = 0;
  std::uint8_t part_c = 0;
  std::uint8_t part_d = 0;
  std::uint8_t part_e = 0;

  friend bool operator==(const Composite&, const Composite&) = default;
};

// The alternatives in this order; CellKind names them.
using CellValue = std::variant<std::uint32_t,               // UInt32: cell types 0, 7, 8
                               std::int32_t,                // Int32: 1
                               double,                      // Float64: 2, always finite
                               std::string,                 // Text: 3
                               std::int64_t,                // Int64: 4, 6
                               Composite,                   // Composite: 5
                               std::vector<std::uint32_t>>; // UInt32List: 9

enum class CellKind : std::uint8_t { UInt32, Int32, Float64, Text, Int64, Composite, UInt32List };

inline CellKind cell_kind(const CellValue& v) { return static_cast<CellKind>(v.index()); }

struct ViewCell {
  std::optional<std::string> display;  // absent for text cells
  CellValue value;
  std::uint8_t flag = 0;

  friend bool operator==(const ViewCell&, const ViewCell&) = default;
};

// The column labels of one descriptor, shared by every row decoded against it so that
// a row stores its cells by column position and no label is copied per cell.
class ColumnLabels {
 public:
  explicit ColumnLabels(std::vector<std::string> labels);

  std::size_t size() const { return labels_.size(); }
  const std::string& label(std::size_t column) const { return labels_[column]; }
  const std::vector<std::string>& labels() const { return labels_; }
  // The position of the column with that label.
  std::optional<std::size_t> find(std::string_view label) const;

 private:
  std::vector<std::string> labels_;
  std::vector<std::size_t> by_label_;  // positions sorted by label
};

std::shared_ptr<const ColumnLabels> make_column_labels(const ViewDescriptor& descriptor);

struct ViewRow {
  std::uint32_t row_key = 0;
  std::uint32_t row_aux_a = 0;
  std::uint16_t row_aux_b = 0;
  std::uint32_t row_aux_c = 0;
  std::shared_ptr<const ColumnLabels> columns;
  std::vector<ViewCell> cells;  // one per column, in the descriptor's column order

  // The cell of the column with that label, or nullptr when the view has no such column.
  const ViewCell* cell(std::string_view label) const;

  friend bool operator==(const ViewRow& a, const ViewRow& b);
};

struct BatchItem {
  std::uint32_t item_value = 0;
  std::string item_text_a;
  std::string item_text_b;

  friend bool operator==(const BatchItem&, const BatchItem&) = default;
};

struct ViewBatch {
  std::uint32_t subscription_id = 0;
  std::vector<BatchItem> items;
  std::vector<ViewRow> rows;

  friend bool operator==(const ViewBatch&, const ViewBatch&) = default;
};

// Decodes a batch against the descriptor of the same subscription.
Result<ViewBatch> decode_view_batch(std::span<const std::uint8_t> payload, const ViewDescriptor& descriptor);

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
