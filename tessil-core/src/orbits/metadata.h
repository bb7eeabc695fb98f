#pragma once

#include "base/error.h"
#include "service/model/catalogue.h"
#include "service/model/configuration.h"
#include "orbits/views.h"

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessil {

// The parent id of a top-level (root) event, and an id no event or run may have.
inline constexpr std::uint32_t kNativeNoId = 4294967295u;

struct NativeEvent {
  std::string name;
  std::uint32_t parent_id = kNativeNoId;

  friend bool operator==(const NativeEvent&, const NativeEvent&) = default;
};

struct NativeRun {
  std::string name;
  std::optional<std::uint32_t> scheduled_at;  // Unix seconds; absent when Orbits has no date
  std::uint32_t event_id = 0;
  bool running = false;
  std::optional<SessionKind> kind;  // absent for a run type the service does not take

  friend bool operator==(const NativeRun&, const NativeRun&) = default;
};

// The Orbits events and runs of the metadata views, ordered by id.
struct NativeInventory {
  std::map<std::uint32_t, NativeEvent> events;
  std::map<std::uint32_t, NativeRun> runs;

  friend bool operator==(const NativeInventory&, const NativeInventory&) = default;
};

// (root event id, run id) -> the run's event ids from its root down to its own event.
using NativeEventPaths = std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint32_t>>;

// Decodes the first batch of lgView_Events and lgView_Runs against their descriptors
// and checks every limit of the inventory; nothing partial is returned.
Result<NativeInventory> decode_native_metadata(const ViewDescriptor& events_descriptor, const ViewBatch& events,
                                               const ViewDescriptor& runs_descriptor, const ViewBatch& runs);

// The same over the session's view data (a descriptor with its first batch).
template <class ViewData>
  requires requires(const ViewData& v) {
    { v.descriptor } -> std::convertible_to<const ViewDescriptor&>;
    { v.batch } -> std::convertible_to<const ViewBatch&>;
  }
Result<NativeInventory> decode_native_metadata(const ViewData& events, const ViewData& runs) {
  return decode_native_metadata(events.descriptor, events.batch, runs.descriptor, runs.batch);
}

// The checked lgHeader_Name of one metadata row, as sent (not trimmed).
Result<std::string> native_metadata_name(const ViewRow& row);

// The id of the root event above `event_id` (itself when it is a root).
Result<std::uint32_t> check_event_hierarchy(const std::map<std::uint32_t, NativeEvent>& events,
                                            std::uint32_t event_id);

Result<NativeEventPaths> collect_native_events(const NativeInventory& inventory);

// One catalogue event per root event, ascending by id, each with its supported runs
// ascending by id.
Result<std::vector<TessilCatalogueEvent>> build_native_inventory(const NativeInventory& inventory);

}  // namespace tessil
