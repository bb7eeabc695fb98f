/*
 * Turns the Orbits RunInfo, Results and LapTimes view rows of one full read into a TessilSnapshot.
 * Each Results row becomes a timing row, each lap row that select_lap_rows keeps becomes a lap,
 * and the single RunInfo row supplies the run's identity, name and lifecycle. Column lookups
 * happen once per batch. Cells are then parsed strictly: display texts must be digits, known
 * outcome markers or h:m:s.fff durations. The first bad cell fails the whole snapshot with a
 * protocol or bound error.
 */
#include "runtime/snapshot_rows.h"

#include "runtime/routing.h"
#include "runtime/row_checks.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace tessil {

namespace {

constexpr std::string_view kStartTime = "lgHeader_StartTime";
constexpr std::string_view kElapsedTime = "lgHeader_ElapsedTime";
constexpr std::string_view kCompletion = "lgHeader_Completion_Percentage";
constexpr std::string_view kRunName = "lgHeader_Run";
constexpr std::string_view kTransponders = "lgHeader_Car_Transponders";
constexpr std::string_view kPosition = "lgHeader_Pos";
constexpr std::string_view kStatus = "lgHeader_Status";
constexpr std::string_view kBestTime = "lgHeader_BestTm";
constexpr std::string_view kTotalTime = "lgHeader_TotalTm";
constexpr std::string_view kLaps = "lgHeader_Laps";
constexpr std::string_view kNumber = "lgHeader_No";
constexpr std::string_view kName = "lgHeader_Name";
constexpr std::string_view kClass = "lgHeader_Class";
constexpr std::string_view kResultId = "lgHeader_ResultID";
constexpr std::string_view kFlags = "lgHeader_RMFlags";
constexpr std::string_view kLap = "lgHeader_Lap";
constexpr std::string_view kLapTime = "lgHeader_Laptime";
constexpr std::string_view kTimeOfDay = "lgHeader_TimeOfDay";

// Raw times at or above this mean "none" to Orbits.
constexpr std::uint64_t kNoTime = std::numeric_limits<std::int64_t>::max();

// A missing cell and a cell of another type both give nullopt.
template <class T>
std::optional<T> value_of(std::optional<ViewCell> cell) {
  return cell ? cell->as<T>() : std::nullopt;
}

// The display text of a cell that must have one.
Result<std::string_view> display_text(std::optional<ViewCell> cell) {
  // A cell without a display value is treated like a missing cell.
  const auto shown = cell ? cell->display() : std::nullopt;
  if (!shown) return TessilError::protocol("missing native display value");
  return *shown;
}

// Empty text is rejected, and only ASCII digits count, so signs and spaces fail.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The whole text must be consumed, and a value out of range for T gives nullopt.
template <class T>
std::optional<T> parse_decimal(std::string_view digits) {
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// ASCII-only case folding, so the result does not depend on the locale.
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_upper(x) == ascii_upper(y); });
}

Result<std::optional<std::uint32_t>> parse_duration(std::optional<ViewCell> cell);

// ---- one Results row

// The Results columns a timing row is read from, found once for the whole batch.
struct ResultColumns {
  explicit ResultColumns(const ViewRows& rows)
      : transponders(rows.column(kTransponders)),
        position(rows.column(kPosition)),
        status(rows.column(kStatus)),
        best_time(rows.column(kBestTime)),
        total_time(rows.column(kTotalTime)),
        laps(rows.column(kLaps)),
        number(rows.column(kNumber)),
        name(rows.column(kName)),
        class_name(rows.column(kClass)) {}

  ColumnRef transponders, position, status, best_time, total_time, laps, number, name, class_name;
};

struct Outcome {
  std::optional<std::uint32_t> position;
  std::optional<std::string_view> status;
};

// An empty position means no place. Digits must give a number above zero, so "0" is an error; any
// other text must be an outcome marker. An empty or "Active" status passes the position marker on.
// Any other status must be a marker matching that one, ignoring case, and it wins. For position
// "3" with status "DNF", the result is no position and status "DNF".
Result<Outcome> read_outcome(const ViewRow& row, const ResultColumns& columns) {
  auto pos = display_text(row.cell(columns.position));
  if (!pos) return pos.error();
  Outcome out;
  std::optional<std::string_view> position_marker;
  if (is_digits(*pos)) {
    auto n = parse_decimal<std::uint32_t>(*pos);
    if (!n || *n == 0) return TessilError::protocol("invalid displayed position");
    out.position = *n;
  } else if (!pos->empty()) {
    if (!is_outcome_marker(*pos)) return TessilError::protocol("unsupported position marker");
    position_marker = *pos;
  }

  auto status = text_of(row.cell(columns.status));
  if (!status) return status.error();
  if (status->empty() || *status == "Active") {
    out.status = position_marker;
    return out;
  }
  if (!is_outcome_marker(*status)) return TessilError::protocol("unsupported native status");
  if (position_marker && !equal_ignoring_ascii_case(*position_marker, *status))
    return TessilError::protocol("conflicting native outcome markers");
  out.status = *status;
  out.position.reset();  // a competitor with an outcome has no place
  return out;
}

// The displayed lap count, checked against the raw count.
Result<std::optional<std::uint32_t>> read_lap_count(std::optional<ViewCell> cell) {
  auto shown = display_text(cell);
  if (!shown) return shown.error();
  // An empty display gives no count, and the raw value is not checked.
  if (shown->empty()) return std::optional<std::uint32_t>();
  if (!is_digits(*shown)) return TessilError::protocol("unsupported displayed lap count");
  auto n = parse_decimal<std::uint32_t>(*shown);
  if (!n) return TessilError::protocol("invalid displayed lap count");
  auto raw = count_of(cell);
  if (!raw) return raw.error();
  if (*raw != *n) return TessilError::protocol("raw and displayed lap counts differ");
  return std::optional<std::uint32_t>(*n);
}

Result<TessilTimingRow> build_timing_row(const ViewRow& row, const ResultColumns& columns) {
  const auto transponders = row.cell(columns.transponders);
  // The transponder cell must be present and hold a UInt32 list; its display text, empty when
  // there is none, becomes the alias.
  if (!transponders) return TessilError::protocol("missing physical transponders");
  const auto list = transponders->as<UInt32List>();
  if (!list) return TessilError::protocol("unsupported transponder shape");

  auto outcome = read_outcome(row, columns);
  if (!outcome) return outcome.error();
  auto laps = read_lap_count(row.cell(columns.laps));
  if (!laps) return laps.error();
  auto number = text_of(row.cell(columns.number));
  if (!number) return number.error();
  auto name = text_of(row.cell(columns.name));
  if (!name) return name.error();
  auto class_name = text_of(row.cell(columns.class_name));
  if (!class_name) return class_name.error();
  const auto total_time = row.cell(columns.total_time);
  auto total_ms = parse_duration(total_time);
  if (!total_ms) return total_ms.error();
  const auto best_time = row.cell(columns.best_time);
  auto best_ms = parse_duration(best_time);
  if (!best_ms) return best_ms.error();

  TessilTimingRow out;
  out.native_result_id = row.row_key();
  out.transponders = list->to_vector();
  out.transponder_alias = std::string(transponders->display().value_or(""));
  // The raw microsecond times are stored next to the milliseconds parsed from the display text;
  // the two are not compared.
  out.best_lap_us = value_of<std::int64_t>(best_time);
  out.total_time_us = value_of<std::int64_t>(total_time);
  ClassificationRow& c = out.classification;
  c.position = outcome->position;
  c.laps = *laps;
  c.number = std::string(*number);
  c.name = std::string(*name);
  c.class_name = std::string(*class_name);
  c.total_time_ms = *total_ms;
  c.best_lap_ms = *best_ms;
  if (outcome->status) c.status = std::string(*outcome->status);
  return out;
}

// The LapTimes columns a lap is read from, found once for the whole batch.
struct LapColumns {
  explicit LapColumns(const ViewRows& rows)
      : result_id(rows.column(kResultId)),
        flags(rows.column(kFlags)),
        lap(rows.column(kLap)),
        lap_time(rows.column(kLapTime)),
        time_of_day(rows.column(kTimeOfDay)) {}

  ColumnRef result_id, flags, lap, lap_time, time_of_day;
};

// A cell's count; Orbits sends counts as UInt32, which is read without the full rule.
Status read_count(std::optional<ViewCell> cell, std::uint32_t& out) {
  // A direct UInt32 value is taken first; otherwise count_of decides, and its error is passed on.
  if (const auto value = value_of<std::uint32_t>(cell)) {
    out = *value;
    return {};
  }
  auto count = count_of(cell);
  if (!count) return count.error();
  out = *count;
  return {};
}

// Written in place: a run has tens of thousands of laps.
Status read_lap(const ViewRow& row, const LapColumns& columns, TessilLap& out) {
  // Result id and lap number are required. On failure the lap is left partly filled, and the
  // caller then drops the whole snapshot.
  if (auto read = read_count(row.cell(columns.result_id), out.native_result_id); !read) return read;
  if (auto read = read_count(row.cell(columns.lap), out.lap); !read) return read;
  // Flags, lap time and time of day are optional: a missing or mistyped cell leaves them empty
  // without an error.
  out.native_flags = value_of<std::int32_t>(row.cell(columns.flags));
  out.lap_time_us = value_of<std::int64_t>(row.cell(columns.lap_time));
  out.time_of_day_us = value_of<std::int64_t>(row.cell(columns.time_of_day));
  return {};
}

// ---- durations

// "+12" or "12": an unsigned whole number, nothing else.
Result<std::uint64_t> duration_part(std::string_view part) {
  // Only one leading '+' is allowed, so "+" alone and "++1" both fail.
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (!is_digits(part)) return TessilError::protocol("unsupported duration display");
  auto n = parse_decimal<std::uint64_t>(part);
  if (!n) return TessilError::protocol("unsupported duration display");
  return *n;
}

Result<std::uint64_t> add_seconds(std::uint64_t a, std::uint64_t b) {
  // The check is written so that the addition itself cannot wrap.
  if (a > std::numeric_limits<std::uint64_t>::max() - b) return TessilError::bound("duration");
  return a + b;
}

}  // namespace

bool is_outcome_marker(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMarkers = {"DQ",  "NC",  "NQ",  "NS",  "NT",  "WD",
                                                                 "DNS", "DNF", "DSQ", "EXC", "RET", "NO-TX"};
  // Only the text is upper-cased before comparing, so "dnf" and "No-Tx" match while the list
  // itself stays upper case.
  return std::any_of(kMarkers.begin(), kMarkers.end(), [&](std::string_view m) {
    return m.size() == text.size() &&
           std::equal(m.begin(), m.end(), text.begin(), [](char x, char y) { return x == ascii_upper(y); });
  });
}

Result<std::optional<std::uint32_t>> parse_duration_cell(const ViewRow& row, std::string_view label) {
  return parse_duration(row.cell(label));
}

namespace {

// Parses [[h:]m:]s[.fff]; each group before a colon is multiplied by 60 and none is limited to
// 0–59. For "1:02:03.45": 1 gives 60, 60 + 2 = 62 gives 3720, 3720 + 3 = 3723 s, and ".45" gives
// 450 ms, so the result is 3723450. A missing cell is an error, while an empty display or a zero
// total gives no value.
Result<std::optional<std::uint32_t>> parse_duration(std::optional<ViewCell> cell) {
  if (!cell) return TessilError::protocol("missing duration column");
  const auto shown = cell->display();
  if (!shown || shown->empty()) return std::optional<std::uint32_t>();
  std::string_view text = *shown;

  std::uint64_t seconds = 0;
  for (auto colon = text.find(':'); colon != std::string_view::npos; colon = text.find(':')) {
    auto part = duration_part(text.substr(0, colon));
    if (!part) return part.error();
    auto sum = add_seconds(seconds, *part);
    if (!sum) return sum.error();
    // The check comes before the multiplication, so seconds * 60 cannot wrap.
    if (*sum > std::numeric_limits<std::uint64_t>::max() / 60) return TessilError::bound("duration");
    seconds = *sum * 60;
    text.remove_prefix(colon + 1);
  }

  const auto dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (fraction.size() > 3 || !std::all_of(fraction.begin(), fraction.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return TessilError::protocol("unsupported duration precision");
  auto part = duration_part(whole);
  if (!part) return part.error();
  auto total_seconds = add_seconds(seconds, *part);
  if (!total_seconds) return total_seconds.error();

  // Padding on the right makes ".4" mean 400 ms and ".04" mean 40 ms.
  char padded[3] = {'0', '0', '0'};
  std::copy(fraction.begin(), fraction.end(), padded);
  auto millis = parse_decimal<std::uint32_t>(std::string_view(padded, sizeof padded));
  if (!millis) return TessilError::protocol("invalid duration fraction");
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 32;
  // kLimit / 1000 + 1 is 4294968. Below that the multiplication cannot overflow, and the next
  // check keeps the total under 2^32 so it fits a uint32.
  if (*total_seconds >= kLimit / 1000 + 1) return TessilError::bound("duration milliseconds");
  const std::uint64_t total = *total_seconds * 1000 + *millis;
  if (total >= kLimit) return TessilError::bound("duration milliseconds");
  if (total == 0) return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(total));
}

}  // namespace

std::optional<TessilSourceLifecycle> read_run_timing(const ViewRow& row, bool running) {
  auto below_no_time = [](std::uint64_t v) -> std::optional<std::int64_t> {
    if (v < kNoTime) return static_cast<std::int64_t>(v);
    return std::nullopt;
  };
  const auto start_cell = row.cell(kStartTime);
  std::optional<std::int64_t> start;
  // The raw start is compared as unsigned, so negative values as well as values at or above
  // kNoTime give no start.
  if (const auto v = value_of<std::int64_t>(start_cell)) start = below_no_time(static_cast<std::uint64_t>(*v));
  const bool start_missing = !start_cell;
  std::optional<std::int64_t> elapsed;
  if (const auto v = value_of<Composite>(row.cell(kElapsedTime))) elapsed = below_no_time(v->part_a);
  std::optional<std::int32_t> completion;
  // Completion outside 0–100 counts as absent.
  if (const auto v = value_of<std::int32_t>(row.cell(kCompletion)); v && *v >= 0 && *v <= 100) completion = *v;

  std::optional<SourcePhase> phase;
  if (running) {
    phase = SourcePhase::InProgress;
  } else if (start && *start >= 1) {
    phase = elapsed >= 1 && completion == 100 ? SourcePhase::Completed : SourcePhase::InProgress;
  } else if ((start_missing || start == 0) && elapsed == 0 && completion == 0) {
    phase = SourcePhase::Scheduled;
  }
  if (!phase) return std::nullopt;
  return TessilSourceLifecycle{*phase, start, elapsed, completion};
}

// Builds in a fixed order: the RunInfo identity, the lap selection, the timing rows in Results
// order, the laps, the run identity and then the run name. Each step returns its error at once, so
// no partial snapshot escapes.
Result<TessilSnapshot> build_run_snapshot(const FullReadData& views, std::string_view source_event_name,
                                          const SnapshotStamp& stamp) {
  const ViewRows& run_info = views.run_info.batch.rows;
  auto identity = read_run_info_row(run_info, views.native_run_id, source_event_name);
  if (!identity) return identity.error();
  const ViewRows& results = views.results.batch.rows;
  const ViewRows& lap_times = views.lap_times.batch.rows;
  auto selected = select_lap_rows(results, lap_times);
  if (!selected) return selected.error();

  TessilSnapshot snapshot;
  const ResultColumns result_columns(results);
  snapshot.rows.reserve(results.size());
  for (const ViewRow row : results) {
    auto timing = build_timing_row(row, result_columns);
    if (!timing) return timing.error();
    snapshot.rows.push_back(std::move(*timing));
  }
  const LapColumns lap_columns(lap_times);
  snapshot.laps.reserve(selected->rows.size());
  for (const ViewRow& row : selected->rows) {
    if (auto read = read_lap(row, lap_columns, snapshot.laps.emplace_back()); !read) return read.error();
  }

  auto run = native_run_identity(views.run_info, views.native_run_id, source_event_name);
  if (!run) return run.error();
  snapshot.source_run_scheduled_at = run->scheduled_at_unix_seconds;
  snapshot.source_run_start_time_local_us = run->start_time_local_us;
  snapshot.source_run_group_name = run->group_name;

  // read_run_info_row has checked that there is exactly one row.
  const ViewRow info = run_info.front();
  auto run_name = required_text_cell(info, kRunName);
  if (!run_name) return run_name.error();
  snapshot.snapshot_id = stamp.snapshot_id.hyphenated();
  snapshot.collector_id = stamp.collector_id.hyphenated();
  snapshot.observed_at = format_observed_at(stamp.observed_at);
  snapshot.source_event_name = std::string(source_event_name);
  snapshot.run_name = std::string(*run_name);
  // The lifecycle may be absent when read_run_timing cannot place the run in a phase.
  snapshot.source_lifecycle = read_run_timing(info, identity->running);

  snapshot.protocol_version = 2;
  snapshot.sequence = stamp.sequence;
  snapshot.native_run_id = views.native_run_id;
  snapshot.kind = identity->kind;
  snapshot.running = identity->running;
  // Every snapshot built here is marked complete.
  snapshot.complete = true;
  return snapshot;
}

}  // namespace tessil
