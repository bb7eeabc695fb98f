/*
 * Moves a timing snapshot, with its rows, laps, classifications and source lifecycle, between the
 * model and JSON in three shapes. The sent form, written by write_tessil_snapshot and read back by
 * the read_json overloads, lists members in document order and skips those that are zero, empty or
 * absent. The value form text lists the same members in ascending key order, can drop the four
 * stamp members, and reports pieces to a TextChunks. tessil_snapshot_to_value builds the members
 * as a boost::json tree. Objects are built by appending literal keys through Members, and laps go
 * through the LapChars buffer. format_observed_at produces the UTC time text.
 */
#include "service/model/snapshot.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace tessil {
namespace {

// source_phase_name indexes this table with the phase's value, and the phase reader and writers
// use it too, so entry order stands for the enum order.
constexpr std::array<std::string_view, 3> kSourcePhaseNames = {"scheduled", "in_progress", "completed"};

// ---- Value form ----

template <class T>
boost::json::value optional_value(const std::optional<T>& v) {
  // An absent value becomes JSON null rather than being left out. Callers that want a member
  // omitted test the optional themselves, as classification_value does.
  if (!v) return nullptr;
  return boost::json::value(*v);
}

boost::json::value string_value(std::string_view s) { return boost::json::string(s); }

boost::json::value optional_string(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return string_value(*s);
}

// Reserves the final size first, so the array is filled without regrowth, and keeps the list's
// order.
boost::json::array u32_array(const std::vector<std::uint32_t>& list) {
  boost::json::array array;
  array.reserve(list.size());
  for (auto n : list) array.emplace_back(n);
  return array;
}

// Members follow the sent form's order, and each absent number is written as null.
boost::json::value lifecycle_value(const TessilSourceLifecycle& l) {
  return boost::json::object{
      {"phase", string_value(source_phase_name(l.phase))},
      {"start_time_local_us", optional_value(l.start_time_local_us)},
      {"elapsed_time_us", optional_value(l.elapsed_time_us)},
      {"completion_percent", optional_value(l.completion_percent)},
  };
}

// Matches append_sent_classification's member set. source_motorcycle, rider_id, overall_position,
// laps and last_lap_ms are left out when absent, and source_only appears only when true. position,
// total_time_ms, best_lap_ms and status are written as null when absent.
boost::json::value classification_value(const ClassificationRow& c) {
  boost::json::object o;
  if (c.source_motorcycle) o["source_motorcycle"] = string_value(*c.source_motorcycle);
  if (c.source_only) o["source_only"] = true;
  if (c.rider_id) o["rider_id"] = string_value(*c.rider_id);
  o["position"] = optional_value(c.position);
  if (c.overall_position) o["overall_position"] = *c.overall_position;
  if (c.laps) o["laps"] = *c.laps;
  o["number"] = string_value(c.number);
  o["name"] = string_value(c.name);
  o["class_name"] = string_value(c.class_name);
  o["total_time_ms"] = optional_value(c.total_time_ms);
  o["best_lap_ms"] = optional_value(c.best_lap_ms);
  if (c.last_lap_ms) o["last_lap_ms"] = *c.last_lap_ms;
  o["status"] = optional_string(c.status);
  return o;
}

// transponders becomes an array of numbers in list order, and the classification nests as its own
// object.
boost::json::value row_value(const TessilTimingRow& row) {
  return boost::json::object{
      {"native_result_id", row.native_result_id},
      {"transponders", u32_array(row.transponders)},
      {"transponder_alias", string_value(row.transponder_alias)},
      {"best_lap_us", optional_value(row.best_lap_us)},
      {"total_time_us", optional_value(row.total_time_us)},
      {"classification", classification_value(row.classification)},
  };
}

// A lap's four optional numbers become null when absent, while native_result_id and lap are always
// numbers.
boost::json::value lap_value(const TessilLap& lap) {
  return boost::json::object{
      {"native_result_id", lap.native_result_id},
      {"native_flags", optional_value(lap.native_flags)},
      {"lap", lap.lap},
      {"lap_time_us", optional_value(lap.lap_time_us)},
      {"elapsed_time_us", optional_value(lap.elapsed_time_us)},
      {"time_of_day_us", optional_value(lap.time_of_day_us)},
  };
}

}  // namespace

// .at throws std::out_of_range for a value outside the three names.
std::string_view source_phase_name(SourcePhase phase) { return kSourcePhaseNames.at(static_cast<std::size_t>(phase)); }

std::string format_observed_at(std::chrono::sys_time<std::chrono::nanoseconds> time) {
  using namespace std::chrono;
  // floor, unlike truncation, keeps times before 1970 on the day that contains them, so the time
  // of day below stays between 0 and 24 hours.
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  // Nanoseconds within the current second, from 0 to 999,999,999.
  const long long nanos = clock.subseconds().count();
  char text[64];
  // Formats whole seconds only; the fraction is chosen below, and n is the length of this text.
  int n = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                        static_cast<long long>(clock.hours().count()), static_cast<long long>(clock.minutes().count()),
                        static_cast<long long>(clock.seconds().count()));
  std::string out(text, static_cast<std::size_t>(n));
  // Picks the shortest of three widths that loses no digits. 250,000,000 ns gives .250,
  // 250,500,000 ns gives .250500, and 250,500,001 ns gives .250500001. An exact second gets no
  // fraction at all.
  if (nanos % 1'000'000 == 0) {
    if (nanos != 0) std::snprintf(text, sizeof text, ".%03lld", nanos / 1'000'000), out += text;
  } else if (nanos % 1'000 == 0) {
    std::snprintf(text, sizeof text, ".%06lld", nanos / 1'000), out += text;
  } else {
    std::snprintf(text, sizeof text, ".%09lld", nanos), out += text;
  }
  // sys_time counts UTC, so the offset is always +00:00.
  out += "+00:00";
  return out;
}

// ---- Written forms ----
//
// Both texts, the sent form (members in document order) and the value form (members in
// ascending byte order of their keys), are written straight from the documents: keys
// are literals in their written form, and a lap, of which a run has tens of thousands,
// is put together in a small buffer and appended at once.

namespace {

void append_bool(std::string& out, bool b) { out.append(b ? "true" : "false"); }

// Used for members that are always written, where null stands for an absent number.
template <class Int>
void append_optional(std::string& out, const std::optional<Int>& v) {
  if (v)
    append_json_integer(out, *v);
  else
    out.append("null");
}

void append_optional_text(std::string& out, const std::optional<std::string>& v) {
  if (v)
    append_json_string(out, *v);
  else
    out.append("null");
}

void append_u32_list(std::string& out, const std::vector<std::uint32_t>& list) {
  // Writes the list with no spaces, so a list of 7 and 12 becomes [7,12], and an empty list
  // becomes [].
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    append_json_integer(out, list[i]);
  }
  out.push_back(']');
}

// The members of one object: each key is given with its quotes and colon.
class Members {
 public:
  // The brace opens on construction and closes on destruction, so the lifetime of a Members object
  // decides where its object ends. Anything appended to the string before it goes out of scope
  // lands inside the braces.
  explicit Members(std::string& out) : out_(out) { out_.push_back('{'); }
  ~Members() { out_.push_back('}'); }
  Members(const Members&) = delete;
  Members& operator=(const Members&) = delete;

  // Writes the separator and the key; the caller appends the value.
  std::string& key(std::string_view quoted) {
    // Every member after the first gets a leading comma, even when optional members before it were
    // skipped. The caller must append exactly one value after each key, or the text is no longer
    // valid JSON.
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.append(quoted);
    return out_;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// Laps are written through a buffer of a few kilobytes that is appended to the text
// when it has no room left for the longest lap (96 characters of keys and at most 91 of
// numbers), so that tens of thousands of laps take a few hundred appends.
class LapChars {
 public:
  // With `chunks`, each append is a piece of that text.
  explicit LapChars(std::string& out, TextChunks* chunks = nullptr) : out_(out), chunks_(chunks) {}
  // Flushing on destruction writes out the last, partly filled buffer, so a LapChars must be
  // destroyed before the caller appends anything that follows the laps.
  ~LapChars() { flush(); }
  LapChars(const LapChars&) = delete;
  LapChars& operator=(const LapChars&) = delete;

  // Room for one more lap.
  void reserve_lap() {
    // Flushes when fewer than kLongestLap bytes remain: with at_ 8,000 bytes in, only 192 remain,
    // so the buffer is emptied first. literal copies without checking for room, so each lap must
    // start with this call.
    if (buffer_ + sizeof buffer_ - at_ < kLongestLap) flush();
  }
  void flush() {
    // Appends whatever is buffered, possibly nothing, and then marks a piece whenever chunks were
    // given, even for an empty append.
    out_.append(buffer_, static_cast<std::size_t>(at_ - buffer_));
    at_ = buffer_;
    if (chunks_) chunks_->piece_done();
  }
  template <std::size_t N>
  void literal(const char (&text)[N]) {
    // N - 1 drops the string literal's terminating zero.
    std::memcpy(at_, text, N - 1);
    at_ += N - 1;
  }
  template <class Int>
  void integer(Int v) {
    // to_chars writes decimal digits without a terminator. Its end bound is the end of the buffer,
    // and the room check in reserve_lap keeps a whole lap's digits inside it.
    at_ = std::to_chars(at_, buffer_ + sizeof buffer_, v).ptr;
  }
  template <class Int>
  void optional(const std::optional<Int>& v) {
    if (v)
      integer(*v);
    else
      literal("null");
  }

 private:
  // Exceeds the 187 characters of the longest lap. Each flush therefore carries more than 7,936
  // bytes, so 20,000 laps of about 150 characters (3 MB) take fewer than 380 appends.
  static constexpr std::ptrdiff_t kLongestLap = 256;
  std::string& out_;
  TextChunks* chunks_;
  char buffer_[8192];
  char* at_ = buffer_;
};

// `first` tells whether the separating comma is left out.
void append_sent_lap(LapChars& c, const TessilLap& lap, bool first) {
  c.reserve_lap();
  // Keys follow the lap reader's table order. The separating comma is folded into the first
  // literal, so each lap starts with a single copy.
  if (first)
    c.literal(R"({"native_result_id":)");
  else
    c.literal(R"(,{"native_result_id":)");
  c.integer(lap.native_result_id);
  c.literal(R"(,"native_flags":)");
  c.optional(lap.native_flags);
  c.literal(R"(,"lap":)");
  c.integer(lap.lap);
  c.literal(R"(,"lap_time_us":)");
  c.optional(lap.lap_time_us);
  c.literal(R"(,"elapsed_time_us":)");
  c.optional(lap.elapsed_time_us);
  c.literal(R"(,"time_of_day_us":)");
  c.optional(lap.time_of_day_us);
  c.literal("}");
}

void append_value_lap(LapChars& c, const TessilLap& lap, bool first) {
  c.reserve_lap();
  // Writes the same six members in ascending byte order of their keys for the value form. A member
  // added to one lap writer also has to go into the other, into lap_value and into the lap reader.
  if (first)
    c.literal(R"({"elapsed_time_us":)");
  else
    c.literal(R"(,{"elapsed_time_us":)");
  c.optional(lap.elapsed_time_us);
  c.literal(R"(,"lap":)");
  c.integer(lap.lap);
  c.literal(R"(,"lap_time_us":)");
  c.optional(lap.lap_time_us);
  c.literal(R"(,"native_flags":)");
  c.optional(lap.native_flags);
  c.literal(R"(,"native_result_id":)");
  c.integer(lap.native_result_id);
  c.literal(R"(,"time_of_day_us":)");
  c.optional(lap.time_of_day_us);
  c.literal("}");
}

void append_sent_lifecycle(std::string& out, const TessilSourceLifecycle& l) {
  // phase is written as its name, and the three numbers always appear, as null when absent,
  // because the lifecycle reader requires all four keys.
  Members m(out);
  append_json_string(m.key(R"("phase":)"), source_phase_name(l.phase));
  append_optional(m.key(R"("start_time_local_us":)"), l.start_time_local_us);
  append_optional(m.key(R"("elapsed_time_us":)"), l.elapsed_time_us);
  append_optional(m.key(R"("completion_percent":)"), l.completion_percent);
}

void append_value_lifecycle(std::string& out, const TessilSourceLifecycle& l) {
  // Writes the same four members as the sent lifecycle, ordered by key bytes.
  Members m(out);
  append_optional(m.key(R"("completion_percent":)"), l.completion_percent);
  append_optional(m.key(R"("elapsed_time_us":)"), l.elapsed_time_us);
  append_json_string(m.key(R"("phase":)"), source_phase_name(l.phase));
  append_optional(m.key(R"("start_time_local_us":)"), l.start_time_local_us);
}

void append_sent_classification(std::string& out, const ClassificationRow& c) {
  // The conditionally written keys are exactly the ones the classification reader does not
  // require, so every classification this writes passes that reader.
  Members m(out);
  if (c.source_motorcycle) append_json_string(m.key(R"("source_motorcycle":)"), *c.source_motorcycle);
  // source_only is written only when true, so false and absent produce the same text.
  if (c.source_only) append_bool(m.key(R"("source_only":)"), true);
  if (c.rider_id) append_json_string(m.key(R"("rider_id":)"), *c.rider_id);
  append_optional(m.key(R"("position":)"), c.position);
  if (c.overall_position) append_json_integer(m.key(R"("overall_position":)"), *c.overall_position);
  if (c.laps) append_json_integer(m.key(R"("laps":)"), *c.laps);
  append_json_string(m.key(R"("number":)"), c.number);
  append_json_string(m.key(R"("name":)"), c.name);
  append_json_string(m.key(R"("class_name":)"), c.class_name);
  append_optional(m.key(R"("total_time_ms":)"), c.total_time_ms);
  append_optional(m.key(R"("best_lap_ms":)"), c.best_lap_ms);
  if (c.last_lap_ms) append_json_integer(m.key(R"("last_lap_ms":)"), *c.last_lap_ms);
  append_optional_text(m.key(R"("status":)"), c.status);
}

void append_value_classification(std::string& out, const ClassificationRow& c) {
  // Ascending key order, with the same conditions per member as the sent form.
  Members m(out);
  append_optional(m.key(R"("best_lap_ms":)"), c.best_lap_ms);
  append_json_string(m.key(R"("class_name":)"), c.class_name);
  if (c.laps) append_json_integer(m.key(R"("laps":)"), *c.laps);
  if (c.last_lap_ms) append_json_integer(m.key(R"("last_lap_ms":)"), *c.last_lap_ms);
  append_json_string(m.key(R"("name":)"), c.name);
  append_json_string(m.key(R"("number":)"), c.number);
  if (c.overall_position) append_json_integer(m.key(R"("overall_position":)"), *c.overall_position);
  append_optional(m.key(R"("position":)"), c.position);
  if (c.rider_id) append_json_string(m.key(R"("rider_id":)"), *c.rider_id);
  if (c.source_motorcycle) append_json_string(m.key(R"("source_motorcycle":)"), *c.source_motorcycle);
  if (c.source_only) append_bool(m.key(R"("source_only":)"), true);
  append_optional_text(m.key(R"("status":)"), c.status);
  append_optional(m.key(R"("total_time_ms":)"), c.total_time_ms);
}

void append_sent_row(std::string& out, const TessilTimingRow& row) {
  Members m(out);
  // All six keys are always written, matching the row reader's full mask.
  append_json_integer(m.key(R"("native_result_id":)"), row.native_result_id);
  append_u32_list(m.key(R"("transponders":)"), row.transponders);
  append_json_string(m.key(R"("transponder_alias":)"), row.transponder_alias);
  append_optional(m.key(R"("best_lap_us":)"), row.best_lap_us);
  append_optional(m.key(R"("total_time_us":)"), row.total_time_us);
  // The nested classification is appended directly after its key through the string that key
  // returns.
  append_sent_classification(m.key(R"("classification":)"), row.classification);
}

void append_value_row(std::string& out, const TessilTimingRow& row) {
  Members m(out);
  // Ascending key order, with the value-form classification nested inside.
  append_optional(m.key(R"("best_lap_us":)"), row.best_lap_us);
  append_value_classification(m.key(R"("classification":)"), row.classification);
  append_json_integer(m.key(R"("native_result_id":)"), row.native_result_id);
  append_optional(m.key(R"("total_time_us":)"), row.total_time_us);
  append_json_string(m.key(R"("transponder_alias":)"), row.transponder_alias);
  append_u32_list(m.key(R"("transponders":)"), row.transponders);
}

// Room for a snapshot's sent form, so that it is written without growing its buffer.
std::size_t sent_size_estimate(const TessilSnapshot& s) { return 1024 + 512 * s.rows.size() + 128 * s.laps.size(); }

}  // namespace

// Writes the phase as its table name in a JSON string.
void write_json(JsonWriter& w, SourcePhase phase) { w.string(source_phase_name(phase)); }

void write_json(JsonWriter& w, const TessilSourceLifecycle& l) {
  // Builds the sent text in a local string and hands it to the writer whole, so embedded and
  // standalone forms are the same bytes.
  std::string text;
  append_sent_lifecycle(text, l);
  w.raw_value(text);
}

void write_json(JsonWriter& w, const ClassificationRow& c) {
  // Same scheme as the lifecycle: the standalone sent text is embedded unchanged.
  std::string text;
  append_sent_classification(text, c);
  w.raw_value(text);
}

void write_json(JsonWriter& w, const TessilTimingRow& row) {
  // Same scheme again for a row, including its nested classification.
  std::string text;
  append_sent_row(text, row);
  w.raw_value(text);
}

void write_json(JsonWriter& w, const TessilLap& lap) {
  std::string text;
  {
    // The inner block destroys the LapChars, which flushes its buffer into text, before raw_value
    // reads it. Without the block, text would still be empty at that point.
    LapChars c(text);
    append_sent_lap(c, lap, true);
  }
  w.raw_value(text);
}

void write_json(JsonWriter& w, const TessilSnapshot& s) {
  // The whole sent snapshot is built first, then passed as one raw value.
  std::string text;
  write_tessil_snapshot(s, text);
  w.raw_value(text);
}

void write_tessil_snapshot(const TessilSnapshot& s, std::string& out) {
  // Grows out once, by the estimate: 30 rows and 1,000 laps reserve 1,024 + 15,360 + 128,000 =
  // 144,384 bytes beyond what out already holds. A longer text still grows as usual.
  out.reserve(out.size() + sent_size_estimate(s));
  Members m(out);
  // Members written only when set, nonzero or nonempty are exactly the keys the snapshot reader
  // does not require. That reader resets the snapshot first, so those keys read back as defaults.
  if (s.historical_sync_id) append_json_string(m.key(R"("historical_sync_id":)"), *s.historical_sync_id);
  if (s.historical_sync_revision != 0) {
    append_json_integer(m.key(R"("historical_sync_revision":)"), s.historical_sync_revision);
  }
  append_json_integer(m.key(R"("protocol_version":)"), s.protocol_version);
  append_json_string(m.key(R"("snapshot_id":)"), s.snapshot_id);
  append_json_string(m.key(R"("collector_id":)"), s.collector_id);
  append_json_integer(m.key(R"("sequence":)"), s.sequence);
  if (s.rescan_revision != 0) append_json_integer(m.key(R"("rescan_revision":)"), s.rescan_revision);
  append_json_string(m.key(R"("observed_at":)"), s.observed_at);
  append_json_string(m.key(R"("source_event_name":)"), s.source_event_name);
  if (!s.source_event_key.empty()) append_json_string(m.key(R"("source_event_key":)"), s.source_event_key);
  if (!s.event_id.empty()) append_json_string(m.key(R"("event_id":)"), s.event_id);
  if (s.source_run_scheduled_at) {
    append_json_integer(m.key(R"("source_run_scheduled_at":)"), *s.source_run_scheduled_at);
  }
  if (s.source_run_start_time_local_us) {
    append_json_integer(m.key(R"("source_run_start_time_local_us":)"), *s.source_run_start_time_local_us);
  }
  if (s.source_run_group_name) append_json_string(m.key(R"("source_run_group_name":)"), *s.source_run_group_name);
  append_json_integer(m.key(R"("native_run_id":)"), s.native_run_id);
  append_json_string(m.key(R"("run_name":)"), s.run_name);
  append_json_string(m.key(R"("kind":)"), session_kind_name(s.kind));
  append_bool(m.key(R"("running":)"), s.running);
  append_bool(m.key(R"("complete":)"), s.complete);
  if (s.source_lifecycle) append_sent_lifecycle(m.key(R"("source_lifecycle":)"), *s.source_lifecycle);
  // The key literal carries the opening bracket. Rows are separated by hand, and the closing
  // bracket is appended after the loop.
  m.key(R"("rows":[)");
  for (std::size_t i = 0; i < s.rows.size(); ++i) {
    if (i) out.push_back(',');
    append_sent_row(out, s.rows[i]);
  }
  out.push_back(']');
  m.key(R"("laps":[)");
  {
    // The LapChars block ends before the closing bracket so its final flush lands ahead of it, and
    // i == 0 leaves out the comma before the first lap.
    LapChars c(out);
    for (std::size_t i = 0; i < s.laps.size(); ++i) append_sent_lap(c, s.laps[i], i == 0);
  }
  // m closes the object when it goes out of scope at the end of the function, after this bracket.
  out.push_back(']');
}

std::string encode_document(const TessilSnapshot& snapshot) {
  // Starts from an empty string, so the reservation above covers the whole document.
  std::string out;
  write_tessil_snapshot(snapshot, out);
  return out;
}

void write_tessil_snapshot_value(const TessilSnapshot& s, StampMembers stamp, TextChunks& chunks) {
  // Writes the value form into chunks.text() with keys in ascending byte order. For any stamp
  // setting other than Kept, collector_id, observed_at, sequence and snapshot_id are left out, and
  // the text then depends only on the snapshot's other members.
  std::string& out = chunks.text();
  const bool stamped = stamp == StampMembers::Kept;
  {
    // The inner block closes the object's brace before the final piece_done, so the last piece
    // includes it.
    Members m(out);
    if (stamped) append_json_string(m.key(R"("collector_id":)"), s.collector_id);
    append_bool(m.key(R"("complete":)"), s.complete);
    if (!s.event_id.empty()) append_json_string(m.key(R"("event_id":)"), s.event_id);
    if (s.historical_sync_id) append_json_string(m.key(R"("historical_sync_id":)"), *s.historical_sync_id);
    if (s.historical_sync_revision != 0) {
      append_json_integer(m.key(R"("historical_sync_revision":)"), s.historical_sync_revision);
    }
    append_json_string(m.key(R"("kind":)"), session_kind_name(s.kind));
    m.key(R"("laps":[)");
    {
      // Passing chunks makes every lap-buffer flush a piece of its own, including the flush at the
      // end of this block.
      LapChars c(out, &chunks);
      for (std::size_t i = 0; i < s.laps.size(); ++i) append_value_lap(c, s.laps[i], i == 0);
    }
    out.push_back(']');
    append_json_integer(m.key(R"("native_run_id":)"), s.native_run_id);
    if (stamped) append_json_string(m.key(R"("observed_at":)"), s.observed_at);
    append_json_integer(m.key(R"("protocol_version":)"), s.protocol_version);
    if (s.rescan_revision != 0) append_json_integer(m.key(R"("rescan_revision":)"), s.rescan_revision);
    m.key(R"("rows":[)");
    for (std::size_t i = 0; i < s.rows.size(); ++i) {
      if (i) out.push_back(',');
      append_value_row(out, s.rows[i]);
      // Each row ends a piece, and the comma before the next row goes into the following piece.
      chunks.piece_done();
    }
    out.push_back(']');
    append_json_string(m.key(R"("run_name":)"), s.run_name);
    append_bool(m.key(R"("running":)"), s.running);
    if (stamped) append_json_integer(m.key(R"("sequence":)"), s.sequence);
    if (stamped) append_json_string(m.key(R"("snapshot_id":)"), s.snapshot_id);
    if (!s.source_event_key.empty()) append_json_string(m.key(R"("source_event_key":)"), s.source_event_key);
    append_json_string(m.key(R"("source_event_name":)"), s.source_event_name);
    if (s.source_lifecycle) append_value_lifecycle(m.key(R"("source_lifecycle":)"), *s.source_lifecycle);
    if (s.source_run_group_name) append_json_string(m.key(R"("source_run_group_name":)"), *s.source_run_group_name);
    if (s.source_run_scheduled_at) {
      append_json_integer(m.key(R"("source_run_scheduled_at":)"), *s.source_run_scheduled_at);
    }
    if (s.source_run_start_time_local_us) {
      append_json_integer(m.key(R"("source_run_start_time_local_us":)"), *s.source_run_start_time_local_us);
    }
  }
  chunks.piece_done();
}

// ---- Hashed form ----

boost::json::value tessil_snapshot_to_value(const TessilSnapshot& s) {
  // Builds the same members under the same conditions, and in the same order, as
  // write_tessil_snapshot, but as a boost::json tree. boost::json::object keeps insertion order,
  // so serialising the tree lists the keys in that order.
  boost::json::object o;
  if (s.historical_sync_id) o["historical_sync_id"] = string_value(*s.historical_sync_id);
  if (s.historical_sync_revision != 0) o["historical_sync_revision"] = s.historical_sync_revision;
  o["protocol_version"] = s.protocol_version;
  o["snapshot_id"] = string_value(s.snapshot_id);
  o["collector_id"] = string_value(s.collector_id);
  o["sequence"] = s.sequence;
  if (s.rescan_revision != 0) o["rescan_revision"] = s.rescan_revision;
  o["observed_at"] = string_value(s.observed_at);
  o["source_event_name"] = string_value(s.source_event_name);
  if (!s.source_event_key.empty()) o["source_event_key"] = string_value(s.source_event_key);
  if (!s.event_id.empty()) o["event_id"] = string_value(s.event_id);
  if (s.source_run_scheduled_at) o["source_run_scheduled_at"] = *s.source_run_scheduled_at;
  if (s.source_run_start_time_local_us) o["source_run_start_time_local_us"] = *s.source_run_start_time_local_us;
  if (s.source_run_group_name) o["source_run_group_name"] = string_value(*s.source_run_group_name);
  o["native_run_id"] = s.native_run_id;
  o["run_name"] = string_value(s.run_name);
  // kind goes through the same name table as the text forms.
  o["kind"] = session_kind_to_value(s.kind);
  o["running"] = s.running;
  o["complete"] = s.complete;
  if (s.source_lifecycle) o["source_lifecycle"] = lifecycle_value(*s.source_lifecycle);
  boost::json::array rows;
  // Both arrays are reserved to their final size and filled in the snapshot's order.
  rows.reserve(s.rows.size());
  for (const auto& row : s.rows) rows.push_back(row_value(row));
  o["rows"] = std::move(rows);
  boost::json::array laps;
  laps.reserve(s.laps.size());
  for (const auto& lap : s.laps) laps.push_back(lap_value(lap));
  o["laps"] = std::move(laps);
  return o;
}

// ---- Reading the sent form ----

Status read_json(JsonReader& r, SourcePhase& phase) { return read_json_enum(r, phase, kSourcePhaseNames); }

Status read_json(JsonReader& r, TessilSourceLifecycle& l) {
  static constexpr std::array<std::string_view, 4> kKeys = {"phase", "start_time_local_us", "elapsed_time_us",
                                                            "completion_percent"};
  // All four keys are required (0b1111), since the writers always write every one, null included.
  l = {};
  return read_object(r, {kKeys, 0b1111}, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return read_json(r, l.phase);
      case 1: return read_json(r, l.start_time_local_us);
      case 2: return read_json(r, l.elapsed_time_us);
      default: return read_json(r, l.completion_percent);
    }
  });
}

Status read_json(JsonReader& r, ClassificationRow& c) {
  static constexpr std::array<std::string_view, 13> kKeys = {
      "source_motorcycle", "source_only", "rider_id",      "position",    "overall_position",
      "laps",              "number",      "name",          "class_name",  "total_time_ms",
      "best_lap_ms",       "last_lap_ms", "status"};
  // Required: the members always written, null included.
  static constexpr std::uint64_t kRequired = 0b1'0111'1100'1000;
  // The mask sets bits 3, 6, 7, 8, 9, 10 and 12, so position, number, name, class_name,
  // total_time_ms, best_lap_ms and status must appear. The other six keys may be absent and keep
  // the defaults from the reset.
  c = {};
  return read_object(r, {kKeys, kRequired}, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return read_json(r, c.source_motorcycle);
      case 1: return read_json(r, c.source_only);
      case 2: return read_json(r, c.rider_id);
      case 3: return read_json(r, c.position);
      case 4: return read_json(r, c.overall_position);
      case 5: return read_json(r, c.laps);
      case 6: return read_json(r, c.number);
      case 7: return read_json(r, c.name);
      case 8: return read_json(r, c.class_name);
      case 9: return read_json(r, c.total_time_ms);
      case 10: return read_json(r, c.best_lap_ms);
      case 11: return read_json(r, c.last_lap_ms);
      default: return read_json(r, c.status);
    }
  });
}

Status read_json(JsonReader& r, TessilTimingRow& row) {
  static constexpr std::array<std::string_view, 6> kKeys = {"native_result_id", "transponders", "transponder_alias",
                                                            "best_lap_us",      "total_time_us", "classification"};
  row = {};
  // All six keys are required. transponders is read as a list of numbers and classification
  // through the reader above.
  return read_object(r, {kKeys, 0b11'1111}, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return read_json(r, row.native_result_id);
      case 1: return read_json(r, row.transponders);
      case 2: return read_json(r, row.transponder_alias);
      case 3: return read_json(r, row.best_lap_us);
      case 4: return read_json(r, row.total_time_us);
      default: return read_json(r, row.classification);
    }
  });
}

Status read_json(JsonReader& r, TessilLap& lap) {
  static constexpr std::array<std::string_view, 6> kKeys = {"native_result_id", "native_flags",    "lap",
                                                            "lap_time_us",      "elapsed_time_us", "time_of_day_us"};
  lap = {};
  // All six lap keys are required, in the order the sent lap writer uses.
  return read_object(r, {kKeys, 0b11'1111}, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return read_json(r, lap.native_result_id);
      case 1: return read_json(r, lap.native_flags);
      case 2: return read_json(r, lap.lap);
      case 3: return read_json(r, lap.lap_time_us);
      case 4: return read_json(r, lap.elapsed_time_us);
      default: return read_json(r, lap.time_of_day_us);
    }
  });
}

Status read_json(JsonReader& r, TessilSnapshot& s) {
  static constexpr std::array<std::string_view, 22> kKeys = {
      "historical_sync_id", "historical_sync_revision", "protocol_version", "snapshot_id", "collector_id",
      "sequence", "rescan_revision", "observed_at", "source_event_name", "source_event_key", "event_id",
      "source_run_scheduled_at", "source_run_start_time_local_us", "source_run_group_name", "native_run_id",
      "run_name", "kind", "running", "complete", "source_lifecycle", "rows", "laps"};
  // Every member the writer always writes.
  static constexpr std::uint64_t kRequired = 0b11'0111'1100'0001'1011'1100;
  // The mask leaves bits 0, 1, 6, 9, 10, 11, 12, 13 and 19 clear. These are historical_sync_id,
  // historical_sync_revision, rescan_revision, source_event_key, event_id, the three source_run_
  // members and source_lifecycle, which are exactly the members write_tessil_snapshot may skip.
  s = {};
  return read_object(r, {kKeys, kRequired}, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return read_json(r, s.historical_sync_id);
      case 1: return read_json(r, s.historical_sync_revision);
      case 2: return read_json(r, s.protocol_version);
      case 3: return read_json(r, s.snapshot_id);
      case 4: return read_json(r, s.collector_id);
      case 5: return read_json(r, s.sequence);
      case 6: return read_json(r, s.rescan_revision);
      case 7: return read_json(r, s.observed_at);
      case 8: return read_json(r, s.source_event_name);
      case 9: return read_json(r, s.source_event_key);
      case 10: return read_json(r, s.event_id);
      case 11: return read_json(r, s.source_run_scheduled_at);
      case 12: return read_json(r, s.source_run_start_time_local_us);
      case 13: return read_json(r, s.source_run_group_name);
      case 14: return read_json(r, s.native_run_id);
      case 15: return read_json(r, s.run_name);
      case 16: return read_json(r, s.kind);
      case 17: return read_json(r, s.running);
      case 18: return read_json(r, s.complete);
      case 19: return read_json(r, s.source_lifecycle);
      case 20: return read_json(r, s.rows);
      default: return read_json(r, s.laps);
    }
  });
}

Result<TessilSnapshot> decode_document(std::string_view bytes, std::type_identity<TessilSnapshot>) {
  // Reads the sent form as a whole document through the same read_json_document entry the
  // configuration reader uses.
  return read_json_document<TessilSnapshot>(bytes);
}

// ---- The upload's answer ----

Status read_json(JsonReader& r, TessilSnapshotResult& result) {
  static constexpr std::array<std::string_view, 5> kKeys = {"duplicate", "applied", "matched_count", "withheld_count",
                                                            "message"};
  // All five keys of the upload's answer are required, so an answer missing any of them fails to
  // read.
  result = {};
  return read_object(r, {kKeys, 0b11111}, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return read_json(r, result.duplicate);
      case 1: return read_json(r, result.applied);
      case 2: return read_json(r, result.matched_count);
      case 3: return read_json(r, result.withheld_count);
      default: return read_json(r, result.message);
    }
  });
}

Result<TessilSnapshotResult> read_tessil_snapshot_result(std::string_view bytes) {
  // The whole answer text must be one such object, and decode_document below forwards to this
  // function.
  return read_json_document<TessilSnapshotResult>(bytes);
}

Result<TessilSnapshotResult> decode_document(std::string_view bytes, std::type_identity<TessilSnapshotResult>) {
  return read_tessil_snapshot_result(bytes);
}

}  // namespace tessil
