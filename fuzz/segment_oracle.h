#pragma once

// What a start should make of an outbox segment file, judged from its bytes
// alone: the fuzz targets' own view, kept apart from the disk worker's checks.

#include "diagnostics/disk_worker.h"
#include "diagnostics/segment.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

inline bool has_records(const tessil::Segment& s) { return !s.batch.entries.empty() || !s.batch.samples.empty(); }

// The segment a file of these bytes holds, or none when a start must set it aside.
inline std::optional<tessil::Segment> usable_segment(std::string_view bytes) {
  if (bytes.size() > tessil::kMaxSegmentFileBytes) return std::nullopt;
  auto segment = tessil::read_segment(bytes);
  if (!segment || segment->id.find_first_of("/\\") != std::string::npos) return std::nullopt;
  return std::move(*segment);
}
