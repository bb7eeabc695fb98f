#pragma once

#include "base/error.h"
#include "service/json/reader.h"
#include "service/json/writer.h"
#include "service/model/configuration.h"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tessil {

enum class SourcePhase : std::uint8_t { Scheduled, InProgress, Completed };

std::string_view source_phase_name(SourcePhase phase);

// The run's phase and progress.
struct TessilSourceLifecycle {
  SourcePhase phase = SourcePhase::Scheduled;
  std::optional<std::int64_t> start_time_local_us;
  std::optional<std::int64_t> elapsed_time_us;
  std::optional<std::int32_t> completion_percent;  // 0 to 100

  friend bool operator==(const TessilSourceLifecycle&, const TessilSourceLifecycle&) = default;
};

// A competitor's classification. The members this system never sets are kept so
// that the document stays whole; they are left out when absent.
struct ClassificationRow {
  std::optional<std::string> source_motorcycle;  // left out when absent
  bool source_only = false;                      // left out when false
  std::optional<std::string> rider_id;           // left out when absent
  std::optional<std::uint32_t> position;         // null when absent
  std::optional<std::uint32_t> overall_position; // left out when absent
  std::optional<std::uint32_t> laps;             // left out when absent
  std::string number;
  std::string name;
  std::string class_name;
  std::optional<std::uint32_t> total_time_ms;    // null when absent
  std::optional<std::uint32_t> best_lap_ms;      // null when absent
  std::optional<std::uint32_t> last_lap_ms;      // left out when absent
  std::optional<std::string> status;             // null when absent

  friend bool operator==(const ClassificationRow&, const ClassificationRow&) = default;
};

// One competitor of a run.
struct TessilTimingRow {
  std::uint32_t native_result_id = 0;
  std::vector<std::uint32_t> transponders;
  std::string transponder_alias;
  std::optional<std::int64_t> best_lap_us;    // null when absent
  std::optional<std::int64_t> total_time_us;  // null when absent
  ClassificationRow classification;

  friend bool operator==(const TessilTimingRow&, const TessilTimingRow&) = default;
};

// One lap of a competitor; every optional member is null when absent.
struct TessilLap {
  std::uint32_t native_result_id = 0;
  std::optional<std::int32_t> native_flags;
  std::uint32_t lap = 0;
  std::optional<std::int64_t> lap_time_us;
  std::optional<std::int64_t> elapsed_time_us;
  std::optional<std::int64_t> time_of_day_us;

  friend bool operator==(const TessilLap&, const TessilLap&) = default;
};

// Everything known about one Orbits run at one moment: the body of the snapshot upload.
struct TessilSnapshot {
  std::optional<std::string> historical_sync_id;  // left out when absent (live snapshots)
  std::uint64_t historical_sync_revision = 0;     // left out when 0
  std::uint32_t protocol_version = 2;
  std::string snapshot_id;   // new random UUID for every snapshot
  std::string collector_id;  // hyphenated lower case
  std::uint64_t sequence = 0;
  std::uint64_t rescan_revision = 0;  // left out when 0
  std::string observed_at;            // see format_observed_at
  std::string source_event_name;
  std::string source_event_key;  // left out when empty
  std::string event_id;          // left out when empty
  std::optional<std::uint32_t> source_run_scheduled_at;        // left out when absent
  std::optional<std::int64_t> source_run_start_time_local_us;  // left out when absent
  std::optional<std::string> source_run_group_name;            // left out when absent
  std::uint32_t native_run_id = 0;
  std::string run_name;
  SessionKind kind = SessionKind::Practice;
  bool running = false;
  bool complete = true;
  std::optional<TessilSourceLifecycle> source_lifecycle;  // left out when absent
  std::vector<TessilTimingRow> rows;
  std::vector<TessilLap> laps;

  friend bool operator==(const TessilSnapshot&, const TessilSnapshot&) = default;
};

// The service's answer to a snapshot upload.
struct TessilSnapshotResult {
  bool duplicate = false;
  bool applied = false;
  std::uint32_t matched_count = 0;
  std::uint32_t withheld_count = 0;
  std::string message;

  friend bool operator==(const TessilSnapshotResult&, const TessilSnapshotResult&) = default;
};

// UTC time as 2026-06-14T09:30:05+00:00, with a fraction of 3, 6 or 9 digits
// (the fewest that hold it) only when the time has one.
std::string format_observed_at(std::chrono::sys_time<std::chrono::nanoseconds> time);

// The sent form: compact, members in document order.
void write_tessil_snapshot(const TessilSnapshot& snapshot, std::string& out);
void write_json(JsonWriter& w, const TessilSnapshot& snapshot);
void write_json(JsonWriter& w, const TessilSourceLifecycle& lifecycle);
void write_json(JsonWriter& w, const TessilTimingRow& row);
void write_json(JsonWriter& w, const ClassificationRow& row);
void write_json(JsonWriter& w, const TessilLap& lap);
void write_json(JsonWriter& w, SourcePhase phase);
std::string encode_document(const TessilSnapshot& snapshot);

// The hashed form: the same members as a JSON value; written with
// write_json_value, every object's members come in ascending byte order of keys.
boost::json::value tessil_snapshot_to_value(const TessilSnapshot& snapshot);

// Whether the value form keeps the four members that tell two snapshots of the same
// content apart: snapshot_id, collector_id, sequence and observed_at.
enum class StampMembers : std::uint8_t { Kept, LeftOut };

// The value form's text, written straight from the snapshot without building the value:
// with the stamp kept, the same text as write_json_value(tessil_snapshot_to_value(s)).
// Each row, and each few kilobytes of laps, is one piece of `out`.
void write_tessil_snapshot_value(const TessilSnapshot& snapshot, StampMembers stamp, TextChunks& out);

// Reads the sent form back strictly (for peers that receive snapshots): members
// that the writer leaves out may be missing, members it writes as null must be
// present and may be null, every other member must be present.
Status read_json(JsonReader& r, TessilSnapshot& snapshot);
Status read_json(JsonReader& r, TessilSourceLifecycle& lifecycle);
Status read_json(JsonReader& r, TessilTimingRow& row);
Status read_json(JsonReader& r, ClassificationRow& row);
Status read_json(JsonReader& r, TessilLap& lap);
Status read_json(JsonReader& r, SourcePhase& phase);
Result<TessilSnapshot> decode_document(std::string_view bytes, std::type_identity<TessilSnapshot>);

Result<TessilSnapshotResult> read_tessil_snapshot_result(std::string_view bytes);
Status read_json(JsonReader& r, TessilSnapshotResult& result);
Result<TessilSnapshotResult> decode_document(std::string_view bytes, std::type_identity<TessilSnapshotResult>);

}  // namespace tessil
