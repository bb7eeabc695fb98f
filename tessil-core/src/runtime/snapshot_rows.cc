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

template <class T>
const T* cell_value(const ViewRow& row, std::string_view label) {
  const ViewCell* cell = row.cell(label);
  return cell ? std::get_if<T>(&cell->value) : nullptr;
}

template <class T>
std::optional<T> optional_value(const ViewRow& row, std::string_view label) {
  const T* v = cell_value<T>(row, label);
  return v ? std::optional<T>(*v) : std::nullopt;
}

// The display text of a cell that must have one.
Result<std::string_view> display_text(const ViewRow& row, std::string_view label) {
  const ViewCell* cell = row.cell(label);
  if (!cell || !cell->display) return TessilError::protocol("missing native display value");
  return std::string_view(*cell->display);
}

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <class T>
std::optional<T> parse_decimal(std::string_view digits) {
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_upper(x) == ascii_upper(y); });
}

// ---- one Results row

struct Outcome {
  std::optional<std::uint32_t> position;
  std::optional<std::string> status;
};

Result<Outcome> read_outcome(const ViewRow& row) {
  auto pos = display_text(row, kPosition);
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

  auto status = text_column(row, kStatus);
  if (!status) return status.error();
  if (status->empty() || *status == "Active") {
    if (position_marker) out.status = std::string(*position_marker);
    return out;
  }
  if (!is_outcome_marker(*status)) return TessilError::protocol("unsupported native status");
  if (position_marker && !equal_ignoring_ascii_case(*position_marker, *status))
    return TessilError::protocol("conflicting native outcome markers");
  out.status = std::string(*status);
  out.position.reset();  // a competitor with an outcome has no place
  return out;
}

// The displayed lap count, checked against the raw count.
Result<std::optional<std::uint32_t>> read_lap_count(const ViewRow& row) {
  auto shown = display_text(row, kLaps);
  if (!shown) return shown.error();
  if (shown->empty()) return std::optional<std::uint32_t>();
  if (!is_digits(*shown)) return TessilError::protocol("unsupported displayed lap count");
  auto n = parse_decimal<std::uint32_t>(*shown);
  if (!n) return TessilError::protocol("invalid displayed lap count");
  auto raw = count_column(row, kLaps);
  if (!raw) return raw.error();
  if (*raw != *n) return TessilError::protocol("raw and displayed lap counts differ");
  return std::optional<std::uint32_t>(*n);
}

Result<TessilTimingRow> build_timing_row(const ViewRow& row) {
  const ViewCell* transponders = row.cell(kTransponders);
  if (!transponders) return TessilError::protocol("missing physical transponders");
  const auto* list = std::get_if<std::vector<std::uint32_t>>(&transponders->value);
  if (!list) return TessilError::protocol("unsupported transponder shape");

  auto outcome = read_outcome(row);
  if (!outcome) return outcome.error();
  auto laps = read_lap_count(row);
  if (!laps) return laps.error();
  auto number = text_column(row, kNumber);
  if (!number) return number.error();
  auto name = text_column(row, kName);
  if (!name) return name.error();
  auto class_name = text_column(row, kClass);
  if (!class_name) return class_name.error();
  auto total_ms = parse_duration_cell(row, kTotalTime);
  if (!total_ms) return total_ms.error();
  auto best_ms = parse_duration_cell(row, kBestTime);
  if (!best_ms) return best_ms.error();

  TessilTimingRow out;
  out.native_result_id = row.row_key;
  out.transponders = *list;
  out.transponder_alias = transponders->display.value_or("");
  out.best_lap_us = optional_value<std::int64_t>(row, kBestTime);
  out.total_time_us = optional_value<std::int64_t>(row, kTotalTime);
  ClassificationRow& c = out.classification;
  c.position = outcome->position;
  c.laps = *laps;
  c.number = std::string(*number);
  c.name = std::string(*name);
  c.class_name = std::string(*class_name);
  c.total_time_ms = *total_ms;
  c.best_lap_ms = *best_ms;
  c.status = std::move(outcome->status);
  return out;
}

Result<TessilLap> build_lap(const ViewRow& row) {
  auto result_id = count_column(row, kResultId);
  if (!result_id) return result_id.error();
  auto lap = count_column(row, kLap);
  if (!lap) return lap.error();
  TessilLap out;
  out.native_result_id = *result_id;
  out.native_flags = optional_value<std::int32_t>(row, kFlags);
  out.lap = *lap;
  out.lap_time_us = optional_value<std::int64_t>(row, kLapTime);
  out.time_of_day_us = optional_value<std::int64_t>(row, kTimeOfDay);
  return out;
}

// ---- durations

// "+12" or "12": an unsigned whole number, nothing else.
Result<std::uint64_t> duration_part(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (!is_digits(part)) return TessilError::protocol("unsupported duration display");
  auto n = parse_decimal<std::uint64_t>(part);
  if (!n) return TessilError::protocol("unsupported duration display");
  return *n;
}

Result<std::uint64_t> add_seconds(std::uint64_t a, std::uint64_t b) {
  if (a > std::numeric_limits<std::uint64_t>::max() - b) return TessilError::bound("duration");
  return a + b;
}

}  // namespace

bool is_outcome_marker(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMarkers = {"DQ",  "NC",  "NQ",  "NS",  "NT",  "WD",
                                                                 "DNS", "DNF", "DSQ", "EXC", "RET", "NO-TX"};
  return std::any_of(kMarkers.begin(), kMarkers.end(), [&](std::string_view m) {
    return m.size() == text.size() &&
           std::equal(m.begin(), m.end(), text.begin(), [](char x, char y) { return x == ascii_upper(y); });
  });
}

Result<std::optional<std::uint32_t>> parse_duration_cell(const ViewRow& row, std::string_view label) {
  const ViewCell* cell = row.cell(label);
  if (!cell) return TessilError::protocol("missing duration column");
  if (!cell->display || cell->display->empty()) return std::optional<std::uint32_t>();
  std::string_view text = *cell->display;

  std::uint64_t seconds = 0;
  for (auto colon = text.find(':'); colon != std::string_view::npos; colon = text.find(':')) {
    auto part = duration_part(text.substr(0, colon));
    if (!part) return part.error();
    auto sum = add_seconds(seconds, *part);
    if (!sum) return sum.error();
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

  std::string padded(fraction);
  padded.resize(3, '0');
  auto millis = parse_decimal<std::uint32_t>(padded);
  if (!millis) return TessilError::protocol("invalid duration fraction");
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 32;
  if (*total_seconds >= kLimit / 1000 + 1) return TessilError::bound("duration milliseconds");
  const std::uint64_t total = *total_seconds * 1000 + *millis;
  if (total >= kLimit) return TessilError::bound("duration milliseconds");
  if (total == 0) return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(total));
}

std::optional<TessilSourceLifecycle> read_run_timing(const ViewRow& row, bool running) {
  auto below_no_time = [](std::uint64_t v) -> std::optional<std::int64_t> {
    if (v < kNoTime) return static_cast<std::int64_t>(v);
    return std::nullopt;
  };
  std::optional<std::int64_t> start;
  if (const auto* v = cell_value<std::int64_t>(row, kStartTime)) start = below_no_time(static_cast<std::uint64_t>(*v));
  const bool start_missing = row.cell(kStartTime) == nullptr;
  std::optional<std::int64_t> elapsed;
  if (const auto* v = cell_value<Composite>(row, kElapsedTime)) elapsed = below_no_time(v->part_a);
  std::optional<std::int32_t> completion;
  if (const auto* v = cell_value<std::int32_t>(row, kCompletion); v && *v >= 0 && *v <= 100) completion = *v;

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

Result<TessilSnapshot> build_run_snapshot(const FullReadData& views, std::string_view source_event_name,
                                          const SnapshotStamp& stamp) {
  const std::vector<ViewRow>& run_info = views.run_info.batch.rows;
  auto identity = read_run_info_row(run_info, views.native_run_id, source_event_name);
  if (!identity) return identity.error();
  auto selected = select_lap_rows(views.results.batch.rows, views.lap_times.batch.rows);
  if (!selected) return selected.error();

  TessilSnapshot snapshot;
  for (const ViewRow& row : views.results.batch.rows) {
    auto timing = build_timing_row(row);
    if (!timing) return timing.error();
    snapshot.rows.push_back(std::move(*timing));
  }
  for (const ViewRow* row : selected->rows) {
    auto lap = build_lap(*row);
    if (!lap) return lap.error();
    snapshot.laps.push_back(std::move(*lap));
  }

  auto run = native_run_identity(views.run_info, views.native_run_id, source_event_name);
  if (!run) return run.error();
  snapshot.source_run_scheduled_at = run->scheduled_at_unix_seconds;
  snapshot.source_run_start_time_local_us = run->start_time_local_us;
  snapshot.source_run_group_name = run->group_name;

  // read_run_info_row has checked that there is exactly one row.
  const ViewRow& info = run_info.front();
  auto run_name = required_text_cell(info, kRunName);
  if (!run_name) return run_name.error();
  snapshot.snapshot_id = stamp.snapshot_id.hyphenated();
  snapshot.collector_id = stamp.collector_id.hyphenated();
  snapshot.observed_at = format_observed_at(stamp.observed_at);
  snapshot.source_event_name = std::string(source_event_name);
  snapshot.run_name = std::string(*run_name);
  snapshot.source_lifecycle = read_run_timing(info, identity->running);

  snapshot.protocol_version = 2;
  snapshot.sequence = stamp.sequence;
  snapshot.native_run_id = views.native_run_id;
  snapshot.kind = identity->kind;
  snapshot.running = identity->running;
  snapshot.complete = true;
  return snapshot;
}

}  // namespace tessil
