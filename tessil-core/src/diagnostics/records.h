#pragma once

#include "service/json/reader.h"
#include "service/json/writer.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessil {

inline constexpr std::string_view kErrorLevel = "error";
inline constexpr std::string_view kInfoLevel = "info";

// One diagnostic line as the service receives it.
struct TessilDiagnosticEntry {
  std::uint64_t sequence = 0;
  std::string timestamp;
  std::string level;
  std::string message;
};

// The Orbits traffic of one sampling interval.
struct TessilTelemetrySample {
  std::uint64_t sequence = 0;
  std::string timestamp;
  std::uint32_t duration_ms = 0;
  std::uint64_t requests = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
};

// The records of one segment: the body of one diagnostics upload.
struct TessilDiagnosticsBatch {
  std::string session_id;
  std::string collector_version;
  std::vector<TessilDiagnosticEntry> entries;
  std::vector<TessilTelemetrySample> samples;
};

// Only a level of exactly "error" makes an error entry.
inline bool is_error_level(std::string_view level) { return level == kErrorLevel; }

void write_json(JsonWriter& w, const TessilDiagnosticEntry& entry);
void write_json(JsonWriter& w, const TessilTelemetrySample& sample);
// Both lists are always written, also when empty.
void write_json(JsonWriter& w, const TessilDiagnosticsBatch& batch);

Status read_json(JsonReader& r, TessilDiagnosticEntry& entry);
Status read_json(JsonReader& r, TessilTelemetrySample& sample);
// Missing lists read as empty.
Status read_json(JsonReader& r, TessilDiagnosticsBatch& batch);

// The compact JSON text of a batch.
std::string batch_json(const TessilDiagnosticsBatch& batch);
// The compact JSON length of one entry.
std::size_t entry_json_size(const TessilDiagnosticEntry& entry);

}  // namespace tessil
