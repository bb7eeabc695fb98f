// Arbitrary bytes through the view decoders into the metadata inventory.
//
// Input: up to four chunks, each a u32 little-endian length and that many bytes:
// the Events descriptor, the Events batch, the Runs descriptor and the Runs batch.
// An empty descriptor chunk stands for the usual descriptor of that view, so that
// most inputs reach the inventory rules rather than stopping at the columns.

#include "orbits/metadata.h"
#include "orbits/views.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <utility>
#include <vector>

namespace {

using tessil::ViewBatch;
using tessil::ViewDescriptor;

// Reads a u32 little-endian length and then that many bytes. Fewer than four bytes left empties
// the input and yields an empty chunk. A length past the end takes what remains, so header 05 00
// 00 00 followed by three bytes yields those three.
std::span<const std::uint8_t> next_chunk(std::span<const std::uint8_t>& input) {
  if (input.size() < 4) {
    input = {};
    return {};
  }
  std::size_t length = 0;
  // Reads from the high byte down: bytes 01 02 00 00 give 0x0201, which is 513.
  for (int i = 3; i >= 0; --i) length = (length << 8) | input[static_cast<std::size_t>(i)];
  input = input.subspan(4);
  length = std::min(length, input.size());
  const auto chunk = input.first(length);
  input = input.subspan(length);
  return chunk;
}

// Column indices follow the list order from 0, and the cell types are stored as given.
ViewDescriptor usual_descriptor(std::uint32_t subscription_id,
                                std::initializer_list<std::pair<const char*, std::uint8_t>> columns) {
  ViewDescriptor descriptor;
  descriptor.subscription_id = subscription_id;
  std::uint32_t index = 0;
  for (const auto& [label, cell_type] : columns) {
    tessil::ViewColumn column;
    column.index = index++;
    column.cell_type = cell_type;
    column.label = label;
    descriptor.columns.push_back(std::move(column));
  }
  return descriptor;
}

// The static is built on the first call and then shared by every input.
const ViewDescriptor& usual_events() {
  static const ViewDescriptor d = usual_descriptor(
      1, {{"lgHeader_UniqueID", 0}, {"lgHeader_ParentEventID", 0}, {"lgHeader_Name", 3}, {"lgHeader_ShortName", 3},
          {"lgHeader_Date", 7}});
  return d;
}

const ViewDescriptor& usual_runs() {
  static const ViewDescriptor d = usual_descriptor(
      2, {{"lgHeader_UniqueID", 0}, {"lgHeader_EventID", 0}, {"lgHeader_Name", 3}, {"lgHeader_IsRunning", 1},
          {"lgHeader_HasData", 1}, {"lgHeader_Type", 0}, {"lgHeader_DateTime", 8}});
  return d;
}

// Takes two chunks, the descriptor then the batch. An empty descriptor chunk, which includes input
// that has run out, selects `usual`. The batch is decoded against whichever descriptor was chosen,
// and either decode failing returns false.
bool view(std::span<const std::uint8_t>& input, const ViewDescriptor& usual, ViewDescriptor& descriptor,
          ViewBatch& batch) {
  const auto descriptor_bytes = next_chunk(input);
  if (descriptor_bytes.empty()) {
    descriptor = usual;
  } else {
    auto decoded = tessil::decode_view_descriptor(descriptor_bytes);
    if (!decoded) return false;
    descriptor = std::move(*decoded);
  }
  auto decoded = tessil::decode_view_batch(next_chunk(input), descriptor);
  if (!decoded) return false;
  batch = std::move(*decoded);
  return true;
}

void check(bool holds) {
  if (!holds) __builtin_trap();
}

// What every accepted inventory must satisfy, whatever the bytes were.
void check_inventory(const tessil::NativeInventory& inventory) {
  // Any inventory that decoded must also build a catalogue and collect paths.
  const auto catalogue = tessil::build_native_inventory(inventory);
  const auto paths = tessil::collect_native_events(inventory);
  check(catalogue.has_value() && paths.has_value());
  check(catalogue->size() <= 128);
  check(paths->size() == inventory.runs.size());

  std::size_t listed = 0;
  // Event ids start above 0 and strictly increase, and run ids do the same within each event.
  std::uint32_t previous_event = 0;
  for (const auto& event : *catalogue) {
    check(event.native_event_id > previous_event);
    previous_event = event.native_event_id;
    // at throws std::out_of_range for an id missing from the inventory, so a catalogue event
    // unknown to the inventory ends the run as a crash.
    check(inventory.events.at(event.native_event_id).parent_id == tessil::kNativeNoId);
    check(event.runs.size() <= 256);
    std::uint32_t previous_run = 0;
    for (const auto& run : event.runs) {
      check(run.native_run_id > previous_run);
      previous_run = run.native_run_id;
      check(!run.native_identity.empty() && run.native_identity.size() <= 16);
      check(run.native_identity.front() == event.native_event_id);
      // A group name is present exactly when the identity holds more than the event id alone.
      check(run.group_name.has_value() == (run.native_identity.size() > 1));
      check(paths->at({event.native_event_id, run.native_run_id}) == run.native_identity);
    }
    listed += event.runs.size();
  }
  std::size_t unsupported = 0;
  // Runs whose kind tests false are never listed, so listed plus unsupported must equal the run
  // count.
  for (const auto& [id, run] : inventory.runs) unsupported += run.kind ? 0 : 1;
  check(listed + unsupported == inventory.runs.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  ViewDescriptor events_descriptor, runs_descriptor;
  ViewBatch events, runs;
  // The Events chunks come first, then the Runs chunks, because both calls consume the same input
  // in turn.
  if (!view(input, usual_events(), events_descriptor, events)) return 0;
  if (!view(input, usual_runs(), runs_descriptor, runs)) return 0;

  const auto inventory = tessil::decode_native_metadata(events_descriptor, events, runs_descriptor, runs);
  if (inventory) check_inventory(*inventory);
  return 0;
}
