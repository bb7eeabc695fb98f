/*
 * Checks how instants become text and how text becomes instants. Local stamps are checked under
 * POSIX TZ rules set for one block at a time. UTC stamps are checked both with exact milliseconds
 * and with the shortest exact fraction. Parsed RFC 3339 text may yield instants past the range of
 * the system clock.
 */
#include "desktop/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace tessil {
namespace {

using namespace std::chrono;

// 2025-06-01T12:03:27Z
const SystemTime kNoon = SystemTime{seconds{1748779407}};

// Runs with TZ set to a POSIX rule (no time zone database needed), then restores it.
class ZoneGuard {
 public:
  // Copies any previous TZ into a string before overwriting it, since the pointer from getenv may
  // not stay valid after setenv; tzset makes the new rule take effect for local conversions.
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Restores the saved zone, or removes TZ if there was none, and calls tzset again so later tests
  // run in the process's own zone.
  ~ZoneGuard() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(LocalTime, LocalStampsHaveWholeSecondsAndTheNumericOffset) {
  // The 999 ms show that local stamps drop the fraction rather than round it: 12:03:27.999 still
  // prints as :27.
  const auto t = kNoon + milliseconds{999};
  {
    // In POSIX rules the offset sign is inverted: CET-1 is UTC+1, and CEST applies from the last
    // Sunday of March to the last Sunday of October at 03:00, so a June noon reads 14:03 at
    // +02:00.
    ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(local_timestamp(t), "2025-06-01T14:03:27+02:00");
    // Going back 150 days lands on 2 January, in standard time, so the offset is +01:00 and the
    // hour is 13.
    EXPECT_EQ(local_timestamp(t - days{150}), "2025-01-02T13:03:27+01:00");
  }
  {
    ZoneGuard zone("UTC0");
    EXPECT_EQ(local_timestamp(t), "2025-06-01T12:03:27+00:00");
  }
  {
    // A rule of 3:30 west gives -03:30, so 12:03 becomes 08:33.
    ZoneGuard zone("<-0330>3:30");
    EXPECT_EQ(local_timestamp(t), "2025-06-01T08:33:27-03:30");
  }
  // YYYY-MM-DDTHH:MM:SS+HH:MM is 10 + 1 + 8 + 6 = 25 characters, whatever the zone.
  EXPECT_EQ(local_timestamp_now().size(), 25u);
}

TEST(LocalTime, UtcStampsInBothForms) {
  // 512999 µs truncate to .512, not .513.
  EXPECT_EQ(utc_timestamp_millis(kNoon + microseconds{512999}), "2025-06-01T12:03:27.512Z");
  EXPECT_EQ(utc_timestamp_millis(kNoon), "2025-06-01T12:03:27.000Z");
  // One millisecond before the epoch must floor into the previous second of 1969, not give a
  // negative fraction.
  EXPECT_EQ(utc_timestamp_millis(SystemTime{} - milliseconds{1}), "1969-12-31T23:59:59.999Z");

  EXPECT_EQ(utc_timestamp_offset(kNoon), "2025-06-01T12:03:27+00:00");
  // The offset form writes a fraction only when it is nonzero, with 3, 6 or 9 digits as the value
  // needs.
  EXPECT_EQ(utc_timestamp_offset(kNoon + milliseconds{120}), "2025-06-01T12:03:27.120+00:00");
  EXPECT_EQ(utc_timestamp_offset(kNoon + microseconds{1}), "2025-06-01T12:03:27.000001+00:00");
  EXPECT_EQ(utc_timestamp_offset(kNoon + nanoseconds{1}), "2025-06-01T12:03:27.000000001+00:00");
}

TEST(LocalTime, ParsesRfc3339AsInstants) {
  struct Case {
    std::string_view text;
    std::optional<UtcInstant> at;
  };
  const std::int64_t noon = 1748779407;
  // Accepted: lowercase t and z, a space for T, any valid offset, digits past nine dropped, and
  // second 60, which counts as the following second. Rejected: 29 February in a non-leap year,
  // hour 24, no offset, an empty fraction, an offset with no colon or of 24 hours, trailing space,
  // a one-digit month, and empty text.
  const std::vector<Case> cases = {
      {"2025-06-01T12:03:27Z", UtcInstant{noon, 0}},
      {"2025-06-01t12:03:27z", UtcInstant{noon, 0}},
      {"2025-06-01 12:03:27+00:00", UtcInstant{noon, 0}},
      {"2025-06-01T14:03:27+02:00", UtcInstant{noon, 0}},
      {"2025-06-01T08:33:27-03:30", UtcInstant{noon, 0}},
      {"2025-06-01T12:03:27.5Z", UtcInstant{noon, 500'000'000}},
      {"2025-06-01T12:03:27.123456789123Z", UtcInstant{noon, 123'456'789}},
      {"2016-12-31T23:59:60Z", UtcInstant{1483228800, 0}},
      {"2024-02-29T00:00:00Z", UtcInstant{1709164800, 0}},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-06-01T24:00:00Z", std::nullopt},
      {"2025-06-01T12:03:27", std::nullopt},
      {"2025-06-01T12:03:27.Z", std::nullopt},
      {"2025-06-01T12:03:27+0200", std::nullopt},
      {"2025-06-01T12:03:27+24:00", std::nullopt},
      {"2025-06-01T12:03:27Z ", std::nullopt},
      {"2025-6-01T12:03:27Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_instant(c.text), c.at) << c.text;

  EXPECT_EQ(parse_rfc3339("2025-06-01T12:03:27.512Z"), kNoon + milliseconds{512});
  // Far years are instants, though beyond the system clock.
  auto far = parse_rfc3339_instant("9999-12-31T23:59:59Z");
  ASSERT_TRUE(far);
  EXPECT_GT(*far, *parse_rfc3339_instant("2262-05-01T00:00:00Z"));
  // The instant is valid but has no SystemTime, so parse_rfc3339 fails on the same text.
  EXPECT_FALSE(far->to_system_time());
  EXPECT_FALSE(parse_rfc3339("9999-12-31T23:59:59Z"));
  // A round trip through the offset form keeps single nanoseconds.
  EXPECT_EQ(parse_rfc3339(utc_timestamp_offset(kNoon + nanoseconds{7})), kNoon + nanoseconds{7});
}

}  // namespace
}  // namespace tessil
