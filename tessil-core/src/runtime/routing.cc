/*
 * Validates configurations from the service and checks a run, as Orbits now reports it, against
 * its approved scope. validate_configuration checks the version and scope count, then every scope
 * (unique keys, bounded sizes, distinct nonzero run ids, a valid event and ordered days when
 * matched), then the historical requests, each of which is also checked as a configuration's only
 * scope. native_run_identity builds a TessilSourceRun from the single RunInfo row that
 * read_run_info_row confirms. check_approved_scope compares that identity with the approved run
 * and the event's days. Days are sys_days held within the representable years, so that stepping a
 * day never leaves the range.
 */
#include "runtime/routing.h"

#include "orbits/text_checks.h"
#include "runtime/row_checks.h"

#include <algorithm>
#include <limits>
#include <set>
#include <string>

namespace tessil {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

constexpr std::uint32_t kProtocolVersion = 2;
constexpr std::size_t kMaxScopes = 128;
constexpr std::size_t kMaxKeyBytes = 128;
constexpr std::size_t kMaxNameBytes = 256;
constexpr std::size_t kMaxScopeRuns = 256;
constexpr std::size_t kMaxScopeBindings = 256;
constexpr std::size_t kMaxTotalRuns = 4096;
constexpr std::size_t kMaxRequests = 128;
constexpr std::size_t kMaxRequestIdBytes = 128;
constexpr std::size_t kMaxIdentityEntries = 16;
// The largest uint32_t value: identity paths reject it just as they reject zero, and a scheduled
// time holding it reads as absent.
constexpr std::uint32_t kNoId = 4294967295u;

constexpr std::int64_t kMicrosPerDay = 86'400'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// A linear scan, used to check that bindings and completed ids name runs of the same scope.
bool scope_has_run(const TessilEventScope& scope, std::uint32_t run_id) {
  return std::ranges::any_of(scope.runs, [&](const TessilSourceRun& run) { return run.native_run_id == run_id; });
}

// The approved event of a matched scope: an identifier and an ordered pair of days.
Status check_matched_event(const TessilEventScope& scope) {
  if (scope.event_id.empty()) return TessilError::protocol("invalid approved event identity");
  const auto start = parse_calendar_date(scope.start_date);
  if (!start) return TessilError::protocol("invalid approved event calendar date");
  const auto end = parse_calendar_date(scope.end_date);
  if (!end) return TessilError::protocol("invalid approved event calendar date");
  // Equal days pass, so a one-day event has the same start and end date; a start after the end is
  // refused.
  if (*start > *end) return TessilError::protocol("invalid approved event identity");
  return {};
}

// `keys` and `total_runs` carry over between calls, so a key repeated in a later scope is refused
// and the run bound covers the whole configuration. For example, sixteen scopes of 256 runs reach
// exactly 4096 and pass, and a seventeenth brings the total to 4352 and fails. The set holds views
// into the scopes, so the scopes must outlive it.
Status check_scope(const TessilEventScope& scope, std::set<std::string_view>& keys, std::size_t& total_runs) {
  const std::string_view key = scope.source_event_key;
  const std::string_view name = scope.source_event_name;
  if (key.empty() || key.size() > kMaxKeyBytes || is_blank(name) || name.size() > kMaxNameBytes ||
      !keys.insert(key).second || scope.runs.size() > kMaxScopeRuns || scope.bindings.size() > kMaxScopeBindings) {
    return TessilError::protocol("invalid Tessil event scope");
  }
  total_runs += scope.runs.size();
  // Exceeding the total is a bound error, not a protocol error, so callers can tell it apart from
  // malformed structure.
  if (total_runs > kMaxTotalRuns) return TessilError::bound("approved native runs");

  std::set<std::uint32_t> run_ids;
  for (const TessilSourceRun& run : scope.runs) {
    // Run id 0 counts as missing. The set catches a run listed twice within one scope.
    if (run.native_run_id == 0 || !run_ids.insert(run.native_run_id).second) {
      return TessilError::protocol("duplicate or missing scoped native run");
    }
  }
  // Only a matched scope must carry an approved event id and valid days; scopes with any other
  // status pass without them.
  if (scope.routing_status == RoutingStatus::Matched) return check_matched_event(scope);
  return {};
}

Status check_scopes(std::span<const TessilEventScope> scopes) {
  std::set<std::string_view> keys;
  std::size_t total_runs = 0;
  for (const TessilEventScope& scope : scopes) {
    if (auto checked = check_scope(scope, keys, total_runs); !checked) return checked;
  }
  return {};
}

// The path must hold 1 to 16 ids, start with the scope's native event id, and contain no 0 or
// kNoId entry.
bool valid_identity_path(const TessilSourceRun& run, std::uint32_t native_event_id) {
  const auto& path = run.native_identity;
  return !path.empty() && path.size() <= kMaxIdentityEntries && path.front() == native_event_id &&
         std::ranges::none_of(path, [](std::uint32_t id) { return id == 0 || id == kNoId; });
}

// `ids` is shared across all requests, so two requests with the same id are refused. A request
// must have a nonzero revision and a matched scope with at least one run.
Status check_request(const TessilHistoricalRequest& request, std::set<std::string_view>& ids) {
  const TessilEventScope& scope = request.scope;
  if (request.id.empty() || request.id.size() > kMaxRequestIdBytes || has_unprintable(request.id) ||
      !ids.insert(request.id).second || request.revision == 0 || scope.routing_status != RoutingStatus::Matched ||
      scope.runs.empty()) {
    return TessilError::protocol("invalid historical request");
  }
  const auto invalid_scope = [] { return TessilError::protocol("invalid historical run scope"); };
  for (const TessilSourceRun& run : scope.runs) {
    if (!valid_identity_path(run, scope.native_event_id)) return invalid_scope();
  }
  // Each binding must name a run of this scope, and no run may be bound twice.
  std::set<std::uint32_t> bound;
  for (const TessilBinding& binding : scope.bindings) {
    if (!scope_has_run(scope, binding.native_run_id) || !bound.insert(binding.native_run_id).second) {
      return invalid_scope();
    }
  }
  // Completed ids must be distinct runs of the scope; an empty list passes.
  std::set<std::uint32_t> completed;
  for (std::uint32_t run_id : request.completed_run_ids) {
    if (!scope_has_run(scope, run_id) || !completed.insert(run_id).second) return invalid_scope();
  }
  return {};
}

// An empty list passes at once, before any bound is applied.
Status check_historical_requests(std::span<const TessilHistoricalRequest> requests) {
  if (requests.empty()) return {};
  if (requests.size() > kMaxRequests) return TessilError::bound("historical requests");
  std::set<std::string_view> ids;
  for (const TessilHistoricalRequest& request : requests) {
    if (auto checked = check_request(request, ids); !checked) return checked;
  }
  // Each request's scope must also stand as a configuration's only scope.
  std::size_t total_runs = 0;
  // Each scope is checked with a fresh key set, so two requests may repeat a source_event_key that
  // one configuration could not. Their runs are summed under a separate bound: for example, 128
  // requests of 33 runs total 4224 and fail.
  for (const TessilHistoricalRequest& request : requests) {
    if (auto checked = check_scopes({&request.scope, 1}); !checked) return checked;
    total_runs += request.scope.runs.size();
  }
  if (total_runs > kMaxTotalRuns) return TessilError::bound("historical native runs");
  return {};
}

// Sizes are counted in bytes. A group name may be blank, a run name may not.
bool valid_identity_text(std::string_view text, bool may_be_blank) {
  return text.size() <= kMaxNameBytes && (may_be_blank || !is_blank(text)) && !has_unprintable(text);
}

// The representable days of the calendar arithmetic in use.
constexpr sys_days kFirstDay = sys_days{std::chrono::year::min() / std::chrono::January / 1};
// The first and last days the year range allows; day_before and day_after stop at these instead of
// stepping past them.
constexpr sys_days kLastDay = sys_days{std::chrono::year::max() / std::chrono::December / 31};

// The day `count` days after 1970-01-01, when it can be represented.
std::optional<sys_days> day_from_epoch(std::int64_t count) {
  // Compares the day count with the limits' counts since the epoch, so an out-of-range count gives
  // nullopt before it is converted to a day.
  if (count < kFirstDay.time_since_epoch().count() || count > kLastDay.time_since_epoch().count()) {
    return std::nullopt;
  }
  return sys_days{days{count}};
}

// Integer division rounding towards negative infinity.
std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  // C++ division truncates towards zero, so a negative value with a remainder steps the quotient
  // down by one. For example, floor_div(-1, kMicrosPerDay) gives a quotient of 0 and a remainder
  // of -1, hence -1: one microsecond before the epoch falls on the day before it, not on the epoch
  // day.
  const std::int64_t quotient = value / divisor;
  return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

// Each clamps at its limit, which keeps the one day of slack in check_run_dates from stepping
// outside the representable days.
sys_days day_before(sys_days day) { return day == kFirstDay ? day : day - days{1}; }
sys_days day_after(sys_days day) { return day == kLastDay ? day : day + days{1}; }

// The group and the scheduled time are compared only when the approved run has them. An approved
// start time only requires the identity to have one too; the value itself is left to
// check_run_dates. The running state is not compared.
bool same_identity(const TessilSourceRun& approved, const TessilSourceRun& identity) {
  if (identity.name != approved.name || identity.kind != approved.kind) return false;
  if (approved.group_name && identity.group_name != approved.group_name) return false;
  if (approved.scheduled_at_unix_seconds &&
      identity.scheduled_at_unix_seconds != approved.scheduled_at_unix_seconds) {
    return false;
  }
  if (approved.start_time_local_us && !identity.start_time_local_us) return false;
  return true;
}

// Parses the scope's days again, since this check stands on its own; either day failing to parse
// is a protocol error.
Status check_run_dates(const TessilEventScope& scope, const TessilSourceRun& identity) {
  const auto start = parse_calendar_date(scope.start_date);
  const auto end = parse_calendar_date(scope.end_date);
  if (!start || !end) return TessilError::protocol("invalid approved event calendar date");

  if (identity.start_time_local_us) {
    // The local start time in microseconds is floored to a day, which must lie between the
    // approved start and end days inclusive.
    const auto day = day_from_epoch(floor_div(*identity.start_time_local_us, kMicrosPerDay));
    if (!day) return TessilError::protocol("invalid native run start date");
    if (*day < *start || *day > *end) return TessilError::protocol("native run start date differs from approved event");
  }
  if (identity.scheduled_at_unix_seconds) {
    // Scheduled times are UTC; a day of slack either side allows for the event's time zone.
    const auto day = sys_days{days{*identity.scheduled_at_unix_seconds / kSecondsPerDay}};
    // A scheduled day one day before the start, or one day after the end, still passes; two days
    // out fails.
    if (day < day_before(*start) || day > day_after(*end)) {
      return TessilError::protocol("native scheduled date differs from approved event");
    }
  }
  return {};
}

}  // namespace

// Needs exactly ten characters, with dashes at offsets 4 and 7 and digits everywhere else, so
// there is no sign and years run from 0000 to 9999. For example, "0000-13-01" reads as fields 0,
// 13 and 1, then fails ok() because month 13 does not exist.
std::optional<sys_days> parse_calendar_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int fields[3] = {0, 0, 0};
  const std::size_t starts[3] = {0, 5, 8};
  const std::size_t lengths[3] = {4, 2, 2};
  for (int f = 0; f < 3; ++f) {
    for (std::size_t i = 0; i < lengths[f]; ++i) {
      const char c = text[starts[f] + i];
      if (c < '0' || c > '9') return std::nullopt;
      fields[f] = fields[f] * 10 + (c - '0');
    }
  }
  const std::chrono::year_month_day date{std::chrono::year{fields[0]},
                                         std::chrono::month{static_cast<unsigned>(fields[1])},
                                         std::chrono::day{static_cast<unsigned>(fields[2])}};
  // ok() checks the month range and the day against that month's length, including leap years.
  if (!date.ok()) return std::nullopt;
  return sys_days{date};
}

Status validate_configuration(const TessilConfiguration& configuration) {
  // The protocol version must match exactly; there is no range of accepted versions.
  if (configuration.protocol_version != kProtocolVersion || configuration.scopes.size() > kMaxScopes) {
    return TessilError::protocol("unsupported Tessil configuration");
  }
  if (auto checked = check_scopes(configuration.scopes); !checked) return checked;
  // Historical requests are checked only once every scope has passed, and the first error found is
  // returned.
  return check_historical_requests(configuration.historical_requests);
}

Result<TessilSourceRun> native_run_identity(const ViewData& run_info, std::uint32_t native_run_id,
                                            std::string_view source_event_name) {
  return native_run_identity(run_info.batch.rows, native_run_id, source_event_name);
}

Result<TessilSourceRun> native_run_identity(const ViewRows& rows, std::uint32_t native_run_id,
                                            std::string_view source_event_name) {
  auto confirmed = read_run_info_row(rows, native_run_id, source_event_name);
  if (!confirmed) return confirmed.error();
  // read_run_info_row has confirmed there is exactly one row, so the front row is the run's own.
  const ViewRow row = rows.front();

  auto name = text_column(row, "lgHeader_Run");
  if (!name) return name.error();
  std::optional<std::string_view> group;
  // The group column may be absent. If it is present it must read as text; an empty group passes
  // the text check but is not stored.
  if (const auto cell = row.cell("lgHeader_Event")) {
    group = cell->as<std::string_view>();
    if (!group) return TessilError::protocol("invalid native run group");
  }
  if (!valid_identity_text(*name, false) || (group && !valid_identity_text(*group, true))) {
    return TessilError::bound("native run identity text");
  }

  std::optional<std::uint32_t> scheduled;
  if (const auto cell = row.cell("lgHeader_DateTime")) {
    const auto value = cell->as<std::uint32_t>();
    if (!value) return TessilError::protocol("invalid native scheduled date type");
    // Both 0 and kNoId mean there is no scheduled time, not a failure.
    if (*value != 0 && *value != kNoId) scheduled = *value;
  }
  std::optional<std::int64_t> start_time;
  if (const auto cell = row.cell("lgHeader_StartTime")) {
    const auto value = cell->as<std::int64_t>();
    if (!value) return TessilError::protocol("invalid native start date type");
    // Zero, negative values and the int64 maximum all mean there is no start time.
    if (*value > 0 && *value != std::numeric_limits<std::int64_t>::max()) start_time = *value;
  }

  // native_identity stays empty here; update_run_by_key keeps the stored path when it takes this
  // identity.
  TessilSourceRun identity;
  identity.native_run_id = native_run_id;
  identity.name = std::string(*name);
  if (group && !group->empty()) identity.group_name = std::string(*group);
  identity.kind = confirmed->kind;
  identity.running = confirmed->running;
  identity.scheduled_at_unix_seconds = scheduled;
  identity.start_time_local_us = start_time;
  return identity;
}

Result<TessilSourceRun> check_approved_scope(const TessilEventScope& scope, const ViewData& run_info,
                                             std::uint32_t native_run_id) {
  // Only a matched scope with an event id can route a run; anything else is refused before Orbits'
  // row is read.
  if (scope.routing_status != RoutingStatus::Matched || scope.event_id.empty()) {
    return TessilError::protocol("native source has no approved event route");
  }
  auto identity = native_run_identity(run_info, native_run_id, scope.source_event_name);
  if (!identity) return identity.error();

  // Takes the first approved run with this id; check_scope keeps ids distinct in a validated
  // configuration.
  const auto approved = std::ranges::find(scope.runs, native_run_id, &TessilSourceRun::native_run_id);
  if (approved == scope.runs.end()) return TessilError::protocol("native run is outside approved event scope");
  if (!same_identity(*approved, *identity)) {
    return TessilError::protocol("native run identity changed since event approval");
  }
  // The dates are checked only after the identity matches, so a changed run reports the identity
  // error first.
  if (auto dated = check_run_dates(scope, *identity); !dated) return dated.error();
  return identity;
}

// Passes when no binding names the run or when the kinds agree. A Warmup binding also accepts a
// Practice or Qualifying run; any other mismatch, such as a Race binding on a Qualifying run, is
// an error.
Status check_binding_kind(SessionKind identity_kind, std::span<const TessilBinding> bindings,
                          std::uint32_t native_run_id) {
  const auto binding = std::ranges::find(bindings, native_run_id, &TessilBinding::native_run_id);
  if (binding == bindings.end() || binding->kind == identity_kind) return {};
  const bool warmup_takes_it = binding->kind == SessionKind::Warmup &&
                               (identity_kind == SessionKind::Practice || identity_kind == SessionKind::Qualifying);
  if (warmup_takes_it) return {};
  return TessilError::protocol("configured and native run kinds differ");
}

}  // namespace tessil
