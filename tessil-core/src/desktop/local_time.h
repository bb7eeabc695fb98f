#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tessil {

using SystemTime = std::chrono::system_clock::time_point;

// Local time with whole seconds and the numeric offset: 2025-06-01T14:03:27+02:00
// (the activity log, diagnostic entries, last read / last upload).
std::string local_timestamp(SystemTime t);
std::string local_timestamp_now();

// UTC with milliseconds and "Z": 2025-06-01T12:03:27.512Z (traffic samples).
std::string utc_timestamp_millis(SystemTime t);

// UTC with the offset "+00:00" and a fraction that is omitted when zero and
// otherwise has 3, 6 or 9 digits, the fewest that are exact (segment creation).
std::string utc_timestamp_offset(SystemTime t);

// An instant of any four-digit year, to the nanosecond (the system clock's own
// range ends in 2262). Ordered as instants.
struct UtcInstant {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;   // 0 to 999,999,999

  friend auto operator<=>(const UtcInstant&, const UtcInstant&) = default;
  static UtcInstant from(SystemTime t);
  // None when outside the system clock's range.
  std::optional<SystemTime> to_system_time() const;
};

// An RFC 3339 date-time: "T", "t" or " " between date and time, an optional
// fraction (digits past the ninth are dropped), then "Z", "z" or +hh:mm / -hh:mm.
// None when it does not parse or a field is out of range (a leap second 60 is
// accepted and counts as the next second).
std::optional<UtcInstant> parse_rfc3339_instant(std::string_view text);
// The same as a system clock time; none also when outside the clock's range.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

// The platform part: the local calendar time of `t` and its offset from UTC in
// seconds; false when the local time cannot be determined.
bool local_calendar_time(std::time_t t, std::tm& out, long& utc_offset_seconds);

}  // namespace tessil
