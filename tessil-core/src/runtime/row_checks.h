#pragma once

#include "base/error.h"
#include "service/model/configuration.h"
#include "orbits/row_cells.h"
#include "orbits/views.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tessil {

// What the single RunInfo row of a run confirms about it.
struct RunInfoIdentity {
  SessionKind kind = SessionKind::Practice;  // practice, qualifying or race
  bool running = false;

  friend bool operator==(const RunInfoIdentity&, const RunInfoIdentity&) = default;
};

// Checks that `rows` (the RunInfo view's first batch) is exactly the one row of
// `native_run_id` in the event named `source_event_name`, and reads its kind and state.
Result<RunInfoIdentity> read_run_info_row(const ViewRows& rows, std::uint32_t native_run_id,
                                          std::string_view source_event_name);

}  // namespace tessil
