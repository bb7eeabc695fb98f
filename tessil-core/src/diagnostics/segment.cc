/*
 * Builds segment identifiers and converts segments to and from their compact JSON file form. An id
 * is a fixed-width UTC time stamp followed by a UUID, so sorting ids as bytes sorts them by
 * creation time. A segment is written as pairing, batch, id and capture time, and all four are
 * required when it is read back.
 */
#include "diagnostics/segment.h"

#include <array>
#include <cstdio>

namespace tessil {

std::string make_segment_id(std::chrono::system_clock::time_point created, const Uuid& uuid) {
  using namespace std::chrono;
  // `floor<days>` rounds down even before the epoch, so `ns - day` is never negative and
  // `hh_mm_ss` gets a time of day within the date.
  const auto ns = time_point_cast<nanoseconds>(created);
  const auto day = floor<days>(ns);
  const year_month_day date(day);
  const hh_mm_ss<nanoseconds> time(ns - day);
  // Width check: 8 digits of date, 6 of time and 9 of nanoseconds give 23 characters plus the
  // terminator. Adding "-" and the 36-character hyphenated UUID gives `kSegmentIdLength`, 60. For
  // 07:08:09 and 42 ns the time part reads "070809000000042".
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02u%02u%02d%02d%02d%09lld", int(date.year()), unsigned(date.month()),
                unsigned(date.day()), int(time.hours().count()), int(time.minutes().count()),
                int(time.seconds().count()), static_cast<long long>(time.subseconds().count()));
  return std::string(stamp) + "-" + uuid.hyphenated();
}

void write_json(JsonWriter& w, const Segment& segment) {
  w.begin_object();
  write_pairing_field(w, segment.pairing);
  write_member(w, "batch", segment.batch);
  write_member(w, "id", segment.id);
  write_member(w, "captured_at", segment.captured_at);
  w.end_object();
}

Status read_json(JsonReader& r, Segment& segment) {
  static constexpr std::array<std::string_view, 4> kKeys = {"pairing", "batch", "id", "captured_at"};
  segment = {};
  // 0b1111 makes all four keys required, so a segment file missing any of them does not read.
  return read_object(r, {kKeys, 0b1111}, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return read_json(r, segment.pairing);
      case 1: return read_json(r, segment.batch);
      case 2: return read_json(r, segment.id);
      default: return read_json(r, segment.captured_at);
    }
  });
}

std::string write_segment_json(const Segment& segment) {
  std::string out;
  JsonWriter w(out);
  write_json(w, segment);
  return out;
}

// Parses `bytes` as one whole JSON document holding a segment.
Result<Segment> read_segment(std::string_view bytes) { return read_json_document<Segment>(bytes); }

std::string credential_text(const Segment& segment) { return segment.pairing.credential.hyphenated(); }

}  // namespace tessil
