#pragma once

// The rules that keep the collector inside what the service approved: the
// structure of every configuration it receives, what Orbits now reports about a
// run, and whether that run still is the one approved for the event and its dates.

#include "base/error.h"
#include "service/model/configuration.h"
#include "orbits/request.h"
#include "orbits/views.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tessil {

// Checks the structure and limits of a configuration before anything in it is used.
Status validate_configuration(const TessilConfiguration& configuration);

// The run as Orbits reports it now, from the single RunInfo row of `native_run_id`
// in the event named `source_event_name`. The identity path is left empty.
Result<TessilSourceRun> native_run_identity(const ViewData& run_info, std::uint32_t native_run_id,
                                            std::string_view source_event_name);
Result<TessilSourceRun> native_run_identity(const ViewRows& run_info_rows, std::uint32_t native_run_id,
                                            std::string_view source_event_name);

// The run's identity, when it is still the run approved in `scope` and its dates fall
// within the approved event's days.
Result<TessilSourceRun> check_approved_scope(const TessilEventScope& scope, const ViewData& run_info,
                                             std::uint32_t native_run_id);

// Success unless the scope binds the run to a session of another kind (a warm-up
// session takes a practice or qualifying run).
Status check_binding_kind(SessionKind identity_kind, std::span<const TessilBinding> bindings,
                          std::uint32_t native_run_id);

// A text of the form YYYY-MM-DD naming a real day of the Gregorian calendar.
std::optional<std::chrono::sys_days> parse_calendar_date(std::string_view text);

}  // namespace tessil
