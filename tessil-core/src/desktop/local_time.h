#pragma once

#include <chrono>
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

// An RFC 3339 date-time ("T"/"t"/" " separator, optional fraction of any length,
// "Z"/"z" or a numeric offset) as an instant; none when it does not parse or the
// date or time is out of range.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

}  // namespace tessil
