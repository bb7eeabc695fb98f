#pragma once

#include "desktop/settings.h"
#include "diagnostics/records.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tessil {

// One segment of the outbox: the records of one pairing, one file on disk and,
// when delivered, one request body. Matched by `id` alone.
struct Segment {
  Pairing pairing;
  TessilDiagnosticsBatch batch;
  std::string id;           // also the file name's stem
  std::string captured_at;  // UTC, "+00:00"; the age of its entries counts from it
};

inline constexpr std::size_t kSegmentIdLength = 60;

// The creation time (14 digits of UTC date and time, 9 of nanoseconds), "-" and
// a new UUID: byte order is creation order.
std::string make_segment_id(std::chrono::system_clock::time_point created, const Uuid& uuid);

void write_json(JsonWriter& w, const Segment& segment);
Status read_json(JsonReader& r, Segment& segment);

// The compact JSON of the whole segment: the file's content and its measured size.
std::string write_segment_json(const Segment& segment);
// A segment file's bytes (only white space may follow the object).
Result<Segment> read_segment(std::string_view bytes);

// The credential written as its hyphenated lower-case text: the back-off key.
std::string credential_text(const Segment& segment);

}  // namespace tessil
