/*
 * Keeps the diagnostics outbox for the disk thread: segments of log entries and traffic samples
 * live in memory, and each is mirrored to its own JSON file in the data directory.
 * open_diagnostics_outbox only reads the folder; a TakeFolder command then deletes unusable and
 * temporary files and turns on age, count and size limits, which later appends, NextBatch and the
 * limit paths apply. Records go into the newest segment of the same session and pairing until it
 * is full. Delivery fetches a segment copy with NextBatch and removes what was accepted with
 * Acknowledge, matched by sequence number. Failures gather in last_error until a Flush takes them.
 */
#include "diagnostics/disk_worker.h"

#include "desktop/file_io.h"
#include "desktop/local_time.h"
#include "diagnostics/outbox.h"
#include "base/utf8.h"
#include "base/version.h"

#include <algorithm>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessil {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Appended after a cut message; the byte count it names matches kMaxMessageBytes.
constexpr std::string_view kTruncationMark = " [diagnostic truncated at 61440 bytes]";
// Margin added to an entry's own JSON size in the fit check of newest_takes; a sample is not
// measured and counts as kSampleEstimate bytes instead.
constexpr std::size_t kEntryEstimateExtra = 128;
constexpr std::size_t kSampleEstimate = 1024;
// Error commands handled per turn of the loop, so a busy entries queue cannot hold them back for
// long.
constexpr std::size_t kErrorTurn = 32;
// The larger turn taken just before a Flush, so that more errors queued ahead of it are stored and
// their failures reach that Flush's reply.
constexpr std::size_t kErrorTurnBeforeFlush = 256;
// How long the loop waits for an entry before serving the errors queue again.
constexpr auto kEntriesWait = 100ms;
// A longer sampling interval becomes an error entry instead of a sample.
constexpr auto kLongestSampleInterval = std::chrono::seconds(60);

std::string file_error_text(const FileError& e) { return e.code.message(); }

// Measures the JSON length once per change, so total_size and newest_takes never serialize again;
// unsaved starts false.
StoredSegment stored(Segment segment) {
  StoredSegment s{std::move(segment), 0};
  s.json_size = write_segment_json(s.segment).size();
  return s;
}

// Sum of the measured lengths, compared with kMaxOutboxBytes.
std::size_t total_size(const DiagnosticsOutbox& outbox) {
  std::size_t total = 0;
  for (const StoredSegment& s : outbox.segments) total += s.json_size;
  return total;
}

bool has_records(const Segment& s) { return !s.batch.entries.empty() || !s.batch.samples.empty(); }

// Counted on calendar instants rather than clock times: a time stamp of any
// four-digit year (a segment file may hold any) is centuries away at most, while
// the difference of two clock times in nanoseconds overflows past 292 years.
// Truncated toward zero.
std::int64_t whole_seconds_between(UtcInstant later, UtcInstant earlier) {
  std::int64_t seconds = later.seconds - earlier.seconds;
  // Borrows a second when the nanoseconds run the other way, e.g. later 10.2 s and earlier 8.5 s
  // give 2, then 1.
  if (seconds > 0 && later.nanos < earlier.nanos) --seconds;
  // The mirror case: later 8.5 s and earlier 10.2 s give -2, then -1, so -1.7 s becomes -1.
  if (seconds < 0 && later.nanos > earlier.nanos) ++seconds;
  return seconds;
}

// Rewrites `slot` with `changed` (also when the write fails, so memory stays
// the truth) or, when nothing is left, deletes its file and drops it.
std::optional<std::string> replace_or_drop(DiagnosticsOutbox& outbox, std::size_t index, Segment changed) {
  // An empty segment is erased from memory even when deleting its file fails; the erase shifts
  // later indices, so callers walk backward or pick again.
  if (!has_records(changed)) {
    auto failure = remove_file_if_present(segment_path(outbox.dir, changed.id));
    outbox.segments.erase(outbox.segments.begin() + static_cast<std::ptrdiff_t>(index));
    return failure;
  }
  auto failure = write_segment_file(outbox.dir, changed);
  outbox.segments[index] = stored(std::move(changed));
  outbox.segments[index].unsaved = failure.has_value();
  return failure;
}

// Entries expire as a whole by the segment's captured_at after 7 days; samples expire one by one
// by their own time stamp after one day.
std::optional<std::string> expire_by_age(DiagnosticsOutbox& outbox, std::chrono::system_clock::time_point clock_now) {
  const UtcInstant now = UtcInstant::from(clock_now);
  auto entries_expired = [&](const Segment& s) {
    auto captured = parse_rfc3339_instant(s.captured_at);
    // An unparsable captured_at keeps the entries; a future one gives a negative difference and
    // keeps them too.
    return captured && whole_seconds_between(now, *captured) >= kEntryLifetimeSeconds;
  };
  // Unparsable time stamps go; time stamps in the future stay.
  auto sample_expired = [&](const TessilTelemetrySample& sample) {
    auto taken = parse_rfc3339_instant(sample.timestamp);
    return !taken || whole_seconds_between(now, *taken) >= kSampleLifetimeSeconds;
  };
  std::optional<std::string> failure;
  // Walks backward so that an erase in replace_or_drop leaves the indices still to visit in place.
  for (std::size_t i = outbox.segments.size(); i-- > 0;) {
    const Segment& current = outbox.segments[i].segment;
    const bool drop_entries = !current.batch.entries.empty() && entries_expired(current);
    const bool drop_samples = std::any_of(current.batch.samples.begin(), current.batch.samples.end(), sample_expired);
    // Segments that already hold no records also go on to replace_or_drop, which deletes them.
    if (!drop_entries && !drop_samples && has_records(current)) continue;
    Segment copy = current;
    if (drop_entries) copy.batch.entries.clear();
    std::erase_if(copy.batch.samples, sample_expired);
    if (auto f = replace_or_drop(outbox, i, std::move(copy))) failure = std::move(f);
  }
  return failure;
}

// The segment to lose records next and the records it loses: every sample of
// the oldest segment with samples, else the oldest non-error entry, else the
// oldest entry. Returns the number of records removed, 0 when nothing is left.
std::size_t discard_one_step(DiagnosticsOutbox& outbox, std::size_t& victim, Segment& changed) {
  // Three passes in order of preference, each changing one segment; the caller writes it and asks
  // again. Example: A holds only error entries and B holds 3 samples: the first pass picks B and
  // returns 3.
  auto& segs = outbox.segments;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (segs[i].segment.batch.samples.empty()) continue;
    victim = i;
    changed = segs[i].segment;
    const std::size_t n = changed.batch.samples.size();
    changed.batch.samples.clear();
    return n;
  }
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const auto& entries = segs[i].segment.batch.entries;
    auto it = std::find_if(entries.begin(), entries.end(),
                           [](const TessilDiagnosticEntry& e) { return !is_error_level(e.level); });
    if (it == entries.end()) continue;
    victim = i;
    changed = segs[i].segment;
    // The offset found in the stored segment is applied to the copy.
    changed.batch.entries.erase(changed.batch.entries.begin() + (it - entries.begin()));
    return 1;
  }
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (segs[i].segment.batch.entries.empty()) continue;
    victim = i;
    changed = segs[i].segment;
    changed.batch.entries.erase(changed.batch.entries.begin());
    return 1;
  }
  return 0;
}

bool within_size_limits(const DiagnosticsOutbox& outbox) {
  return outbox.segments.size() <= kMaxSegments && total_size(outbox) <= kMaxOutboxBytes;
}

// Ends because each round removes records or, when none are left, a whole empty segment.
std::optional<std::string> discard_over_limits(DiagnosticsOutbox& outbox) {
  std::optional<std::string> failure;
  std::uint64_t discarded = 0;
  while (!outbox.segments.empty() && !within_size_limits(outbox)) {
    std::size_t victim = 0;
    Segment changed;
    const std::size_t removed = discard_one_step(outbox, victim, changed);
    if (removed == 0) {
      // Only segments without records are left: they go whole.
      victim = 0;
      changed = outbox.segments.front().segment;
    }
    // Only records count; a dropped empty segment adds 0.
    discarded = saturating_add(discarded, removed);
    if (auto f = replace_or_drop(outbox, victim, std::move(changed))) failure = std::move(f);
  }
  if (discarded > 0) {
    outbox.discarded_total = saturating_add(outbox.discarded_total, discarded);
    // Reports the running total of this launch, not just this call's count.
    outbox.last_error = "Diagnostics outbox reached its 16 MiB/2048 segment limit; discarded " +
                        std::to_string(outbox.discarded_total) +
                        " traffic/activity records this launch (errors retained last). Some offline history is "
                        "unavailable.";
  }
  return failure;
}

// Segments from earlier launches carry another session id and never take new records. Example: a
// newest segment of 520,000 bytes and an entry of 5,000 bytes: 520,000 + 5,128 reaches 524,288, so
// a new segment starts.
bool newest_takes(const DiagnosticsOutbox& outbox, const Pairing& pairing, std::size_t estimate) {
  if (outbox.segments.empty()) return false;
  const StoredSegment& newest = outbox.segments.back();
  const auto& batch = newest.segment.batch;
  return batch.session_id == outbox.session_id && pairing_equals(newest.segment.pairing, pairing) &&
         newest.json_size + estimate < kMaxSegmentFileBytes && batch.entries.size() < kMaxEntriesPerSegment &&
         batch.samples.size() < kMaxSamplesPerSegment;
}

Segment new_segment(const DiagnosticsOutbox& outbox, const Pairing& pairing) {
  Segment s;
  s.pairing = pairing;
  s.batch.session_id = outbox.session_id;
  s.batch.collector_version = std::string(program_version());
  // captured_at is what entry expiry measures from.
  s.captured_at = utc_timestamp_offset(outbox.wall_now());
  s.id = make_segment_id(outbox.wall_now(), Uuid::new_v4());
  return s;
}

// The name as it may be shown: bytes that are not UTF-8 replaced.
std::string shown_name(const fs::path& path) { return to_valid_utf8(path.filename().native()); }

// fs::remove returning false without an error means the file was already gone, reported as a
// failed removal. Each call overwrites last_error.
void discard_corrupt_segment(DiagnosticsOutbox& outbox, const fs::path& path, const std::string& reason) {
  std::error_code ec;
  const bool removed = fs::remove(path, ec);
  if (!ec && !removed) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) {
    outbox.last_error = "Could not discard corrupt diagnostics segment " + shown_name(path) + ": " + reason +
                        "; removal failed: " + ec.message();
  } else {
    outbox.last_error = "Discarded corrupt diagnostics segment " + shown_name(path) + ": " + reason;
  }
}

// The segment a listed ".json" file holds, or why it is unusable.
std::variant<Segment, std::string> check_segment_file(const fs::directory_entry& file) {
  std::error_code ec;
  // The size is checked before reading, and the read is capped as well in case the file grows in
  // between.
  const std::uintmax_t size = file.file_size(ec);
  if (ec) return ec.message();
  if (size > kMaxSegmentFileBytes) return std::string("invalid data");
  auto bytes = read_file_capped(file.path(), kMaxSegmentFileBytes);
  if (!bytes) {
    if (bytes.error().code == std::errc::file_too_large) return std::string("invalid data");
    return file_error_text(bytes.error());
  }
  auto segment = read_segment(*bytes);
  if (!segment) {
    const TessilError& e = segment.error();
    // The external error's own message is preferred over the display text.
    return e.external() ? e.external()->message : e.display();
  }
  // segment_path joins the id onto the folder, so a separator would name a file outside the
  // folder's own names.
  if (segment->id.find_first_of("/\\") != std::string::npos) return std::string("invalid data");
  return std::move(*segment);
}

void load_folder(DiagnosticsOutbox& outbox) {
  std::error_code ec;
  fs::directory_iterator it(outbox.dir, ec);
  // A missing folder is an empty outbox, not an error.
  if (ec == std::errc::no_such_file_or_directory) return;
  std::vector<fs::directory_entry> files;
  // The whole listing is collected first; an error while listing keeps none of it.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) files.push_back(*it);
  if (ec) {
    outbox.last_error = "Could not recover diagnostics outbox: " + ec.message();
    return;
  }
  // Name order becomes the deque's order, which the rest of the code treats as oldest first.
  std::sort(files.begin(), files.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  // Unusable files are only noted: another process may still own the folder.
  for (const fs::directory_entry& file : files) {
    // Only files are segments: a folder of such a name is not the outbox's.
    const std::string extension = file.path().extension().native();
    // is_regular_file with an error code returns false on failure, so such files are skipped.
    if ((extension != ".corrupt" && extension != ".json") || !file.is_regular_file(ec)) continue;
    if (extension == ".corrupt") {
      outbox.unusable.push_back({file.path(), "previously quarantined unrecoverable segment"});
      continue;
    }
    auto checked = check_segment_file(file);
    if (auto* reason = std::get_if<std::string>(&checked)) {
      outbox.unusable.push_back({file.path(), std::move(*reason)});
    } else {
      // Loaded segments keep their old session id.
      outbox.segments.push_back(stored(std::move(std::get<Segment>(checked))));
    }
  }
}

// The data directory is this process's now: what the opening found unusable
// goes, so do the temporary files of interrupted writes, and the limits apply.
void take_folder(DiagnosticsOutbox& outbox) {
  // Set first so that enforce_outbox_limits below does run.
  outbox.folder_taken = true;
  // The list is emptied, so a second TakeFolder does not retry these files; each discard and a
  // limit failure overwrite last_error in turn.
  for (const UnusableFile& file : std::exchange(outbox.unusable, {})) {
    discard_corrupt_segment(outbox, file.path, file.reason);
  }
  remove_leftover_temporaries(outbox.dir);
  if (auto failure = enforce_outbox_limits(outbox)) {
    outbox.last_error = "Could not recover diagnostics outbox: " + *failure;
  }
}

TessilTelemetrySample sample_between(const outbox_command::TrafficSample& c, std::uint64_t sequence) {
  // A counter that went down counts as 0 growth rather than wrapping around.
  auto grown = [](std::uint64_t before, std::uint64_t after) { return after > before ? after - before : 0; };
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.elapsed).count();
  TessilTelemetrySample s;
  s.sequence = sequence;
  s.timestamp = c.timestamp;
  // The cast truncates and the clamp keeps at least 1 ms, e.g. 0.4 ms is recorded as 1.
  s.duration_ms = static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 1, 60'000));
  s.requests = grown(total_view_opens(*c.previous), total_view_opens(*c.current));
  s.bytes_sent = grown(c.previous->bytes_written, c.current->bytes_written);
  s.bytes_received = grown(c.previous->bytes_read, c.current->bytes_read);
  return s;
}

void handle_sample(DiagnosticsOutbox& outbox, outbox_command::TrafficSample& c) {
  // The gap becomes one error entry, and no sample number is used.
  if (c.elapsed > kLongestSampleInterval) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.elapsed).count();
    append_diagnostic_entry(outbox, c.pairing, std::move(c.timestamp), std::string(kErrorLevel),
                            "Traffic sampling gap: " + std::to_string(ms) +
                                " ms exceeded the supported 60000 ms interval; accumulated traffic was not reported "
                                "as a rate.");
    return;
  }
  // Without both readings there is nothing to compare, and the sequence stays unchanged.
  if (!c.previous || !c.current) return;
  // The number is taken before storing, so a failed write still leaves the sample numbered in
  // memory.
  const TessilTelemetrySample sample = sample_between(c, ++outbox.sample_seq);
  if (auto failure = append_to_segment(outbox, c.pairing, std::nullopt, sample)) {
    outbox.last_error = "Could not persist traffic sample: " + *failure;
  }
}

void handle_next_batch(DiagnosticsOutbox& outbox, outbox_command::NextBatch& c) {
  // Limits run first so that an expired or discarded segment is not offered.
  if (auto failure = enforce_outbox_limits(outbox)) outbox.last_error = "Could not expire diagnostics: " + *failure;
  auto allowed = [&](const StoredSegment& s) {
    // Segments whose credential text is in the excluded list are passed over.
    const std::string credential = credential_text(s.segment);
    return std::find(c.excluded_credentials.begin(), c.excluded_credentials.end(), credential) ==
           c.excluded_credentials.end();
  };
  std::optional<Segment> answer;
  if (c.newest_first) {
    auto it = std::find_if(outbox.segments.rbegin(), outbox.segments.rend(), allowed);
    // A copy is sent: records appended afterward are not in it and survive the Acknowledge.
    if (it != outbox.segments.rend()) answer = it->segment;
  } else {
    auto it = std::find_if(outbox.segments.begin(), outbox.segments.end(), allowed);
    if (it != outbox.segments.end()) answer = it->segment;
  }
  c.reply.send(std::move(answer));
}

template <class Record>
void retain_unacknowledged(std::vector<Record>& kept, const std::vector<Record>& sent) {
  std::vector<std::uint64_t> numbers;
  numbers.reserve(sent.size());
  for (const Record& r : sent) numbers.push_back(r.sequence);
  std::sort(numbers.begin(), numbers.end());
  std::erase_if(kept, [&](const Record& r) { return std::binary_search(numbers.begin(), numbers.end(), r.sequence); });
}

// A segment no longer present, e.g. dropped by the limits, is ignored. On a file failure memory is
// left unchanged, so the acknowledged records stay and can be sent again.
void handle_acknowledge(DiagnosticsOutbox& outbox, const Segment& sent) {
  auto it = std::find_if(outbox.segments.begin(), outbox.segments.end(),
                         [&](const StoredSegment& s) { return s.segment.id == sent.id; });
  if (it == outbox.segments.end()) return;
  Segment copy = it->segment;
  retain_unacknowledged(copy.batch.entries, sent.batch.entries);
  retain_unacknowledged(copy.batch.samples, sent.batch.samples);
  if (!has_records(copy)) {
    if (auto failure = remove_file_if_present(segment_path(outbox.dir, copy.id))) {
      outbox.last_error = "Could not acknowledge diagnostics: " + *failure;
      return;
    }
    outbox.segments.erase(it);
    return;
  }
  if (auto failure = write_segment_file(outbox.dir, copy)) {
    outbox.last_error = "Could not acknowledge diagnostics: " + *failure;
    return;
  }
  *it = stored(std::move(copy));
}

// Takes up to `limit` waiting error entries and handles them.
void drain_errors(DiagnosticsOutbox& outbox, EntryQueue& errors, std::size_t limit) {
  for (std::size_t i = 0; i < limit; ++i) {
    // Does not wait; an empty queue ends the turn early.
    auto command = errors.try_receive();
    if (!command) return;
    handle_outbox_command(outbox, std::move(*command));
  }
}

}  // namespace

// Continuation bytes (10xxxxxx) move the cut back to the start of a character, e.g. a 3-byte
// character starting at byte 61,439 is dropped whole. The result can exceed kMaxMessageBytes by
// the mark's length.
std::string bounded_diagnostic_message(std::string message) {
  if (message.size() <= kMaxMessageBytes) return message;
  std::size_t cut = kMaxMessageBytes;
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  message.resize(cut);
  message += kTruncationMark;
  return message;
}

// Does not check the id; ids read from files are checked in check_segment_file.
fs::path segment_path(const fs::path& dir, const std::string& id) { return dir / (id + ".json"); }

std::optional<std::string> write_segment_file(const fs::path& dir, const Segment& segment) {
  auto written = write_file_atomic(dir, segment_path(dir, segment.id), write_segment_json(segment));
  if (!written) return file_error_text(written.error());
  return std::nullopt;
}

std::optional<std::string> remove_file_if_present(const fs::path& path) {
  std::error_code ec;
  // The boolean result is not needed: a missing file counts as removed.
  fs::remove(path, ec);
  // A folder that is not there (or is a file) holds no such file either, and
  // nor does any folder when the name is too long for a file (a segment read
  // from a file of another name may carry such an id).
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory &&
      ec != std::errc::filename_too_long)
    return ec.message();
  return std::nullopt;
}

DiagnosticsOutbox open_diagnostics_outbox(fs::path dir, OutboxWallClock wall_now) {
  DiagnosticsOutbox outbox;
  outbox.dir = std::move(dir);
  // Without an injected clock the system clock is read.
  outbox.wall_now = wall_now ? std::move(wall_now) : [] { return std::chrono::system_clock::now(); };
  // A fresh session id keeps new records out of segments loaded from the folder.
  outbox.session_id = Uuid::new_v4().hyphenated();
  load_folder(outbox);
  return outbox;
}

std::optional<std::string> enforce_outbox_limits(DiagnosticsOutbox& outbox) {
  // Until then the files may be another running program's, kept by its own limits.
  if (!outbox.folder_taken) return std::nullopt;
  auto failure = expire_by_age(outbox, outbox.wall_now());
  // A discard failure replaces an expiry failure: the last one is returned.
  if (auto f = discard_over_limits(outbox)) failure = std::move(f);
  return failure;
}

std::optional<std::string> append_to_segment(DiagnosticsOutbox& outbox, const Pairing& pairing,
                                             std::optional<TessilDiagnosticEntry> entry,
                                             std::optional<TessilTelemetrySample> sample) {
  const std::size_t estimate = entry ? entry_json_size(*entry) + kEntryEstimateExtra : kSampleEstimate;
  // The new segment exists only in memory until the write below.
  if (!newest_takes(outbox, pairing, estimate)) outbox.segments.push_back(stored(new_segment(outbox, pairing)));
  Segment& target = outbox.segments.back().segment;
  if (entry) target.batch.entries.push_back(std::move(*entry));
  if (sample) target.batch.samples.push_back(std::move(*sample));

  // A sample arrives every second while collecting: the text that is measured
  // is the text that is written.
  const std::string json = write_segment_json(target);
  outbox.segments.back().json_size = json.size();
  std::optional<std::string> write_failure;
  // A failed write leaves the record in memory, marked unsaved.
  if (auto written = write_file_atomic(outbox.dir, segment_path(outbox.dir, target.id), json); !written) {
    write_failure = file_error_text(written.error());
  }
  outbox.segments.back().unsaved = write_failure.has_value();
  auto limits_failure = enforce_outbox_limits(outbox);
  // A write failure outranks a limit failure; the limits may already have trimmed the segment just
  // written.
  return write_failure ? write_failure : limits_failure;
}

void append_diagnostic_entry(DiagnosticsOutbox& outbox, const Pairing& pairing, std::string timestamp,
                             std::string level, std::string message) {
  // The sequence advances even when storing fails.
  TessilDiagnosticEntry entry{++outbox.entry_seq, std::move(timestamp), std::move(level),
                              bounded_diagnostic_message(std::move(message))};
  if (auto failure = append_to_segment(outbox, pairing, std::move(entry), std::nullopt)) {
    outbox.last_error = "Could not persist diagnostics: " + *failure;
  }
}

namespace {

// A message taken by one flush does not mean the records behind it were saved
// since: before a close, whatever is still only in memory gets another write,
// and a failure is what the close hears.
void save_unsaved_segments(DiagnosticsOutbox& outbox) {
  // Each unsaved segment is written again, and a success clears its flag.
  for (StoredSegment& stored : outbox.segments) {
    if (!stored.unsaved) continue;
    if (auto failure = write_segment_file(outbox.dir, stored.segment)) {
      outbox.last_error = "Could not persist diagnostics: " + *failure;
    } else {
      stored.unsaved = false;
    }
  }
}

}  // namespace

void handle_outbox_command(DiagnosticsOutbox& outbox, OutboxCommand command) {
  // Any alternative not named here is handled as a flush: a save when it comes before a close,
  // then the reply.
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, outbox_command::Entry>) {
          append_diagnostic_entry(outbox, c.pairing, std::move(c.timestamp), std::move(c.level),
                                  std::move(c.message));
        } else if constexpr (std::is_same_v<C, outbox_command::TrafficSample>) {
          handle_sample(outbox, c);
        } else if constexpr (std::is_same_v<C, outbox_command::NextBatch>) {
          handle_next_batch(outbox, c);
        } else if constexpr (std::is_same_v<C, outbox_command::Acknowledge>) {
          handle_acknowledge(outbox, c.segment);
        } else if constexpr (std::is_same_v<C, outbox_command::TakeFolder>) {
          take_folder(outbox);
        } else {
          if (c.before_close) save_unsaved_segments(outbox);
          // The pending error is handed over and cleared, so each failure is reported once.
          c.reply.send(std::exchange(outbox.last_error, std::nullopt));
        }
      },
      command);
}

// Each loop pass serves errors first, even while the entries queue is idle, and stops only when
// the entries queue is disconnected.
void run_diagnostics_disk_worker(EntryQueue& errors, EntryQueue& entries, fs::path dir, OutboxWallClock wall_now) {
  DiagnosticsOutbox outbox = open_diagnostics_outbox(std::move(dir), std::move(wall_now));
  for (;;) {
    drain_errors(outbox, errors, kErrorTurn);
    std::optional<OutboxCommand> command;
    const auto waited = entries.receive_for(kEntriesWait, command);
    if (waited == EntryQueue::Wait::Disconnected) break;
    if (waited == EntryQueue::Wait::TimedOut) continue;
    const bool flush = std::holds_alternative<outbox_command::Flush>(*command);
    // Errors queued ahead of the command are stored before it, so a Flush reply also covers them.
    drain_errors(outbox, errors, flush ? kErrorTurnBeforeFlush : kErrorTurn);
    handle_outbox_command(outbox, std::move(*command));
  }
  // One more turn of errors after the entries queue closes.
  drain_errors(outbox, errors, kErrorTurn);
}

}  // namespace tessil
