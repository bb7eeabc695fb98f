/*
 * Converts system clock times to RFC 3339 text and back. Local text takes its fields and offset
 * from local_calendar_time, and falls back to UTC with +00:00 when that fails. UTC text goes
 * through UtcInstant, a floored second count with a non-negative nanosecond part. Parsing builds a
 * UtcInstant, and only parse_rfc3339 narrows it to the clock's range.
 */
#include "desktop/local_time.h"

#include <cstdio>
#include <limits>

namespace tessil {
namespace {

using namespace std::chrono;

struct Civil {
  int year, month, day, hour, minute, second;
};

// Flooring to days means a time before 1970 still gets a time of day from 0 to 86399. For example,
// -1 lands on 1969-12-31 with 86399 seconds left, which is 23:59:59.
Civil civil_from_seconds(std::int64_t secs) {
  auto day = floor<days>(sys_seconds{seconds{secs}});
  year_month_day ymd{day};
  auto in_day = secs - duration_cast<seconds>(day.time_since_epoch()).count();
  return {int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())), int(in_day / 3600),
          int(in_day / 60 % 60), int(in_day % 60)};
}

std::string format_civil(const Civil& c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

// Minutes come from the magnitude, so the sign is written once and any odd seconds are dropped:
// 19800 gives +05:30 and -3600 gives -01:00.
std::string format_offset(long offset_seconds) {
  char sign = offset_seconds < 0 ? '-' : '+';
  long minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
  // Room for any long, though a zone's offset has two digits of hours.
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, minutes / 60, minutes % 60);
  return buf;
}

// Fixed-width decimal field of `text` at `pos`.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

UtcInstant UtcInstant::from(SystemTime t) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  // Division truncates toward zero, so a negative count leaves a negative remainder. Borrowing one
  // second keeps nanos in range: -1 ns becomes seconds -1 and nanos 999,999,999.
  if (rest < 0) {
    rest += 1'000'000'000;
    secs -= 1;
  }
  return {secs, static_cast<std::uint32_t>(rest)};
}

std::optional<SystemTime> UtcInstant::to_system_time() const {
  using Rep = SystemTime::duration::rep;
  constexpr std::int64_t per_second = duration_cast<SystemTime::duration>(std::chrono::seconds{1}).count();
  constexpr Rep max = std::numeric_limits<Rep>::max();
  constexpr Rep min = std::numeric_limits<Rep>::min();
  // Keeps one second of headroom at each end, so seconds * per_second plus a sub-second part below
  // per_second cannot overflow the clock's representation.
  if (seconds > (max - per_second) / per_second || seconds < (min + per_second) / per_second) return std::nullopt;
  auto sub = duration_cast<SystemTime::duration>(std::chrono::nanoseconds{nanos});
  return SystemTime{SystemTime::duration{seconds * per_second} + sub};
}

std::string local_timestamp(SystemTime t) {
  auto secs = floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  long offset = 0;
  if (!local_calendar_time(static_cast<std::time_t>(secs), tm, offset)) {
    return format_civil(civil_from_seconds(secs)) + "+00:00";
  }
  Civil c{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  return format_civil(c) + format_offset(offset);
}

std::string local_timestamp_now() { return local_timestamp(system_clock::now()); }

std::string utc_timestamp_millis(SystemTime t) {
  auto at = UtcInstant::from(t);
  char frac[8];
  // The fraction is truncated, not rounded: 512,999,999 ns is written as .512.
  std::snprintf(frac, sizeof frac, ".%03u", at.nanos / 1'000'000);
  return format_civil(civil_from_seconds(at.seconds)) + frac + "Z";
}

std::string utc_timestamp_offset(SystemTime t) {
  auto at = UtcInstant::from(t);
  std::string text = format_civil(civil_from_seconds(at.seconds));
  char frac[16] = "";
  // Picks the shortest exact width: 500,000,000 ns gives .500, 123,456,000 gives .123456, 1 gives
  // .000000001, and zero writes no fraction.
  if (at.nanos % 1'000'000 == 0 && at.nanos != 0) {
    std::snprintf(frac, sizeof frac, ".%03u", at.nanos / 1'000'000);
  } else if (at.nanos % 1000 == 0 && at.nanos != 0) {
    std::snprintf(frac, sizeof frac, ".%06u", at.nanos / 1000);
  } else if (at.nanos != 0) {
    std::snprintf(frac, sizeof frac, ".%09u", at.nanos);
  }
  return text + frac + "+00:00";
}

std::optional<UtcInstant> parse_rfc3339_instant(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The year test checks only the first four characters. The size check that runs before s[4]
  // guarantees that every fixed position up to 18 exists.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return std::nullopt;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{unsigned(month)}, std::chrono::day{unsigned(day)}};
  // A second of 60 is allowed and is added as a plain second below, so 23:59:60 becomes the next
  // day's 00:00:00.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;

  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t first = pos;
    // Each digit is weighted by scale, which reaches 0 after the ninth digit, so later digits add
    // nothing. For example, .5 gives 500,000,000.
    std::uint32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  long offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // The offset is local time minus UTC, so it is subtracted below: 14:03:27+02:00 gives 12:03:27
    // UTC.
    offset = (oh * 60L + om) * 60L * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  std::int64_t secs = duration_cast<std::chrono::seconds>(sys_days{ymd}.time_since_epoch()).count() +
                      hour * 3600L + minute * 60L + second - offset;
  return UtcInstant{secs, nanos};
}

std::optional<SystemTime> parse_rfc3339(std::string_view text) {
  auto at = parse_rfc3339_instant(text);
  if (!at) return std::nullopt;
  return at->to_system_time();
}

}  // namespace tessil
