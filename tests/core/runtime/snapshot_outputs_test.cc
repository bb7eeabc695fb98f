// What a live or historical read of a run finally produces, from the bytes Orbits
// sends to the two texts that leave the collector: the upload body and the
// fingerprint. Recorded once in tests/fixtures/snapshot_outputs and compared byte
// for byte, so that no change to the decoders, the snapshot build or the writers
// can alter a single byte of either without this test noticing.
//
// To record the files again (only when the output is meant to change), run this
// test with TESSIL_RECORD_SNAPSHOT_OUTPUTS=1.

#include "orbits/request.h"
#include "orbits/views.h"
#include "runtime/fingerprint.h"
#include "runtime/snapshot_rows.h"
#include "service/model/configuration.h"
#include "service/model/snapshot.h"
#include "support/orbits_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tessil {
namespace {

using namespace test_orbits;
using namespace std::chrono;

// Builds a set of named cases, each a run-info, Results and LapTimes table plus a collector
// treatment, and turns every case into its upload body and fingerprint. Each table is encoded to
// descriptor and batch bytes and decoded back, and the three views go through build_run_snapshot
// with a fixed stamp. The live and historical fields are then filled from the treatment, and the
// snapshot is written and fingerprinted against a configuration made from that same treatment. The
// test compares one digest line per case, plus the full texts of cases that keep them, with the
// files in kFolder; with the record variable set it writes those files instead and skips.
const std::filesystem::path kFolder = std::filesystem::path(TESSIL_SOURCE_DIR) / "tests/fixtures/snapshot_outputs";
// The run that every table, binding and full read refers to; configuration_of also adds a decoy
// binding for kRun + 1.
constexpr std::uint32_t kRun = 7;
// The parent event the run-info row carries and also the event name the build is given, so the two
// always agree; it contains double quotes.
const std::string kEvent = "Spring \"Open\" 2026";

// ---- the views Orbits sends, as tables

struct RunInfo {
  std::string run_type = "R";
  std::int32_t running = 0;
  std::string run_name = "Race 1";
  // Each optional left empty drops its column from the run-info table entirely rather than sending
  // an empty cell.
  std::optional<std::string> group = "MX1 Open";
  std::optional<std::uint32_t> scheduled = 1'781'430'000;
  std::optional<std::int64_t> start = 1'781'437'200'000'000;
  // Becomes the first member of a composite cell whose other four members are fixed at 3, 1, 2 and
  // 3.
  std::optional<std::uint64_t> elapsed = 1'200'000'000;
  std::optional<std::int32_t> completion = 100;
};

// Always sends five columns, with the run ID fixed to kRun and the parent event to kEvent; each
// optional set in info appends one more column and its cell, in the order below, so a case with
// every optional set sends ten columns.
Table run_info_table(const RunInfo& info) {
  Table t;
  t.columns = {{"lgHeader_RunID", cell_type::kUInt32},
               {"lgHeader_ParentEvent", cell_type::kText},
               {"lgHeader_RunType", cell_type::kText},
               {"lgHeader_IsRunning", cell_type::kInt32},
               {"lgHeader_Run", cell_type::kText}};
  Row row{1,
          {{"lgHeader_RunID", u32_cell(kRun)},
           {"lgHeader_ParentEvent", text_cell(kEvent)},
           {"lgHeader_RunType", text_cell(info.run_type)},
           {"lgHeader_IsRunning", i32_cell(info.running)},
           {"lgHeader_Run", text_cell(info.run_name)}}};
  if (info.group) {
    t.columns.push_back({"lgHeader_Event", cell_type::kText});
    row.cells["lgHeader_Event"] = text_cell(*info.group);
  }
  if (info.scheduled) {
    t.columns.push_back({"lgHeader_DateTime", cell_type::kUInt32c});
    row.cells["lgHeader_DateTime"] = u32_cell(*info.scheduled);
  }
  if (info.start) {
    t.columns.push_back({"lgHeader_StartTime", cell_type::kInt64});
    row.cells["lgHeader_StartTime"] = i64_cell(*info.start);
  }
  if (info.elapsed) {
    t.columns.push_back({"lgHeader_ElapsedTime", cell_type::kComposite});
    row.cells["lgHeader_ElapsedTime"] = composite_cell({*info.elapsed, 3, 1, 2, 3});
  }
  if (info.completion) {
    t.columns.push_back({"lgHeader_Completion_Percentage", cell_type::kInt32});
    row.cells["lgHeader_Completion_Percentage"] = i32_cell(*info.completion);
  }
  t.rows.push_back(std::move(row));
  return t;
}

// One Results row: the *_us and laps fields are raw cell values, while pos, best, total and
// laps_shown are the display texts sent beside them, so a case can make the two disagree.
struct Competitor {
  std::uint32_t key;
  std::string pos;                 // the displayed position
  std::string status = "Active";
  std::vector<std::uint32_t> transponders;
  std::string alias;
  std::int64_t best_us = 61'234'000;
  std::string best = "1:01.234";
  std::int64_t total_us = 305'000'000;
  std::string total = "5:05";
  std::uint32_t laps = 5;
  std::string laps_shown = "5";
  std::string number;
  std::string name;
  std::string class_name = "MX1";
};

// The Results view; `best_type` lets a case send best laps in a form that gives no raw value.
Table results_table(const std::vector<Competitor>& competitors, std::uint8_t best_type = cell_type::kInt64) {
  // Ten columns in a fixed order; only the BestTm column's declared type follows best_type, while
  // every row's BestTm cell is still built by i64_cell from best_us.
  Table t;
  t.columns = {{"lgHeader_Car_Transponders", cell_type::kList}, {"lgHeader_Pos", cell_type::kUInt32},
               {"lgHeader_Status", cell_type::kText},           {"lgHeader_BestTm", best_type},
               {"lgHeader_TotalTm", cell_type::kInt64},         {"lgHeader_Laps", cell_type::kUInt32},
               {"lgHeader_No", cell_type::kText},               {"lgHeader_Name", cell_type::kText},
               {"lgHeader_Class", cell_type::kText},            {"lgHeader_Gap", cell_type::kFloat64}};
  for (const Competitor& c : competitors) {
    Cell transponders = list_cell(c.transponders);
    transponders.display = c.alias;
    // The position's raw value is always 0; only its display text carries the place or marker.
    Cell pos = u32_cell(0);
    pos.display = c.pos;
    Cell best = i64_cell(c.best_us);
    best.display = c.best;
    Cell total = i64_cell(c.total_us);
    total.display = c.total;
    Cell laps = u32_cell(c.laps);
    laps.display = c.laps_shown;
    // The gap's raw value grows with the key (key 11 gives 13.75), but its display is the same for
    // every row.
    Cell gap = f64_cell(1.25 * c.key);
    gap.display = "+1.250";
    // Rows are keyed by the competitor key, which laps_of also uses as each lap's result ID.
    t.rows.push_back(Row{c.key,
                         {{"lgHeader_Car_Transponders", transponders},
                          {"lgHeader_Pos", pos},
                          {"lgHeader_Status", text_cell(c.status)},
                          {"lgHeader_BestTm", best},
                          {"lgHeader_TotalTm", total},
                          {"lgHeader_Laps", laps},
                          {"lgHeader_No", text_cell(c.number)},
                          {"lgHeader_Name", text_cell(c.name)},
                          {"lgHeader_Class", text_cell(c.class_name)},
                          {"lgHeader_Gap", gap}}});
  }
  return t;
}

// Derives every varying field from the key: key 11 at place 1 gets transponders 11000 and 11001,
// alias T11, number 111, name Rider 11 and displayed position 1.
Competitor competitor(std::uint32_t key, std::uint32_t place) {
  return Competitor{.key = key,
                    .pos = std::to_string(place),
                    .transponders = {key * 1000, key * 1000 + 1},
                    .alias = "T" + std::to_string(key),
                    .number = std::to_string(key + 100),
                    .name = "Rider " + std::to_string(key)};
}

// One LapTimes row: its own row key, the result it belongs to and the lap number, with raw flags
// and times whose defaults are one minute and ten hours in microseconds.
struct Lap {
  std::uint32_t key;
  std::uint32_t result;
  std::uint32_t lap;
  std::int32_t flags = 0;
  std::int64_t lap_time_us = 60'000'000;
  std::int64_t time_of_day_us = 36'000'000'000;
};

// Which LapTimes columns Orbits sends, and in which forms.
struct LapColumns {
  // Turning flags or time_of_day off drops that column; lap_time_type only changes the declared
  // type of the Laptime column.
  bool flags = true;
  std::uint8_t lap_time_type = cell_type::kInt64;
  bool time_of_day = true;
};

// Declares the three key columns first and appends RMFlags and TimeOfDay only as shape allows;
// each row still holds all five cells, and every lap time is displayed as 1:00.000 whatever its
// raw value.
Table lap_times_table(const std::vector<Lap>& laps, LapColumns shape = {}) {
  Table t;
  t.columns = {{"lgHeader_ResultID", cell_type::kUInt32}, {"lgHeader_Lap", cell_type::kUInt32},
               {"lgHeader_Laptime", shape.lap_time_type}};
  if (shape.flags) t.columns.push_back({"lgHeader_RMFlags", cell_type::kInt32});
  if (shape.time_of_day) t.columns.push_back({"lgHeader_TimeOfDay", cell_type::kInt64});
  for (const Lap& l : laps) {
    Cell lap_time = i64_cell(l.lap_time_us);
    lap_time.display = "1:00.000";
    t.rows.push_back(Row{l.key,
                         {{"lgHeader_ResultID", u32_cell(l.result)},
                          {"lgHeader_Lap", u32_cell(l.lap)},
                          {"lgHeader_Laptime", lap_time},
                          {"lgHeader_RMFlags", i32_cell(l.flags)},
                          {"lgHeader_TimeOfDay", i64_cell(l.time_of_day_us)}}});
  }
  return t;
}

// Every competitor with `per_competitor` laps, keyed from 1 in the order Orbits lists them.
std::vector<Lap> laps_of(const std::vector<Competitor>& competitors, std::uint32_t per_competitor) {
  std::vector<Lap> laps;
  std::uint32_t key = 1;
  // Laps are listed lap number first, then competitor, so with four competitors keys 1 to 4 are
  // everyone's lap 1 and key 5 starts lap 2.
  for (std::uint32_t n = 1; n <= per_competitor; ++n) {
    for (const Competitor& c : competitors) {
      // Flags cycle with the key from -1 to 5 (key 1 gives 0, key 7 gives -1), and both times grow
      // with it: key 2 gets a lap time of 60,002,026 and a time of day of 36,120,000,026.
      laps.push_back(Lap{key, c.key, n, static_cast<std::int32_t>(key % 7) - 1,
                         60'000'000 + static_cast<std::int64_t>(key) * 1'013,
                         36'000'000'000 + static_cast<std::int64_t>(key) * 60'000'013});
      ++key;
    }
  }
  return laps;
}

// Encodes the table as view 1 into descriptor and batch bytes and runs both through the decoders,
// so every case passes through decoding before the build; a failure is reported with its developer
// text.
ViewData decoded(const Table& table) {
  const Bytes descriptor_bytes = encode_descriptor(1, table);
  const Bytes batch_bytes = encode_batch(1, table);
  auto descriptor = decode_view_descriptor(descriptor_bytes);
  EXPECT_TRUE(descriptor) << descriptor.error().developer();
  auto batch = decode_view_batch(batch_bytes, *descriptor);
  EXPECT_TRUE(batch) << batch.error().developer();
  return ViewData{std::move(*descriptor), std::move(*batch)};
}

// ---- the collector's side: scope, binding and stamp

struct Treatment {
  // The defaults describe a live read bound to kRun as a race session with no historical sync;
  // cases override only what they test.
  std::string source_event_key = "spring-open";
  std::string event_id = "ev-2026-1";
  std::uint64_t rescan_revision = 0;
  bool apply_timing = true;
  // An empty binding leaves only the decoy binding of kRun + 1 in the configuration.
  std::optional<TessilBinding> binding = TessilBinding{kRun, "session-7", SessionKind::Race, false};
  std::optional<std::string> historical_id;
  std::uint64_t historical_revision = 0;
  // Added to the whole-second instant in stamp_of, so the cases cover a zero fraction and milli-,
  // micro- and nanosecond fractions.
  nanoseconds observed_fraction = 250ms;
};

// Builds one event scope whose first binding is always a practice session for kRun + 1, followed
// by the case's own binding when it has one.
TessilConfiguration configuration_of(const Treatment& t) {
  TessilConfiguration c;
  c.apply_timing = t.apply_timing;
  c.rescan_revision = t.rescan_revision;
  TessilEventScope scope;
  scope.source_event_key = t.source_event_key;
  scope.bindings.push_back(TessilBinding{kRun + 1, "session-other", SessionKind::Practice, true});
  if (t.binding) scope.bindings.push_back(*t.binding);
  c.scopes = {scope};
  return c;
}

// Every case shares the same collector ID, sequence 42, snapshot ID and whole-second instant; only
// the sub-second part varies.
SnapshotStamp stamp_of(const Treatment& t) {
  return SnapshotStamp{*Uuid::parse("5f1d2c3b-4a59-4687-b7c6-d5e4f3a2b1c0"), 42,
                       *Uuid::parse("0b6c3f4e-8f43-4d0b-9a53-0d7f0c7b1a11"),
                       sys_days{2026y / June / 14} + 9h + 30min + 5s + t.observed_fraction};
}

struct Case {
  std::string name;
  RunInfo run_info;
  // Factories rather than tables, so each case's rows, the largest included, are built only when
  // outputs_of calls them.
  std::function<Table()> results;
  std::function<Table()> laps;
  Treatment treatment;
  bool keep_texts = true;  // the largest run is kept as digests only
};

// Competitors keyed from 11 to 10 + count in place order, so field(3) gives keys 11, 12 and 13 at
// places 1 to 3.
std::vector<Competitor> field(std::uint32_t count) {
  std::vector<Competitor> out;
  for (std::uint32_t i = 1; i <= count; ++i) out.push_back(competitor(10 + i, i));
  return out;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  // Four riders with three laps each, twelve laps in all, bound as a practice session and observed
  // on a whole second.
  out.push_back(Case{
      .name = "practice",
      .run_info = {.run_type = "P", .run_name = "Free Practice"},
      .results = [] { return results_table(field(4)); },
      .laps = [] { return lap_times_table(laps_of(field(4), 3)); },
      .treatment = {.binding = TessilBinding{kRun, "session-p", SessionKind::Practice, false},
                    .observed_fraction = 0ns},
  });
  // A running race with no group column: six riders with four laps each, a rescan revision of 3, a
  // binding whose last flag is set and a microsecond fraction.
  out.push_back(Case{
      .name = "race",
      .run_info = {.running = 1, .group = std::nullopt, .elapsed = 600'000'000, .completion = 40},
      .results = [] { return results_table(field(6)); },
      .laps = [] { return lap_times_table(laps_of(field(6), 4)); },
      .treatment = {.rescan_revision = 3,
                    .binding = TessilBinding{kRun, "session-r", SessionKind::Race, true},
                    .observed_fraction = 123us},
  });
  // The Results view lists only keys 11 to 13, yet some laps point at results 99 and 0; the last
  // lap carries the largest Int32 flags, an Int64 lap time one below its maximum and a time of day
  // of -1.
  out.push_back(Case{
      .name = "laps_with_gaps",
      .run_info = {.run_type = "Q", .completion = 99},
      .results = [] { return results_table(field(3)); },
      .laps =
          [] {
            // Keys out of order, lap numbers that skip, laps of results Orbits does not list.
            return lap_times_table({{40, 11, 1},
                                    {12, 12, 1, 4},
                                    {41, 99, 1},
                                    {13, 11, 2},
                                    {90, 12, 5, -2, 58'000'001, 36'100'000'000},
                                    {14, 13, 3},
                                    {7, 0, 1},
                                    {15, 11, 7, 2147483647, 9223372036854775806, -1}});
          },
      .treatment = {.observed_fraction = 7ns},
  });
  // Seven riders cover the ways place and status combine: a marker as the place, as the status or
  // both, an empty status or place, and the UInt32 maximum as the place; the run timing is all
  // zero and no binding names kRun.
  out.push_back(Case{
      .name = "outcome_markers",
      .run_info = {.start = 0, .elapsed = 0, .completion = 0},
      .results =
          [] {
            std::vector<Competitor> c = field(7);
            c[0].pos = "dnf";                      // a marker shown as the place
            c[1].status = "DNF";                   // a numeric place with an outcome
            c[2].pos = "dns", c[2].status = "DNS";  // both, agreeing in any case
            c[3].pos = "NO-TX", c[3].status = "";
            c[4].status = "ret";
            c[5].pos = "", c[5].status = "Active";
            c[6].pos = "4294967295";
            return results_table(c);
          },
      .laps = [] { return lap_times_table(laps_of(field(7), 1)); },
      .treatment = {.binding = std::nullopt},
  });
  // Empty text everywhere: results keep only a 0:00 total and one best-lap display, best laps are
  // declared Int32, laps drop flags and time of day and declare lap times UInt32, and the
  // treatment has an empty event key and ID with timing not applied.
  out.push_back(Case{
      .name = "empty_cells",
      .run_info = {.run_name = "Heat", .group = "", .scheduled = 0, .start = std::nullopt, .elapsed = 3,
                   .completion = std::nullopt},
      .results =
          [] {
            std::vector<Competitor> c = field(3);
            for (Competitor& x : c) {
              x.pos = "";
              x.status = "";
              x.transponders = {};
              x.alias = "";
              x.best = "";
              x.total = "0:00";
              x.laps_shown = "";
              x.number = "";
              x.name = "";
              x.class_name = "";
            }
            // The only non-empty best-lap display, on the second rider.
            c[1].best = "59.5";
            return results_table(c, cell_type::kInt32);
          },
      .laps =
          [] {
            return lap_times_table(laps_of(field(3), 2),
                                   {.flags = false, .lap_time_type = cell_type::kUInt32, .time_of_day = false});
          },
      .treatment = {.source_event_key = "", .event_id = "", .apply_timing = false, .binding = std::nullopt},
  });
  // Names, alias, class, event key and session carry quotes, backslashes and escaped bytes; the
  // rescan revision is the UInt64 maximum, and a historical ID and revision are set.
  out.push_back(Case{
      .name = "escapes_and_history",
      .run_info = {.run_name = "Final \\ \"A\"/B", .group = "Juniors \u00e9\u20ac\U0001D11E"},
      .results =
          [] {
            std::vector<Competitor> c = field(2);
            c[0].name = "Ren\u00e9e \"Flash\" O\\Neil";
            c[0].class_name = "Open\x01\x1f\x7f";
            c[0].number = "7/8";
            c[1].name = "\xe6\x97\xa5\xe6\x9c\xac \b\f\n\r";
            c[1].alias = "\"A\"";
            return results_table(c);
          },
      .laps = [] { return lap_times_table(laps_of(field(2), 2)); },
      .treatment = {.source_event_key = "k\"ey\\", .rescan_revision = 18446744073709551615u,
                    .binding = TessilBinding{kRun, "s\u00e9ssion \"7\"", SessionKind::Warmup, false},
                    .historical_id = "hist-\"1\"", .historical_revision = 9},
  });
  // A thousand riders with a hundred laps each; its texts are not kept, so only its digest line is
  // recorded.
  out.push_back(Case{
      .name = "largest_batch",
      .run_info = {.running = 1},
      .results = [] { return results_table(field(1000)); },
      .laps = [] { return lap_times_table(laps_of(field(1000), 100)); },  // 100000 rows, the most a batch holds
      .treatment = {},
      .keep_texts = false,
  });
  return out;
}

// ---- the outputs

struct Outputs {
  std::string upload;
  std::string fingerprint_text;
  // The fingerprint bytes as lowercase hex, as they appear in the digest line.
  std::string fingerprint_hex;
};

// Writes the high nibble and then the low nibble of each byte, so 0xAB becomes ab and the output
// is twice the input length.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) out += {kDigits[b >> 4], kDigits[b & 0xF]};
  return out;
}

// When the build fails, records the failure and returns empty outputs, so a broken case still
// yields a digest line instead of stopping the test.
Outputs outputs_of(const Case& c) {
  const FullReadData views{decoded(run_info_table(c.run_info)), decoded(c.results()), decoded(c.laps()), kRun};
  const Treatment& t = c.treatment;
  auto snapshot = build_run_snapshot(views, kEvent, stamp_of(t));
  EXPECT_TRUE(snapshot) << error_chain_text(snapshot.error());
  if (!snapshot) return {};
  // What the live and historical steps fill in after the build.
  snapshot->source_event_key = t.source_event_key;
  snapshot->event_id = t.event_id;
  snapshot->rescan_revision = t.rescan_revision;
  snapshot->historical_sync_id = t.historical_id;
  snapshot->historical_sync_revision = t.historical_revision;

  // Built from the same treatment, so the text and the fingerprint are computed against the case's
  // own binding, rescan revision and timing setting.
  const TessilConfiguration configuration = configuration_of(t);
  Outputs out;
  write_tessil_snapshot(*snapshot, out.upload);
  auto text = snapshot_fingerprint_text(*snapshot, configuration);
  // A failed text or fingerprint leaves only that field empty; the other outputs are still
  // produced and compared.
  EXPECT_TRUE(text);
  if (text) out.fingerprint_text = *text;
  auto fingerprint = snapshot_fingerprint(*snapshot, configuration);
  EXPECT_TRUE(fingerprint);
  if (fingerprint) out.fingerprint_hex = hex(*fingerprint);
  return out;
}

// One line per case: name, SHA-256 and length of the upload body, fingerprint.
std::string digest_line(const std::string& name, const Outputs& o) {
  return name + " " + hex(*sha256(o.upload)) + " " + std::to_string(o.upload.size()) + " " + o.fingerprint_hex;
}

// Returns nullopt when the file cannot be opened, so a missing recording fails the comparison
// instead of matching empty output.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates any earlier recording and fails the test at once if the stream is bad after writing.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

TEST(SnapshotOutputs, AreTheRecordedBytes) {
  std::string digests;
  std::map<std::string, Outputs> all;
  // All outputs are computed before anything is read or written, so recording and comparing use
  // the same results; case names must be unique, because they key both the map and the files.
  for (const Case& c : cases()) {
    all[c.name] = outputs_of(c);
    digests += digest_line(c.name, all[c.name]) + "\n";
  }

  // Any value of the variable, even an empty one, switches to recording, since only its presence
  // is tested.
  if (std::getenv("TESSIL_RECORD_SNAPSHOT_OUTPUTS")) {
    std::filesystem::create_directories(kFolder);
    for (const Case& c : cases()) {
      // Cases that keep no texts are recorded only through their line in digests.txt.
      if (!c.keep_texts) continue;
      write_file(kFolder / (c.name + ".upload.json"), all[c.name].upload);
      write_file(kFolder / (c.name + ".fingerprint.json"), all[c.name].fingerprint_text);
    }
    write_file(kFolder / "digests.txt", digests);
    // Skipping ends the recording run before the comparison below, which would only compare the
    // new files with themselves.
    GTEST_SKIP() << "recorded in " << kFolder;
  }

  // The digest file is compared first and covers every case, the largest included.
  EXPECT_EQ(read_file(kFolder / "digests.txt"), digests);
  for (const Case& c : cases()) {
    if (!c.keep_texts) continue;
    // Labels each following failure with the case name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_file(kFolder / (c.name + ".upload.json")), all[c.name].upload);
    EXPECT_EQ(read_file(kFolder / (c.name + ".fingerprint.json")), all[c.name].fingerprint_text);
  }
}

}  // namespace
}  // namespace tessil
