/*
 * Writes and reads the JSON form of diagnostic entries, telemetry samples and batches. Members are
 * written in a fixed order, and the same order is used as the key table for reading. Each reader
 * first resets its target to defaults. It then lets `read_object` dispatch each key found to a
 * field by its index, while a bit mask names the required keys. `batch_json` and `entry_json_size`
 * both serialise into a scratch string, one returning the text and the other only its length.
 */
#include "diagnostics/records.h"

#include <array>

namespace tessil {

// Members are written in the same order as the reader's key table.
void write_json(JsonWriter& w, const TessilDiagnosticEntry& entry) {
  w.begin_object();
  write_member(w, "sequence", entry.sequence);
  write_member(w, "timestamp", entry.timestamp);
  write_member(w, "level", entry.level);
  write_member(w, "message", entry.message);
  w.end_object();
}

void write_json(JsonWriter& w, const TessilTelemetrySample& sample) {
  w.begin_object();
  write_member(w, "sequence", sample.sequence);
  write_member(w, "timestamp", sample.timestamp);
  write_member(w, "duration_ms", sample.duration_ms);
  write_member(w, "requests", sample.requests);
  write_member(w, "bytes_sent", sample.bytes_sent);
  write_member(w, "bytes_received", sample.bytes_received);
  w.end_object();
}

// Empty vectors are written too, so the lists always appear in the output.
void write_json(JsonWriter& w, const TessilDiagnosticsBatch& batch) {
  w.begin_object();
  write_member(w, "session_id", batch.session_id);
  write_member(w, "collector_version", batch.collector_version);
  write_member(w, "entries", batch.entries);
  write_member(w, "samples", batch.samples);
  w.end_object();
}

// The reset lets a value read later keep no field from an earlier one. Bit i of the mask marks
// `kKeys[i]` as required; here 0b1111 requires all four keys.
Status read_json(JsonReader& r, TessilDiagnosticEntry& entry) {
  static constexpr std::array<std::string_view, 4> kKeys = {"sequence", "timestamp", "level", "message"};
  entry = {};
  return read_object(r, {kKeys, 0b1111}, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return read_json(r, entry.sequence);
      case 1: return read_json(r, entry.timestamp);
      case 2: return read_json(r, entry.level);
      // Index 3 is the only one left, so `default` stands for "message".
      default: return read_json(r, entry.message);
    }
  });
}

// Mask 0b11'1111 sets six bits, one for each of the six keys, so every member must be present.
Status read_json(JsonReader& r, TessilTelemetrySample& sample) {
  static constexpr std::array<std::string_view, 6> kKeys = {"sequence", "timestamp", "duration_ms",
                                                            "requests", "bytes_sent", "bytes_received"};
  sample = {};
  return read_object(r, {kKeys, 0b11'1111}, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return read_json(r, sample.sequence);
      case 1: return read_json(r, sample.timestamp);
      case 2: return read_json(r, sample.duration_ms);
      case 3: return read_json(r, sample.requests);
      case 4: return read_json(r, sample.bytes_sent);
      default: return read_json(r, sample.bytes_received);
    }
  });
}

// Mask 0b0011 sets only bits 0 and 1. Only "session_id" and "collector_version" are required, and
// a batch without "entries" or "samples" keeps the empty vectors from the reset.
Status read_json(JsonReader& r, TessilDiagnosticsBatch& batch) {
  static constexpr std::array<std::string_view, 4> kKeys = {"session_id", "collector_version", "entries",
                                                            "samples"};
  batch = {};
  return read_object(r, {kKeys, 0b0011}, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return read_json(r, batch.session_id);
      case 1: return read_json(r, batch.collector_version);
      case 2: return read_json(r, batch.entries);
      default: return read_json(r, batch.samples);
    }
  });
}

std::string batch_json(const TessilDiagnosticsBatch& batch) {
  std::string out;
  JsonWriter w(out);
  write_json(w, batch);
  return out;
}

// The entry is serialised in full into a throwaway string just to measure it. The length matches
// `batch_json`'s output for the entry because both use the same writer.
std::size_t entry_json_size(const TessilDiagnosticEntry& entry) {
  std::string out;
  JsonWriter w(out);
  write_json(w, entry);
  return out.size();
}

}  // namespace tessil
