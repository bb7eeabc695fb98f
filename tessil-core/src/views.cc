/*
 * Names the result-manager views and answers the view protocol's encode and decode calls. As
 * written, every decoder and reader returns a protocol error whatever bytes it is given, and the
 * encoders return empty byte buffers. The column and cell lookups find nothing, so callers meet
 * each of those failure paths.
 */
#include "views.h"

namespace tessil {

std::string_view view_name(ViewKind kind) {
  switch (kind) {
    case ViewKind::Events: return "lgView_Events";
    case ViewKind::Runs: return "lgView_Runs";
    case ViewKind::EventSchedule: return "lgView_EventSchedule";
    case ViewKind::RunInfo: return "lgView_RunInfo";
    case ViewKind::Results: return "lgView_Results";
    case ViewKind::LapTimes: return "lgView_LapTimes";
  }
  // Reached only for a value outside the six enumerators, such as one cast from an integer, and
  // callers then get an empty name.
  return "";
}

// Only the Events and Runs views count as retained; the other four do not.
bool view_retained(ViewKind kind) { return kind == ViewKind::Events || kind == ViewKind::Runs; }

Result<Endpoint> decode_directory(std::span<const std::uint8_t>, ServerIdentity) {
  return TessilError::protocol("Result Manager missing");
}

Result<ViewCatalogue> decode_catalogue(std::span<const std::uint8_t>) {
  return TessilError::protocol("required view absent from catalogue");
}

Bytes encode_view_request(const ViewRequest&) { return {}; }

Result<ViewDescriptor> decode_view_descriptor(std::span<const std::uint8_t>) {
  return TessilError::protocol("truncated value");
}

ColumnLabels::ColumnLabels(std::vector<std::string> labels) : labels_(std::move(labels)) {}

std::optional<std::size_t> ColumnLabels::find(std::string_view) const { return std::nullopt; }

std::shared_ptr<const ColumnLabels> make_column_labels(const ViewDescriptor&) {
  return std::make_shared<const ColumnLabels>(std::vector<std::string>{});
}

const ViewCell* ViewRow::cell(std::string_view) const { return nullptr; }

// Rows compare by their cells alone, so any other member of ViewRow takes no part in equality.
bool operator==(const ViewRow& a, const ViewRow& b) { return a.cells == b.cells; }

Result<ViewBatch> decode_view_batch(std::span<const std::uint8_t>, const ViewDescriptor&) {
  return TessilError::protocol("truncated value");
}

Result<std::uint32_t> read_subscription_id(std::span<const std::uint8_t>) {
  return TessilError::protocol("truncated value");
}

Bytes encode_unsubscribe_request(std::uint32_t) { return {}; }

Result<std::uint32_t> decode_unsubscribe_ack(std::span<const std::uint8_t>) {
  return TessilError::protocol("truncated value");
}

Status check_unsubscribe_ack(std::span<const std::uint8_t>, std::uint32_t) {
  return TessilError::protocol("unexpected unsubscribe acknowledgement");
}

}  // namespace tessil
