/*
 * Drives the diagnostics outbox in-process: commands go straight to `handle_outbox_command`, and
 * records are added, flushed, trimmed, batched and acknowledged in the test's own thread.
 * `open_diagnostics_outbox` loads the folder, and `TakeFolder` then lets it remove, expire and
 * trim files. Until that command, nothing already on disk is rewritten or removed. `flush_now`
 * writes unsaved records and returns a pending message at most once. `enforce_outbox_limits`
 * applies age expiry, while the size pass runs as records are added or when the folder is taken.
 * The fixture's `TestWallClock` is passed in as a function, so `clock_.advance` controls every age
 * check.
 */
#include "diagnostics/disk_worker.h"

#include "desktop/local_time.h"
#include "diagnostics/outbox.h"
#include "outbox_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>

namespace tessil::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary data folder, a wall clock moved only by the test, and one pairing reused by most
// records.
class DiskWorkerTest : public ::testing::Test {
 protected:
  fs::path dir() const { return temp_.path() / "diagnostics"; }
  // Opened and taken over, as a start that holds the data directory does.
  DiagnosticsOutbox open() {
    // Loads the segments on disk, using the fixture's clock for time stamps and ages.
    DiagnosticsOutbox outbox = open_diagnostics_outbox(dir(), clock_.function());
    // Without this command the outbox leaves other files in the folder untouched, as the test on
    // taking the folder shows.
    handle_outbox_command(outbox, outbox_command::TakeFolder{});
    return outbox;
  }

  // Builds a traffic sample from two counter snapshots, time-stamped by the fixture clock; the
  // defaults are one second apart with empty snapshots.
  void add_sample(DiagnosticsOutbox& outbox, const Pairing& pairing, std::chrono::nanoseconds elapsed = 1s,
                  LinkMetricsSnapshot previous = {}, LinkMetricsSnapshot current = {}) {
    handle_outbox_command(outbox, outbox_command::TrafficSample{
                                      pairing, utc_timestamp_millis(clock_.now()), elapsed,
                                      std::make_unique<const LinkMetricsSnapshot>(previous),
                                      std::make_unique<const LinkMetricsSnapshot>(current)});
  }

  OutboxTempDir temp_;
  TestWallClock clock_;
  Pairing pairing_ = test_pairing();
};

TEST_F(DiskWorkerTest, EntriesAreNumberedStoredAndSurviveARestart) {
  {
    // The scope ends this outbox before the files are read back, as a closed launch would.
    auto outbox = open();
    add_entry(outbox, pairing_, "info", "Connection saved.");
    add_entry(outbox, pairing_, "error", "Orbits link lost.");
    // `nullopt` means the write succeeded and there is nothing to report.
    EXPECT_EQ(flush_now(outbox), std::nullopt);
    // Both entries share one segment, numbered 1 and 2 below.
    ASSERT_EQ(outbox.segments.size(), 1u);
  }
  auto disk = segments_on_disk(dir());
  ASSERT_EQ(disk.size(), 1u);
  const Segment& first = disk[0];
  ASSERT_EQ(first.batch.entries.size(), 2u);
  EXPECT_EQ(first.batch.entries[0].sequence, 1u);
  EXPECT_EQ(first.batch.entries[1].sequence, 2u);
  EXPECT_EQ(first.batch.entries[1].message, "Orbits link lost.");
  EXPECT_EQ(first.batch.collector_version, TESSIL_VERSION);
  // Segment ids have a fixed length, and the file name is the id plus `.json`.
  EXPECT_EQ(first.id.size(), kSegmentIdLength);
  EXPECT_EQ(file_names(dir()), std::set<std::string>{first.id + ".json"});
  // Masking with `perms::all` drops the file-type bits, leaving only the mode: owner read and
  // write.
  EXPECT_EQ(fs::status(dir() / (first.id + ".json")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A new launch loads the old segment and starts its own with numbers from 1.
  auto outbox = open();
  ASSERT_EQ(outbox.segments.size(), 1u);
  // A new launch has a new session id, so its records go to a segment of their own instead of the
  // loaded one.
  EXPECT_NE(outbox.session_id, first.batch.session_id);
  add_entry(outbox, pairing_);
  ASSERT_EQ(outbox.segments.size(), 2u);
  EXPECT_EQ(outbox.segments.back().segment.batch.entries.at(0).sequence, 1u);
  EXPECT_EQ(outbox.segments.front().segment.batch.entries.size(), 2u);
  EXPECT_EQ(segments_on_disk(dir()).size(), 2u);
}

TEST_F(DiskWorkerTest, AFullSegmentOrAnotherPairingStartsANewSegment) {
  auto outbox = open();
  // 128 entries still fit in one segment.
  for (int i = 0; i < 128; ++i) add_entry(outbox, pairing_);
  ASSERT_EQ(outbox.segments.size(), 1u);
  // A segment already holding 128 entries takes no further record of any kind.
  add_sample(outbox, pairing_);  // even a sample does not join 128 entries
  ASSERT_EQ(outbox.segments.size(), 2u);
  // 299 more samples join the sample that opened this segment, making 300, and still no new
  // segment starts.
  for (int i = 0; i < 299; ++i) add_sample(outbox, pairing_);
  ASSERT_EQ(outbox.segments.size(), 2u);
  EXPECT_EQ(outbox.segments.back().segment.batch.samples.size(), 300u);
  // With 300 samples in the segment, an entry opens a third segment.
  add_entry(outbox, pairing_);
  ASSERT_EQ(outbox.segments.size(), 3u);

  Pairing other = pairing_;
  // A different adapter makes a different pairing, and a segment holds one pairing only.
  other.connection.adapter = "192.168.1.5";
  add_entry(outbox, other);
  ASSERT_EQ(outbox.segments.size(), 4u);
  // The same pairing again joins the segment just opened.
  add_entry(outbox, other);
  EXPECT_EQ(outbox.segments.size(), 4u);
  // Entry numbers run across segments for the launch: 128 entries, then one at the third segment
  // and two here, give 131; samples are numbered apart.
  EXPECT_EQ(outbox.segments.back().segment.batch.entries.back().sequence, 131u);

  // Identifiers follow creation order byte for byte.
  EXPECT_TRUE(std::is_sorted(outbox.segments.begin(), outbox.segments.end(),
                             [](const StoredSegment& a, const StoredSegment& b) { return a.segment.id < b.segment.id; }));
}

// Each 60,000-byte entry is large enough that eight fit under the file limit but a ninth would
// not, so 12 entries split 8 and 4.
TEST_F(DiskWorkerTest, ASegmentTakesNoRecordThatWouldBringItToTheFileLimit) {
  auto outbox = open();
  const std::string big(60'000, 'x');
  for (int i = 0; i < 12; ++i) add_entry(outbox, pairing_, "info", big);
  // The file limit is never reached, not merely not exceeded.
  for (const StoredSegment& s : outbox.segments) EXPECT_LT(s.json_size, kMaxSegmentFileBytes);
  EXPECT_EQ(outbox.segments.size(), 2u);
  EXPECT_EQ(outbox.segments.front().segment.batch.entries.size(), 8u);
}

// Sample traffic is the difference between two snapshots: bytes written 50 to 80 gives 30 sent,
// and a counter that went down (read 100 to 40) counts as 0 received. The opens that rose (1 to 2
// and 1 to 3) give 1 + 2 = 3 requests.
TEST_F(DiskWorkerTest, SamplesMeasureTheTrafficBetweenTwoSnapshots) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::uint32_t duration_ms;
  };
  LinkMetricsSnapshot before, after;
  before.bytes_read = 100;
  before.bytes_written = 50;
  before.view_opens = {1, 1, 1, 1, 1, 1, 1};
  after.bytes_read = 40;  // a fresh link: the counter went down
  after.bytes_written = 80;
  after.view_opens = {2, 1, 1, 1, 1, 1, 3};

  auto outbox = open();
  // Whole milliseconds are kept (60 s gives 60,000, 1999 ms gives 1999), and anything under a
  // millisecond, even zero, is reported as 1.
  for (const Case& c : {Case{60s, 60'000}, Case{300us, 1}, Case{1999ms, 1999}, Case{0ns, 1}}) {
    add_sample(outbox, pairing_, c.elapsed, before, after);
    const auto& s = outbox.segments.back().segment.batch.samples.back();
    EXPECT_EQ(s.duration_ms, c.duration_ms);
    EXPECT_EQ(s.requests, 3u);
    EXPECT_EQ(s.bytes_sent, 30u);
    EXPECT_EQ(s.bytes_received, 0u);
  }
  // Each accepted sample took the next sample number.
  EXPECT_EQ(outbox.segments.back().segment.batch.samples.back().sequence, 4u);

  // Longer than a minute: no sample, an error entry instead, and the count does not move.
  add_sample(outbox, pairing_, 60s + 1ms, before, after);
  // 60 s plus 1 ms is past the supported interval, so the sample is refused and an error entry is
  // recorded instead.
  const auto& batch = outbox.segments.back().segment.batch;
  EXPECT_EQ(batch.samples.size(), 4u);
  ASSERT_EQ(batch.entries.size(), 1u);
  EXPECT_EQ(batch.entries[0].level, "error");
  EXPECT_EQ(batch.entries[0].message,
            "Traffic sampling gap: 60001 ms exceeded the supported 60000 ms interval; accumulated traffic was not "
            "reported as a rate.");
  // The refused sample used no number, so this one is 5, not 6.
  add_sample(outbox, pairing_, 1s, before, after);
  EXPECT_EQ(outbox.segments.back().segment.batch.samples.back().sequence, 5u);
}

TEST_F(DiskWorkerTest, EntriesExpireAfterSevenDaysAndSamplesAfterOne) {
  auto outbox = open();
  add_entry(outbox, pairing_);
  add_sample(outbox, pairing_);
  const std::string id = outbox.segments.front().segment.id;

  // One second short of a week: the first sample is already older than a day and goes when the
  // next record is added, while the entry stays.
  clock_.advance(std::chrono::days(7) - 1s);
  add_sample(outbox, pairing_);
  ASSERT_EQ(outbox.segments.size(), 1u);
  EXPECT_EQ(outbox.segments.front().segment.batch.samples.size(), 1u) << "the week-old sample expired";
  EXPECT_EQ(outbox.segments.front().segment.batch.entries.size(), 1u) << "604,799 whole seconds are not a week";

  // Exactly seven days old: the entry now expires.
  clock_.advance(1s);
  EXPECT_EQ(enforce_outbox_limits(outbox), std::nullopt);
  ASSERT_EQ(outbox.segments.size(), 1u);
  EXPECT_TRUE(outbox.segments.front().segment.batch.entries.empty());
  EXPECT_EQ(outbox.segments.front().segment.batch.samples.size(), 1u);
  // Expiry rewrites the segment's file as well as the copy in memory.
  EXPECT_TRUE(segments_on_disk(dir()).at(0).batch.entries.empty());

  // The last sample passes a day as well; the emptied segment and its file both go.
  clock_.advance(std::chrono::days(1));
  EXPECT_EQ(enforce_outbox_limits(outbox), std::nullopt);
  EXPECT_TRUE(outbox.segments.empty());
  EXPECT_FALSE(fs::exists(segment_path(dir(), id)));
  // Age expiry leaves no message for the flush.
  EXPECT_EQ(flush_now(outbox), std::nullopt) << "age expiry sets no message";
}

// Time stamps far in the past, down to year one, count as long expired rather than failing to
// parse; a far-future stamp counts as not aged at all.
TEST_F(DiskWorkerTest, TimeStampsCenturiesAwayAreAgedLikeAnyOther) {
  fs::create_directories(dir());
  auto write_segment = [&](std::string id, std::string captured_at, std::vector<TessilDiagnosticEntry> entries,
                           std::vector<TessilTelemetrySample> samples) {
    Segment s;
    s.pairing = pairing_;
    s.id = std::move(id);
    s.captured_at = std::move(captured_at);
    s.batch = {"earlier-launch", "1.35.1", std::move(entries), std::move(samples)};
    write_text(dir() / (s.id + ".json"), write_segment_json(s));
  };
  const TessilDiagnosticEntry entry{1, "2026-06-01T13:00:00+02:00", "info", "kept a while"};
  const char* long_ago[] = {"1700-01-01T00:00:00+00:00", "1500-06-01T12:00:00Z", "0001-01-01T00:00:00Z"};
  for (const char* when : long_ago) {
    // Each stamp is tried twice: once on an entry, once on a sample whose segment was captured
    // recently, so the sample's own stamp decides its age.
    write_segment(std::string("a-entries-") + when, when, {entry}, {});
    write_segment(std::string("b-sample-") + when, "2026-06-01T11:00:00+00:00", {},
                  {{1, when, 1000, 1, 2, 3}});
  }
  // A time stamp in the future, however far, has not aged at all.
  const std::string future = "9999-12-31T23:59:59.999Z";
  // The future segment holds both an entry and a sample, and both must survive.
  write_segment("c-future", "9999-12-31T23:59:59+00:00", {entry}, {{1, future, 1000, 1, 2, 3}});

  auto outbox = open();
  // Only the future segment is loaded, and because the folder was taken, the other files are
  // removed too.
  ASSERT_EQ(outbox.segments.size(), 1u);
  const Segment& kept = outbox.segments.front().segment;
  EXPECT_EQ(kept.id, "c-future");
  EXPECT_EQ(kept.batch.entries.size(), 1u);
  ASSERT_EQ(kept.batch.samples.size(), 1u);
  EXPECT_EQ(file_names(dir()), std::set<std::string>{"c-future.json"});
}

TEST_F(DiskWorkerTest, OpeningChecksEveryFileAndReportsWhatItDiscarded) {
  fs::create_directories(dir());
  {
    auto outbox = open();
    add_entry(outbox, pairing_);
  }
  // A valid segment file from this outbox serves as the template for the broken variants.
  const std::string good = segments_on_disk(dir()).at(0).id + ".json";
  Segment sample = segments_on_disk(dir()).at(0);
  const std::string good_json = write_segment_json(sample);

  // Exactly at the size limit (white space after the object is allowed), and one byte over.
  std::string padded = good_json;
  // Padding a valid segment with spaces to exactly the size limit keeps it valid.
  padded.resize(kMaxSegmentFileBytes, ' ');
  write_text(dir() / "20260101000000000000001-limit.json", padded);
  // One byte more puts this copy over the limit.
  padded.push_back(' ');
  write_text(dir() / "20260101000000000000002-over.json", padded);
  Segment slash = sample;
  // An id containing a slash is refused.
  slash.id = "a/b";
  write_text(dir() / "20260101000000000000003-slash.json", write_segment_json(slash));
  std::string no_level = good_json;
  // Removes the 15-character level field, leaving an entry that lacks a required field.
  no_level.replace(no_level.find("\"level\":\"info\","), 15, "");
  write_text(dir() / "20260101000000000000004-nolevel.json", no_level);
  // A quarantined file is removed once the folder is taken, with its own discard reason.
  write_text(dir() / "20260101000000000000005-old.corrupt", "x");
  // The extension match is case-sensitive, so this file is not the outbox's and stays.
  write_text(dir() / "20260101000000000000006-upper.JSON", "not json");
  // A leftover temporary file goes when the folder is taken.
  write_text(dir() / ".tmpAbC123", "half a segm");

  auto outbox = open();
  // The good segment and the one exactly at the limit are the only ones loaded.
  EXPECT_EQ(outbox.segments.size(), 2u);
  EXPECT_EQ(file_names(dir()),
            (std::set<std::string>{"20260101000000000000001-limit.json", "20260101000000000000006-upper.JSON", good}));
  // The last discard in name order is the one reported.
  EXPECT_EQ(flush_now(outbox),
            "Discarded corrupt diagnostics segment 20260101000000000000005-old.corrupt: previously quarantined "
            "unrecoverable segment");
}

// Only files are segments or quarantined segments: a folder that bears such a
// name is not the outbox's to remove.
TEST_F(DiskWorkerTest, FoldersNamedLikeOutboxFilesAreLeftAlone) {
  // Directories named like a quarantined file, a segment and a temporary file.
  for (const char* name : {"20260101000000000000000-old.corrupt", "20260101000000000000001-a.json", ".tmpAbC123"}) {
    fs::create_directories(dir() / name);
  }
  auto outbox = open();
  EXPECT_TRUE(outbox.segments.empty());
  // Nothing was discarded, so there is nothing to report.
  EXPECT_EQ(flush_now(outbox), std::nullopt);
  EXPECT_EQ(file_names(dir()), (std::set<std::string>{"20260101000000000000000-old.corrupt",
                                                      "20260101000000000000001-a.json", ".tmpAbC123"}));
}

TEST_F(DiskWorkerTest, DiscardReasonsNameTheFault) {
  fs::create_directories(dir());
  struct Case {
    std::string content;
    std::string reason;
  };
  Segment s;
  s.pairing = pairing_;
  s.id = "x\\y";
  s.captured_at = "2026-06-01T12:00:00+00:00";
  s.batch.session_id = "s";
  s.batch.collector_version = "1.0.0";
  s.batch.samples.push_back({1, "2026-06-01T12:00:00.000Z", 1, 0, 0, 0});
  // A segment whose id holds a backslash, refused as invalid data below like an oversize file.
  std::string no_duration = write_segment_json(s);
  // Removes the 16-character `"duration_ms":1,` so the sample lacks that field.
  no_duration.replace(no_duration.find("\"duration_ms\":1,"), 16, "");
  const Case cases[] = {
      {std::string(kMaxSegmentFileBytes + 1, ' '), "invalid data"},
      {write_segment_json(s), "invalid data"},
      {no_duration, "missing field `duration_ms`"},
      {"{\"id\":\"a\",\"id\":\"b\"}", "duplicate field `id`"},
  };
  // Each case rewrites the same `a.json`; opening discards it, reports why and removes it before
  // the next case.
  for (const Case& c : cases) {
    write_text(dir() / "a.json", c.content);
    auto outbox = open();
    auto message = flush_now(outbox);
    ASSERT_TRUE(message);
    // The report begins with the file name and the parse reason.
    EXPECT_TRUE(message->starts_with("Discarded corrupt diagnostics segment a.json: " + c.reason)) << *message;
    EXPECT_FALSE(fs::exists(dir() / "a.json"));
  }
}

// A file whose stored id differs from its name is loaded under its id, and acknowledging deletes
// by that id.
TEST_F(DiskWorkerTest, ASegmentWhoseIdDiffersFromItsNameIsWrittenUnderItsId) {
  // The last id is too long to name a file: no file of that name can be there to delete.
  for (const std::string& id : {std::string("20260601120000000000000-own"), std::string(300, 'a')}) {
    // Labels any failure with the id's length, since the long id is unreadable in output.
    SCOPED_TRACE(id.size());
    // A fresh folder per case, so the first case leaves nothing behind.
    fs::remove_all(dir());
    fs::create_directories(dir());
    Segment s;
    s.pairing = pairing_;
    s.id = id;
    s.captured_at = "2026-06-01T12:00:00+00:00";
    s.batch = {"old-session", "1.30.0", {{7, "2026-06-01T14:00:00+02:00", "info", "kept"}}, {}};
    write_text(dir() / "renamed.json", write_segment_json(s));

    auto outbox = open();
    ASSERT_EQ(outbox.segments.size(), 1u);
    // Acknowledging the whole segment removes it from memory without error.
    handle_outbox_command(outbox, outbox_command::Acknowledge{s});
    EXPECT_TRUE(outbox.segments.empty());
    EXPECT_EQ(flush_now(outbox), std::nullopt);
    // The file under its old name survives, since deletion looked for a file named by the id.
    EXPECT_TRUE(fs::exists(dir() / "renamed.json"));
  }
}

// A segment of an earlier launch, written straight to the folder.
void put_segment(const fs::path& dir, int number, const Pairing& pairing, std::vector<TessilDiagnosticEntry> entries,
                 std::vector<TessilTelemetrySample> samples = {}) {
  // Writes a segment straight to disk for a later open to load.
  Segment s;
  s.pairing = pairing;
  char id[32];
  // The id is a fixed prefix plus a nine-digit zero-padded number, so name order matches `number`
  // order; the result fits easily in 32 bytes.
  std::snprintf(id, sizeof id, "20260601110000%09d", number);
  s.id = std::string(id) + "-earlier";
  s.captured_at = "2026-06-01T11:00:00+00:00";
  s.batch = {"earlier-launch", "1.35.1", std::move(entries), std::move(samples)};
  fs::create_directories(dir);
  write_text(dir / (s.id + ".json"), write_segment_json(s));
}

// Every entry built here has sequence 1 and the same time stamp; only level and message differ.
TessilDiagnosticEntry entry_of(std::string level, std::string message) {
  return {1, "2026-06-01T13:00:00+02:00", std::move(level), std::move(message)};
}

TEST_F(DiskWorkerTest, SizePassDiscardsSamplesThenInformationThenErrors) {
  // A sample recent enough for the fixture clock not to expire it, so only the size pass can
  // remove it.
  const TessilTelemetrySample recent{1, "2026-06-01T11:59:00.000Z", 1000, 1, 2, 3};
  put_segment(dir(), 0, pairing_,
              {entry_of("info", "first info 0"), entry_of("info", "first info 1"), entry_of("error", "first error")});
  put_segment(dir(), 1, pairing_, {entry_of("info", "second info")}, {recent, recent});
  // Fillers bring the folder to exactly `kMaxSegments`.
  for (int i = 2; i < static_cast<int>(kMaxSegments); ++i) put_segment(dir(), i, pairing_, {entry_of("error", "filler")});

  auto outbox = open();
  ASSERT_EQ(outbox.segments.size(), kMaxSegments);
  // Being at the count limit is not over it: nothing is trimmed and nothing is reported.
  EXPECT_EQ(flush_now(outbox), std::nullopt);

  // One segment too many: the samples go first (all of one segment), then the
  // information entries, oldest first, until the emptied second segment goes.
  add_entry(outbox, pairing_, "error", "new");
  // The new entry's segment made one too many; the pass removed both samples of the second
  // segment, then the three information entries oldest first. That is 5 records, and the emptied
  // second segment went, restoring the count.
  ASSERT_EQ(outbox.segments.size(), kMaxSegments);
  const auto& first = outbox.segments.front().segment;
  ASSERT_EQ(first.batch.entries.size(), 1u);
  EXPECT_EQ(first.batch.entries[0].message, "first error");
  // The second place now holds the first filler, showing the emptied segment was removed.
  EXPECT_EQ(outbox.segments[1].segment.batch.entries.at(0).message, "filler");
  EXPECT_EQ(flush_now(outbox),
            "Diagnostics outbox reached its 16 MiB/2048 segment limit; discarded 5 traffic/activity records this "
            "launch (errors retained last). Some offline history is unavailable.");
  // The trimmed oldest segment was rewritten on disk.
  EXPECT_EQ(segments_on_disk(dir()).at(0).batch.entries.size(), 1u);

  // Only error entries left: the oldest segment loses its first entry and, empty, goes.
  const std::string oldest = first.id;
  Pairing other = pairing_;
  // A different port makes a different pairing, forcing one more new segment.
  other.connection.port = 50001;
  add_entry(outbox, other, "error", "newer");
  EXPECT_EQ(outbox.segments.size(), kMaxSegments);
  EXPECT_NE(outbox.segments.front().segment.id, oldest);
  // With only errors left, the oldest segment lost its single error entry and, empty, was removed
  // along with its file.
  EXPECT_FALSE(fs::exists(segment_path(dir(), oldest)));
  EXPECT_EQ(file_names(dir()).size(), kMaxSegments);
  // The five earlier discards plus this one.
  EXPECT_EQ(outbox.discarded_total, 6u);
}

TEST_F(DiskWorkerTest, SizePassKeepsTheTotalWithinSixteenMebibytes) {
  const std::string big(60'000, 'y');
  // 36 segments of eight 60,000-byte entries total more than 16 MiB before any trimming.
  for (int i = 0; i < 36; ++i) {
    std::vector<TessilDiagnosticEntry> entries{entry_of("error", big)};
    for (int j = 0; j < 7; ++j) entries.push_back(entry_of("info", big));
    put_segment(dir(), i, pairing_, std::move(entries));
  }
  auto outbox = open();
  std::size_t total = 0, errors = 0;
  for (const StoredSegment& s : outbox.segments) {
    total += s.json_size;
    for (const auto& e : s.segment.batch.entries) errors += e.level == "error";
  }
  EXPECT_EQ(outbox.segments.size(), 36u);
  // Taking the folder on open trimmed the total down to the limit.
  EXPECT_LE(total, kMaxOutboxBytes);
  // Trimming stopped about one entry's size below the limit, so no more records were removed than
  // needed.
  EXPECT_GT(total, kMaxOutboxBytes - 61'000);
  EXPECT_EQ(errors, 36u) << "information entries go first";
  EXPECT_EQ(outbox.segments.front().segment.batch.entries.size(), 1u) << "oldest segments lose theirs first";
  auto message = flush_now(outbox);
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->starts_with("Diagnostics outbox reached its 16 MiB/2048 segment limit")) << *message;
}

// Until the start holds the data directory, the folder may be another running
// program's: what its files need (expiry, trimming, discards) is that program's.
TEST_F(DiskWorkerTest, NothingInTheFolderIsRewrittenOrRemovedBeforeItIsTaken) {
  // The folder holds a keepable segment, one old enough to expire, an unreadable file, a
  // quarantined file and a leftover temporary file.
  put_segment(dir(), 1, pairing_, {entry_of("info", "kept")});
  Segment old;
  old.pairing = pairing_;
  old.id = "20260520000000000000000-old";
  old.captured_at = "2026-05-20T00:00:00+00:00";
  old.batch = {"earlier-launch", "1.35.1", {entry_of("info", "expires")}, {}};
  write_text(dir() / (old.id + ".json"), write_segment_json(old));
  write_text(dir() / "20260101000000000000000-unreadable.json", "{\"id\":");
  write_text(dir() / "20260101000000000000001-earlier.corrupt", "x");
  write_text(dir() / ".tmpAbC123", "half a segm");
  // A byte-for-byte copy of every file, compared after use of the untaken outbox.
  std::map<std::string, std::string> before;
  for (const std::string& name : file_names(dir())) before[name] = read_segment_text(dir() / name);

  // Opened but not taken over.
  auto outbox = open_diagnostics_outbox(dir(), clock_.function());
  // Only the two readable segments are loaded; the unreadable file is skipped, not discarded.
  EXPECT_EQ(outbox.segments.size(), 2u);
  add_entry(outbox, pairing_, "info", "Tessil started.");
  // Even untaken, the outbox adds, batches and flushes its own launch's records.
  ASSERT_TRUE(next_batch(outbox, {}, false));
  EXPECT_EQ(flush_now(outbox), std::nullopt);
  // Every file found at open is unchanged.
  for (const auto& [name, bytes] : before) EXPECT_EQ(read_segment_text(dir() / name), bytes) << name;
  EXPECT_EQ(file_names(dir()).size(), before.size() + 1) << "only the new segment of this launch";

  // Taking the folder now applies discards, expiry and removal of leftovers.
  handle_outbox_command(outbox, outbox_command::TakeFolder{});
  // The two discards were the unreadable file and then the quarantined one; the later name is
  // reported.
  EXPECT_EQ(flush_now(outbox),
            "Discarded corrupt diagnostics segment 20260101000000000000001-earlier.corrupt: previously quarantined "
            "unrecoverable segment");
  std::vector<std::string> messages;
  for (const Segment& s : segments_on_disk(dir())) {
    for (const auto& e : s.batch.entries) messages.push_back(e.message);
  }
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"Tessil started.", "kept"}));
  // Only this launch's segment and the kept one remain.
  EXPECT_EQ(file_names(dir()).size(), 2u);
}

TEST_F(DiskWorkerTest, LeftoversOfInterruptedWritesNeverCostARecordAndGoOnceTheFolderIsTaken) {
  // Just under the size limit: 34 segments of eight 60-kB entries.
  const std::string big(60'000, 'y');
  // 34 such segments stay just under the size limit.
  for (int i = 0; i < 34; ++i) {
    std::vector<TessilDiagnosticEntry> entries{entry_of("error", big)};
    for (int j = 0; j < 7; ++j) entries.push_back(entry_of("info", big));
    put_segment(dir(), i, pairing_, std::move(entries));
  }
  // Writes cut short left their temporary files, one of 500 kB and three of 5 MiB
  // (sparse on disk, as large as written for the listing); names that only look
  // alike are not ours.
  const std::vector<std::pair<std::string, std::uintmax_t>> leftovers{
      {".tmpAbC123", 500'000}, {".tmpzzzzzz", 5 << 20}, {".tmp000000", 5 << 20}, {".tmp9y9Y9y", 5 << 20}};
  for (const auto& [name, size] : leftovers) {
    write_text(dir() / name, "");
    // `resize_file` gives each leftover its listed size without writing its bytes.
    fs::resize_file(dir() / name, size);
  }
  // These names differ from the leftover pattern by length, prefix or an out-of-set character, so
  // they are not the outbox's.
  const std::vector<std::string> lookalikes{".tmpAbC12", ".tmpAbC1234", "x.tmpAbC123", ".tmpAbC-23"};
  for (const auto& name : lookalikes) write_text(dir() / name, "x");

  auto outbox = open_diagnostics_outbox(dir(), clock_.function());
  std::size_t total = 0, entries = 0;
  for (const StoredSegment& s : outbox.segments) {
    total += s.json_size;
    entries += s.segment.batch.entries.size();
  }
  ASSERT_EQ(outbox.segments.size(), 34u);
  ASSERT_LE(total, kMaxOutboxBytes);
  // Had leftovers counted toward the limit, loading would have trimmed records.
  ASSERT_GT(total + 500'000, kMaxOutboxBytes) << "the smallest leftover alone would tip it over";
  EXPECT_EQ(entries, 34u * 8);
  EXPECT_TRUE(fs::exists(dir() / ".tmpAbC123")) << "opening does not take the folder over";

  handle_outbox_command(outbox, outbox_command::TakeFolder{});
  // Taking the folder removes exactly the leftover pattern and no lookalike.
  for (const auto& [name, size] : leftovers) EXPECT_FALSE(fs::exists(dir() / name)) << name;
  for (const auto& name : lookalikes) EXPECT_TRUE(fs::exists(dir() / name)) << name;
  // Removing leftovers counts as no discard.
  EXPECT_EQ(outbox.discarded_total, 0u);
  EXPECT_EQ(flush_now(outbox), std::nullopt);
  std::size_t on_disk = 0;
  for (const Segment& s : segments_on_disk(dir())) on_disk += s.batch.entries.size();
  // The on-disk files still hold every entry.
  EXPECT_EQ(on_disk, 34u * 8) << "every entry is kept";
}

TEST_F(DiskWorkerTest, NextBatchSkipsExcludedCredentialsAndAcknowledgeRemovesWhatWasSent) {
  auto outbox = open();
  Pairing other = test_pairing("11111111-2222-4333-8444-555555555555");
  add_entry(outbox, pairing_, "info", "a");
  add_entry(outbox, other, "info", "b");

  // By default the newest segment comes first, here the one added last.
  EXPECT_EQ(next_batch(outbox)->pairing, other);
  // With an empty exclusion list and `false`, the other segment comes back.
  EXPECT_EQ(next_batch(outbox, {}, false)->pairing, pairing_);
  // Excluded credentials are given in hyphenated form, and their segments are skipped.
  EXPECT_EQ(next_batch(outbox, {other.credential.hyphenated()})->pairing, pairing_);
  // With both credentials excluded there is no batch.
  EXPECT_FALSE(next_batch(outbox, {other.credential.hyphenated(), pairing_.credential.hyphenated()}));

  // Records added after the upload was taken stay.
  auto sent = next_batch(outbox);
  // This entry joins the segment already taken for sending.
  add_entry(outbox, other, "info", "c");
  // Acknowledging removes only the records that were sent, so the later one stays in its segment.
  handle_outbox_command(outbox, outbox_command::Acknowledge{*sent});
  ASSERT_EQ(outbox.segments.size(), 2u);
  ASSERT_EQ(outbox.segments.back().segment.batch.entries.size(), 1u);
  EXPECT_EQ(outbox.segments.back().segment.batch.entries[0].message, "c");
  EXPECT_EQ(segments_on_disk(dir()).size(), 2u);

  // The next batch is the segment holding the later entry; acknowledging it removes segment and
  // file.
  auto rest = next_batch(outbox);
  handle_outbox_command(outbox, outbox_command::Acknowledge{*rest});
  EXPECT_EQ(outbox.segments.size(), 1u);
  EXPECT_FALSE(fs::exists(segment_path(dir(), rest->id)));
  // Acknowledging it again changes nothing.
  handle_outbox_command(outbox, outbox_command::Acknowledge{*rest});
  // A repeated acknowledgement finds nothing to remove and changes nothing.
  EXPECT_EQ(outbox.segments.size(), 1u);
  EXPECT_EQ(flush_now(outbox), std::nullopt);
}

TEST_F(DiskWorkerTest, AFolderThatRefusesWritesKeepsRecordsInMemoryAndReportsOnce) {
  auto outbox = open();
  fs::create_directories(dir().parent_path());
  // A plain file at the folder's path makes every segment write fail.
  write_text(dir(), "a file where the folder should be");
  add_entry(outbox, pairing_, "info", "kept in memory");
  auto message = flush_now(outbox);
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->starts_with("Could not persist diagnostics: ")) << *message;
  // The write failure is reported once; the record stays in memory.
  EXPECT_EQ(flush_now(outbox), std::nullopt) << "the first flush took the message";
  ASSERT_EQ(outbox.segments.size(), 1u);

  // Delivered and acknowledged like any other: the segment goes although it never reached the disk.
  auto sent = next_batch(outbox);
  ASSERT_TRUE(sent);
  // An unsaved segment can still be delivered, and acknowledging it drops it from memory.
  handle_outbox_command(outbox, outbox_command::Acknowledge{*sent});
  EXPECT_TRUE(outbox.segments.empty());
  EXPECT_EQ(flush_now(outbox), std::nullopt);

  add_sample(outbox, pairing_);
  message = flush_now(outbox);
  ASSERT_TRUE(message);
  // A failed sample write reports under its own wording.
  EXPECT_TRUE(message->starts_with("Could not persist traffic sample: ")) << *message;
}

TEST_F(DiskWorkerTest, AFlushBeforeCloseWritesWhatIsUnsavedOrSaysWhyNot) {
  auto outbox = open();
  fs::create_directories(dir().parent_path());
  write_text(dir(), "a file where the folder should be");
  add_entry(outbox, pairing_, "info", "kept in memory");
  // An ordinary flush reports the failure once, and then stays quiet.
  ASSERT_TRUE(flush_now(outbox)) << "a delivery's flush takes the message";
  EXPECT_EQ(flush_now(outbox), std::nullopt);

  // The record is still only in memory: a close hears so, as often as it asks.
  for (int i = 0; i < 2; ++i) {
    // A flush with `true` reports again every time while records remain unsaved.
    auto message = flush_now(outbox, true);
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->starts_with("Could not persist diagnostics: ")) << *message;
  }

  // With the blocking file gone, the close flush writes the record and reports nothing.
  fs::remove(dir());
  EXPECT_EQ(flush_now(outbox, true), std::nullopt);
  auto disk = segments_on_disk(dir());
  ASSERT_EQ(disk.size(), 1u);
  EXPECT_EQ(disk[0].batch.entries.at(0).message, "kept in memory");
  // Once saved, later close flushes have nothing to report.
  EXPECT_EQ(flush_now(outbox, true), std::nullopt) << "and stays saved";
}

TEST(DiagnosticMessage, LongMessagesAreCutAtACharacterBoundary) {
  const std::string mark = " [diagnostic truncated at 61440 bytes]";
  // A message of exactly 61,440 bytes is kept whole.
  EXPECT_EQ(bounded_diagnostic_message(std::string(61'440, 'a')), std::string(61'440, 'a'));
  // One byte more cuts the message to the limit and appends the mark.
  EXPECT_EQ(bounded_diagnostic_message(std::string(61'441, 'a')), std::string(61'440, 'a') + mark);
  // A three-byte character across the limit is left out whole.
  std::string straddling = std::string(61'439, 'a') + "\xE2\x82\xAC" + "tail";
  // 61,439 bytes plus a three-byte character make 61,442; cutting at 61,440 would split the
  // character, so the cut falls before it.
  EXPECT_EQ(bounded_diagnostic_message(straddling), std::string(61'439, 'a') + mark);
}

}  // namespace
}  // namespace tessil::test
