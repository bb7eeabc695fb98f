/*
 * Tests the snapshot document in three forms: the sent text from encode_document or
 * write_tessil_snapshot, the boost::json value from tessil_snapshot_to_value, and the streamed
 * value text from write_tessil_snapshot_value. live_snapshot builds a small base that tests widen
 * with historical and optional members. snapshot_shapes gathers three variants that later tests
 * run through every form. The checks cover absent optional members being left out, always-written
 * members appearing as null, all forms agreeing member for member, and strict decoding. Timestamp
 * formatting and the snapshot result reply are tested at the end.
 */
#include "service/model/snapshot.h"

#include "service/json/document.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace tessil {
namespace {

std::string message(const TessilError& e) { return e.external() ? e.external()->message : e.display(); }

// A live snapshot as the builders produce it: one competitor with one lap.
TessilSnapshot live_snapshot() {
  TessilSnapshot s;
  s.snapshot_id = "11111111-2222-4333-8444-555555555555";
  s.collector_id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  s.sequence = 1;
  s.observed_at = "2026-06-14T09:30:05.250+00:00";
  s.source_event_name = "Spring";
  s.native_run_id = 42;
  s.run_name = "Race 1";
  s.kind = SessionKind::Race;
  s.running = true;
  TessilTimingRow row;
  row.native_result_id = 5;
  // Two transponders give the array more than one element; the empty alias is still written as an
  // empty string.
  row.transponders = {1234567, 89};
  row.transponder_alias = "";
  row.total_time_us = 61'000'000;
  row.classification.position = 1;
  row.classification.number = "7";
  row.classification.name = "A \"B\"";
  row.classification.class_name = "MX1";
  s.rows.push_back(row);
  TessilLap lap;
  lap.native_result_id = 5;
  lap.lap = 1;
  lap.lap_time_us = 61'000'000;
  // A negative time of day is kept as given and written as -1.
  lap.time_of_day_us = -1;
  s.laps.push_back(lap);
  return s;
}

const std::string kLiveRow =
    R"({"native_result_id":5,"transponders":[1234567,89],"transponder_alias":"","best_lap_us":null,)"
    R"("total_time_us":61000000,"classification":{"position":1,"number":"7","name":"A \"B\"","class_name":"MX1",)"
    R"("total_time_ms":null,"best_lap_ms":null,"status":null}})";
const std::string kLiveLap =
    R"({"native_result_id":5,"native_flags":null,"lap":1,"lap_time_us":61000000,"elapsed_time_us":null,)"
    R"("time_of_day_us":-1})";

TEST(TessilSnapshot, LiveSnapshotLeavesOutAbsentMembers) {
  // Snapshot members never set, such as the historical ones and the lifecycle, are left out. Row
  // and lap members without a value are written as null, and complete is true by default.
  EXPECT_EQ(encode_document(live_snapshot()),
            R"({"protocol_version":2,"snapshot_id":"11111111-2222-4333-8444-555555555555",)"
            R"("collector_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","sequence":1,)"
            R"("observed_at":"2026-06-14T09:30:05.250+00:00","source_event_name":"Spring","native_run_id":42,)"
            R"("run_name":"Race 1","kind":"race","running":true,"complete":true,"rows":[)" +
                kLiveRow + "],\"laps\":[" + kLiveLap + "]}");
}

TEST(TessilSnapshot, HistoricalSnapshotWritesEveryMember) {
  TessilSnapshot s = live_snapshot();
  s.historical_sync_id = "h-1";
  // This value and several below sit at the limits of unsigned 64-bit, unsigned 32-bit and signed
  // 64-bit integers, checking that each is written in full.
  s.historical_sync_revision = 18446744073709551615u;
  s.rescan_revision = 3;
  s.source_event_key = "key";
  s.event_id = "ev";
  s.source_run_scheduled_at = 4294967295u;
  s.source_run_start_time_local_us = INT64_MIN;
  s.source_run_group_name = "G";
  s.running = false;
  s.source_lifecycle = TessilSourceLifecycle{SourcePhase::InProgress, 10, -20, 100};
  s.rows.clear();
  s.laps.clear();
  // The fixed order puts the historical members before protocol_version and rescan_revision right
  // after sequence.
  EXPECT_EQ(encode_document(s),
            R"({"historical_sync_id":"h-1","historical_sync_revision":18446744073709551615,"protocol_version":2,)"
            R"("snapshot_id":"11111111-2222-4333-8444-555555555555",)"
            R"("collector_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","sequence":1,"rescan_revision":3,)"
            R"("observed_at":"2026-06-14T09:30:05.250+00:00","source_event_name":"Spring","source_event_key":"key",)"
            R"("event_id":"ev","source_run_scheduled_at":4294967295,)"
            R"("source_run_start_time_local_us":-9223372036854775808,"source_run_group_name":"G",)"
            R"("native_run_id":42,"run_name":"Race 1","kind":"race","running":false,"complete":true,)"
            R"("source_lifecycle":{"phase":"in_progress","start_time_local_us":10,"elapsed_time_us":-20,)"
            R"("completion_percent":100},"rows":[],"laps":[]})");
}

TEST(TessilSnapshot, MembersNullOrLeftOut) {
  struct Case {
    const char* label;
    std::string written;
    std::string expected;
  };
  ClassificationRow all;  // every member this system never sets, set
  all.source_motorcycle = "m";
  all.source_only = true;
  all.rider_id = "r";
  all.overall_position = 9;
  all.laps = 12;
  all.last_lap_ms = 3;
  all.status = "DNF";
  all.best_lap_ms = 4;
  all.total_time_ms = 5;
  std::string lifecycle_text, classification_text, all_text, lap_text;
  JsonWriter lw(lifecycle_text);
  // A lifecycle with only its phase writes the other three members as null.
  write_json(lw, TessilSourceLifecycle{SourcePhase::Scheduled, std::nullopt, std::nullopt, std::nullopt});
  JsonWriter cw(classification_text);
  // A default classification writes its always-present members, with empty strings for number,
  // name and class_name, and leaves the optional ones out.
  write_json(cw, ClassificationRow{});
  JsonWriter aw(all_text);
  write_json(aw, all);
  JsonWriter pw(lap_text);
  // Positional: native_result_id 1, native_flags -3, lap 2, and the three times empty.
  write_json(pw, TessilLap{1, -3, 2, std::nullopt, std::nullopt, std::nullopt});
  // The full case shows that position stays null when only overall_position is set, and that set
  // optional members take fixed places around the always-written ones.
  const Case cases[] = {
      {"empty lifecycle", lifecycle_text,
       R"({"phase":"scheduled","start_time_local_us":null,"elapsed_time_us":null,"completion_percent":null})"},
      {"empty classification", classification_text,
       R"({"position":null,"number":"","name":"","class_name":"","total_time_ms":null,"best_lap_ms":null,"status":null})"},
      {"full classification", all_text,
       R"({"source_motorcycle":"m","source_only":true,"rider_id":"r","position":null,"overall_position":9,"laps":12,)"
       R"("number":"","name":"","class_name":"","total_time_ms":5,"best_lap_ms":4,"last_lap_ms":3,"status":"DNF"})"},
      {"lap with flags", lap_text,
       R"({"native_result_id":1,"native_flags":-3,"lap":2,"lap_time_us":null,"elapsed_time_us":null,"time_of_day_us":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.label;
}

TEST(TessilSnapshot, ValueFormHasTheSameMembersInKeyOrder) {
  TessilSnapshot s = live_snapshot();
  // Setting laps shows that a set optional classification member appears, sorted among the others.
  s.rows[0].classification.laps = 3;
  // The value form has the same members as the text, with each object's keys in sorted order, and
  // leaves unset snapshot members out just as the text does.
  EXPECT_EQ(json_value_text(tessil_snapshot_to_value(s)),
            R"({"collector_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","complete":true,"kind":"race",)"
            R"("laps":[{"elapsed_time_us":null,"lap":1,"lap_time_us":61000000,"native_flags":null,)"
            R"("native_result_id":5,"time_of_day_us":-1}],"native_run_id":42,)"
            R"("observed_at":"2026-06-14T09:30:05.250+00:00","protocol_version":2,)"
            R"("rows":[{"best_lap_us":null,"classification":{"best_lap_ms":null,"class_name":"MX1","laps":3,)"
            R"("name":"A \"B\"","number":"7","position":1,"status":null,"total_time_ms":null},"native_result_id":5,)"
            R"("total_time_us":61000000,"transponder_alias":"","transponders":[1234567,89]}],"run_name":"Race 1",)"
            R"("running":true,"sequence":1,"snapshot_id":"11111111-2222-4333-8444-555555555555",)"
            R"("source_event_name":"Spring"})");
}

TEST(TessilSnapshot, ValueFormMatchesTheTextFormMemberForMember) {
  // Parsing the sent form must give the value form: same members, same nulls, same values.
  TessilSnapshot s = live_snapshot();
  s.historical_sync_id = "h";
  s.historical_sync_revision = 2;
  s.rescan_revision = UINT64_MAX;
  s.event_id = "e";
  s.source_run_start_time_local_us = -1;
  s.source_lifecycle = TessilSourceLifecycle{SourcePhase::Completed, std::nullopt, 5, std::nullopt};
  s.rows[0].classification.source_only = true;
  s.rows[0].classification.status = "DSQ";
  // Both sides go through json_value_text, so the parsed members and values are what is compared.
  auto parsed = boost::json::parse(encode_document(s));
  EXPECT_EQ(json_value_text(parsed), json_value_text(tessil_snapshot_to_value(s)));
}

// Snapshots with every member that may be left out, set and not set, and texts that need escapes.
std::vector<std::pair<std::string, TessilSnapshot>> snapshot_shapes() {
  std::vector<std::pair<std::string, TessilSnapshot>> out;
  out.emplace_back("live", live_snapshot());

  TessilSnapshot full = live_snapshot();
  // Quotes, a backslash, a newline and a control character each need escaping in the written text.
  full.historical_sync_id = "h \"1\"";
  full.historical_sync_revision = UINT64_MAX;
  full.rescan_revision = 3;
  full.source_event_key = "k\\";
  full.event_id = "e\n";
  full.source_run_scheduled_at = 4294967295u;
  full.source_run_start_time_local_us = INT64_MIN;
  full.source_run_group_name = "G\x01";
  full.source_lifecycle = TessilSourceLifecycle{SourcePhase::Completed, INT64_MAX, -1, 100};
  ClassificationRow& c = full.rows[0].classification;
  c.source_motorcycle = "m";
  c.source_only = true;
  c.rider_id = "r";
  c.overall_position = 9;
  c.laps = 12;
  c.last_lap_ms = 3;
  c.status = "DNF";
  c.best_lap_ms = 4;
  c.total_time_ms = 5;
  full.rows[0].best_lap_us = -7;
  // Each lap field is set to an extreme of its type, with a zero time of day.
  full.laps[0] = TessilLap{5, INT32_MIN, 4294967295u, INT64_MIN, INT64_MAX, 0};
  // A second row and a default lap give arrays of more than one element.
  full.rows.push_back(live_snapshot().rows[0]);
  full.laps.push_back(TessilLap{});
  out.emplace_back("every member", full);

  TessilSnapshot empty = live_snapshot();
  empty.rows.clear();
  empty.laps.clear();
  // The third shape has no rows or laps, a lifecycle with only its phase, and running, complete
  // and kind changed from the live values.
  empty.source_lifecycle = TessilSourceLifecycle{SourcePhase::Scheduled, std::nullopt, std::nullopt, std::nullopt};
  empty.running = false;
  empty.complete = false;
  empty.kind = SessionKind::Custom;
  out.emplace_back("no rows, empty lifecycle", empty);
  return out;
}

TEST(TessilSnapshot, ValueTextIsTheValueFormWritten) {
  for (const auto& [name, s] : snapshot_shapes()) {
    SCOPED_TRACE(name);
    boost::json::value value = tessil_snapshot_to_value(s);
    std::string kept;
    TextChunks kept_chunks(kept);
    // With stamps kept, the streamed text must equal the value form written out.
    write_tessil_snapshot_value(s, StampMembers::Kept, kept_chunks);
    EXPECT_EQ(kept, json_value_text(value));

    // Removing the four stamp members from the value gives what the LeftOut form must write.
    for (const char* stamp : {"snapshot_id", "collector_id", "sequence", "observed_at"}) value.as_object().erase(stamp);
    std::string left_out;
    TextChunks left_out_chunks(left_out);
    write_tessil_snapshot_value(s, StampMembers::LeftOut, left_out_chunks);
    EXPECT_EQ(left_out, json_value_text(value));

    // Handed over piece by piece, the text is the same.
    std::string buffer, pieces;
    std::size_t handed = 0;
    // The callback appends every piece it is handed and counts the hand-overs; flush below is
    // called before comparing, so nothing is left in the buffer.
    TextChunks chunked(buffer, [&](std::string_view piece) { pieces += piece, ++handed; }, 1);
    write_tessil_snapshot_value(s, StampMembers::LeftOut, chunked);
    chunked.flush();
    EXPECT_EQ(pieces, left_out);
    // More hand-overs than rows shows the text was not passed in one piece; for the shape with no
    // rows, one is enough.
    EXPECT_GT(handed, s.rows.size());
  }
}

TEST(TessilSnapshot, SentFormOfEveryShapeIsTheValueFormsMembers) {
  for (const auto& [name, s] : snapshot_shapes()) {
    SCOPED_TRACE(name);
    // The prefix stands for earlier text in the same buffer; write_tessil_snapshot must append
    // after it and leave it intact.
    std::string sent = "[1,";  // after other text in the same buffer
    write_tessil_snapshot(s, sent);
    ASSERT_EQ(sent.substr(0, 3), "[1,");
    // The sent text parses to the value form and decodes back to an equal snapshot.
    EXPECT_EQ(json_value_text(boost::json::parse(sent.substr(3))), json_value_text(tessil_snapshot_to_value(s)));
    auto back = decode_document_as<TessilSnapshot>(sent.substr(3));
    ASSERT_TRUE(back) << message(back.error());
    EXPECT_EQ(*back, s);
  }
}

TEST(TessilSnapshot, SentFormReadsBackStrictly) {
  TessilSnapshot full = live_snapshot();
  full.historical_sync_id = "h";
  full.historical_sync_revision = 9;
  full.source_event_key = "k";
  full.source_run_scheduled_at = 1;
  full.source_lifecycle = TessilSourceLifecycle{SourcePhase::Completed, std::nullopt, 5, 100};
  full.rows[0].classification.laps = 2;
  full.rows[0].classification.source_only = true;
  for (const TessilSnapshot& s : {live_snapshot(), full}) {
    auto back = decode_document_as<TessilSnapshot>(encode_document(s));
    ASSERT_TRUE(back) << message(back.error());
    EXPECT_EQ(*back, s);
  }

  // A member always written, null or not, must be there.
  std::string text = encode_document(live_snapshot());
  // Erasing 14 characters from one before the match removes the comma plus the 13 characters of
  // "status":null, which leaves valid JSON without that member.
  text.erase(text.find(R"("status":null)") - 1, 14);
  auto missing = decode_document_as<TessilSnapshot>(text);
  ASSERT_FALSE(missing);
  // The message starts with the member name; the 23 characters compared stop before its position.
  EXPECT_EQ(message(missing.error()).substr(0, 23), "missing field `status` ");
}

TEST(ObservedAt, WritesTheFewestFractionDigits) {
  using namespace std::chrono;
  // C++20 calendar literals build the day, and base is 09:30:05 on it.
  const sys_days day = 2026y / June / 14;
  const auto base = sys_time<nanoseconds>(day) + 9h + 30min + 5s;
  struct Case {
    sys_time<nanoseconds> time;
    const char* text;
  };
  // Fractions are written in groups of three digits: 250 ms gives .250, 123 µs gives .000123, 1 ns
  // gives nine digits, and a whole second gives none. The last two cases check the date part.
  const Case cases[] = {
      {base, "2026-06-14T09:30:05+00:00"},
      {base + 250ms, "2026-06-14T09:30:05.250+00:00"},
      {base + 123us, "2026-06-14T09:30:05.000123+00:00"},
      {base + 1ns, "2026-06-14T09:30:05.000000001+00:00"},
      {base + 999'999'999ns, "2026-06-14T09:30:05.999999999+00:00"},
      {sys_time<nanoseconds>(sys_days(1970y / January / 1)), "1970-01-01T00:00:00+00:00"},
      {sys_time<nanoseconds>(sys_days(2024y / February / 29)) + 23h + 59min + 59s, "2024-02-29T23:59:59+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_observed_at(c.time), c.text);
}

TEST(TessilSnapshotResult, ReadsAndFailsAsTheRulesSay) {
  auto ok = decode_document_as<TessilSnapshotResult>(
      R"({"duplicate":false,"applied":true,"matched_count":3,"withheld_count":1,"message":"","new":{}})");
  ASSERT_TRUE(ok) << message(ok.error());
  EXPECT_EQ(*ok, (TessilSnapshotResult{false, true, 3, 1, ""}));

  struct Case {
    const char* text;
    const char* message;
  };
  // message must be present and a string, and applied must be a boolean. In the last case, column
  // 30 is where the 1 given for applied stands.
  const Case faults[] = {
      {R"({"duplicate":false,"applied":true,"matched_count":3,"withheld_count":1})",
       "missing field `message` at line 1 column 71"},
      {R"({"duplicate":false,"applied":true,"matched_count":3,"withheld_count":1,"message":null})",
       "invalid type: null, expected a string at line 1 column 82"},
      {R"({"duplicate":false,"applied":1,"matched_count":3,"withheld_count":1,"message":""})",
       "invalid type: number, expected a boolean at line 1 column 30"},
  };
  for (const auto& f : faults) {
    // The dedicated reader takes the text directly.
    auto r = read_tessil_snapshot_result(f.text);
    ASSERT_FALSE(r) << f.text;
    EXPECT_EQ(message(r.error()), f.message);
  }
}

}  // namespace
}  // namespace tessil
