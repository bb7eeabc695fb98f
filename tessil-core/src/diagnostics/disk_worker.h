#pragma once

#include "diagnostics/outbox_command.h"
#include "diagnostics/outbox_link.h"
#include "diagnostics/segment.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessil {

// Calendar time as the disk thread reads it; injected so that tests can age segments.
using OutboxWallClock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::size_t kMaxSegments = 2048;
inline constexpr std::size_t kMaxOutboxBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxSegmentFileBytes = 524'288;
inline constexpr std::size_t kMaxEntriesPerSegment = 128;
inline constexpr std::size_t kMaxSamplesPerSegment = 300;
inline constexpr std::size_t kMaxMessageBytes = 61'440;
inline constexpr std::int64_t kEntryLifetimeSeconds = 604'800;
inline constexpr std::int64_t kSampleLifetimeSeconds = 86'400;

// A segment with its compact JSON length, measured whenever it changes.
struct StoredSegment {
  Segment segment;
  std::size_t json_size = 0;
  bool unsaved = false;  // its last write failed: the file lags behind memory
};

// A file of the folder that holds no usable segment, and why.
struct UnusableFile {
  std::filesystem::path path;
  std::string reason;
};

// The disk thread's state; it has no other owner and takes no lock.
struct DiagnosticsOutbox {
  std::filesystem::path dir;
  std::deque<StoredSegment> segments;  // oldest first
  std::string session_id;              // one per launch
  std::uint64_t entry_seq = 0;
  std::uint64_t sample_seq = 0;
  std::optional<std::string> last_error;  // taken by the next Flush
  std::uint64_t discarded_total = 0;
  // Whether this process owns the data directory (TakeFolder came). Before, the
  // folder may still be another running program's: nothing in it is expired,
  // trimmed or discarded.
  bool folder_taken = false;
  std::vector<UnusableFile> unusable;  // found by the opening, deleted once the folder is taken
  OutboxWallClock wall_now;
};

// The message cut at the last character boundary at or below 61,440 bytes,
// marked as cut. `message` must be valid UTF-8.
std::string bounded_diagnostic_message(std::string message);

// Starts a launch: a new session identifier, then every usable segment file of
// `dir` (in name order). Only reads: unusable files are noted, and they and the
// limits are dealt with once the folder is taken (TakeFolder).
DiagnosticsOutbox open_diagnostics_outbox(std::filesystem::path dir, OutboxWallClock wall_now);

void handle_outbox_command(DiagnosticsOutbox& outbox, OutboxCommand command);

// Numbers and stores one entry; a storage failure becomes the pending message.
void append_diagnostic_entry(DiagnosticsOutbox& outbox, const Pairing& pairing, std::string timestamp,
                             std::string level, std::string message);

// Puts one record into the newest segment when it may take it, else into a new
// one; rewrites that segment's file and applies the limits. The record stays in
// memory even when the write fails. Returns the first failure text.
std::optional<std::string> append_to_segment(DiagnosticsOutbox& outbox, const Pairing& pairing,
                                             std::optional<TessilDiagnosticEntry> entry,
                                             std::optional<TessilTelemetrySample> sample);

// Age expiry, then the count and size limits, once the folder is taken. Returns
// the last file failure text.
std::optional<std::string> enforce_outbox_limits(DiagnosticsOutbox& outbox);

// The folder joined with the segment's id and ".json".
std::filesystem::path segment_path(const std::filesystem::path& dir, const std::string& id);

// The atomic whole-file write of one segment; the failure's text.
std::optional<std::string> write_segment_file(const std::filesystem::path& dir, const Segment& segment);

// Deletes a file; one already missing counts as deleted.
std::optional<std::string> remove_file_if_present(const std::filesystem::path& path);

// The thread body: serves both queues until no producer of the entries queue is left.
void run_diagnostics_disk_worker(EntryQueue& errors, EntryQueue& entries, std::filesystem::path dir,
                                 OutboxWallClock wall_now);

}  // namespace tessil
