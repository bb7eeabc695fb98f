/*
 * Pins the exact JSON each runtime event kind serializes to, the event tags, how error messages
 * are redacted, how the recording sink orders events across threads, and what
 * report_orbits_failure does to connection state and backoff. Serialization cases compare whole
 * strings, so field order, null for absent optionals, and escaping are all fixed by these tests.
 * The sink tests use the sink's three ways of reporting and its counted wait. The failure test
 * checks both the state it changes and the two events it emits, in order.
 */
#include "runtime/events.h"

#include "runtime/event_sink.h"
#include "runtime/orbits_failure.h"
#include "support/recording_sink.h"

#include <gtest/gtest.h>

#include <thread>

namespace tessil {
namespace {

using namespace std::chrono_literals;

// Fields go in this order: owner_id, expires_at, server_time, an absent last_contact_at and
// version, as the waiting event's expected JSON shows.
TessilConnectionLease lease() {
  return {"3f2b8c1e-0d4a-4c5e-9a7b-1c2d3e4f5a6b", "2026-06-14T09:30:35Z", "2026-06-14T09:30:05Z", std::nullopt,
          "1.35.1"};
}

// frames holds the largest 64-bit unsigned value, so serialization must print every digit. Without
// latency the sample count stays zero and both percentiles serialize as null.
LinkMetricsSnapshot metrics(bool with_latency) {
  LinkMetricsSnapshot m;
  m.bytes_read = 1000;
  m.bytes_written = 200;
  m.connection_attempts = 3;
  m.connections = 2;
  m.reconnects = 1;
  // The seven counts come out in this order under events, runs, event_schedule, run_info, results,
  // lap_times and catalogue.
  m.view_opens = {1, 2, 3, 4, 5, 6, 7};
  m.view_closes = 8;
  m.control_requests = 9;
  m.frames = 18446744073709551615u;
  m.failures = 1;
  m.timeouts = 0;
  if (with_latency) {
    m.latency_samples = 20;
    m.latency_p50_ms = 12;
    m.latency_p95_ms = 40;
  }
  return m;
}

const std::string kMetricsNoLatency =
    R"({"bytes_read":1000,"bytes_written":200,"connection_attempts":3,"connections":2,"reconnects":1,)"
    R"("view_opens":{"events":1,"runs":2,"event_schedule":3,"run_info":4,"results":5,"lap_times":6,"catalogue":7},)"
    R"("view_closes":8,"control_requests":9,"frames":18446744073709551615,"failures":1,"timeouts":0,)"
    R"("latency_samples":0,"latency_p50_ms":null,"latency_p95_ms":null})";

TEST(RuntimeEvents, JsonFormOfEveryKind) {
  using namespace event;
  using R = QuendaUnavailableReason;
  struct Case {
    RuntimeEvent event;
    std::string json;
  };
  const Case cases[] = {
      {ConfigurationLoaded{3, true}, R"({"event":"configuration_loaded","bound_runs":3,"observe_only":true})"},
      {QuendaConnected{"Club \"A\"", "Spring Cup", "2026-06-14", "2026-06-15", "Spring 2026", RoutingStatus::Matched,
                       "ok", false},
       R"({"event":"quenda_connected","organization":"Club \"A\"","event_name":"Spring Cup",)"
       R"("event_start_date":"2026-06-14","event_end_date":"2026-06-15","source_event_name":"Spring 2026",)"
       R"("routing_status":"matched","routing_message":"ok","observe_only":false})"},
      {QuendaConnected{"O", "E", std::nullopt, std::nullopt, "S", RoutingStatus::Mismatch, "line\nbreak", true},
       R"({"event":"quenda_connected","organization":"O","event_name":"E","event_start_date":null,)"
       R"("event_end_date":null,"source_event_name":"S","routing_status":"mismatch",)"
       R"("routing_message":"line\nbreak","observe_only":true})"},
      {TessilConnectionWaiting{lease(), 2, false},
       R"({"event":"tessil_connection_waiting","owner":{"owner_id":"3f2b8c1e-0d4a-4c5e-9a7b-1c2d3e4f5a6b",)"
       R"("expires_at":"2026-06-14T09:30:35Z","server_time":"2026-06-14T09:30:05Z","last_contact_at":null,)"
       R"("version":"1.35.1"},"retry_after_seconds":2,"persistent":false})"},
      {TessilConnectionWaiting{std::nullopt, 5, true},
       R"({"event":"tessil_connection_waiting","owner":null,"retry_after_seconds":5,"persistent":true})"},
      {LeaseRelease{true, 1, "Tessil connection released."},
       R"({"event":"lease_release","released":true,"attempts":1,"message":"Tessil connection released."})"},
      {LeaseRelease{false, 2, "DELETE api/v1/tessil/lease: native operation exceeded its deadline"},
       R"({"event":"lease_release","released":false,"attempts":2,)"
       R"("message":"DELETE api/v1/tessil/lease: native operation exceeded its deadline"})"},
      {QuendaUnavailable{R{R::Kind::Unauthorized}}, R"({"event":"quenda_unavailable","reason":"unauthorized"})"},
      {QuendaUnavailable{R{R::Kind::CollectorInUse}}, R"({"event":"quenda_unavailable","reason":"collector_in_use"})"},
      {QuendaUnavailable{R{R::Kind::Conflict, ConflictCode::StaleSnapshot}},
       R"({"event":"quenda_unavailable","reason":{"conflict":"stale_snapshot"}})"},
      {QuendaUnavailable{R{R::Kind::Conflict, ConflictCode::Unknown}},
       R"({"event":"quenda_unavailable","reason":{"conflict":"unknown"}})"},
      {QuendaUnavailable{R{R::Kind::Unavailable}}, R"({"event":"quenda_unavailable","reason":"unavailable"})"},
      {OrbitsRead{}, R"({"event":"orbits_read"})"},
      {OrbitsUnavailable{OrbitsUnavailableReason::UnsupportedVersion},
       R"({"event":"orbits_unavailable","reason":"unsupported_version"})"},
      {OrbitsUnavailable{OrbitsUnavailableReason::Unavailable}, R"({"event":"orbits_unavailable","reason":"unavailable"})"},
      {LapHistoryExcluded{"spring", 4294967295u, 2},
       R"({"event":"lap_history_excluded","source_event_key":"spring","native_run_id":4294967295,"rows":2})"},
      {Inventory{18446744073709551615u}, R"({"event":"inventory","candidate_runs":18446744073709551615})"},
      {Reading{"k", 7}, R"({"event":"reading","source_event_key":"k","native_run_id":7})"},
      {NativeStatus{"k", 7, true}, R"({"event":"native_status","source_event_key":"k","native_run_id":7,"running":true})"},
      {NativeTraffic{metrics(false)}, R"({"event":"native_traffic","metrics":)" + kMetricsNoLatency + "}"},
      {Uploaded{"k", 7, 12, true, 10, 2},
       R"({"event":"uploaded","source_event_key":"k","native_run_id":7,"rows":12,"applied":true,"matched":10,"withheld":2})"},
      {Unchanged{"k", 7, 0}, R"({"event":"unchanged","source_event_key":"k","native_run_id":7,"rows":0})"},
      {Retrying{4}, R"({"event":"retrying","seconds":4})"},
      {Error{std::nullopt, "native operation exceeded its deadline"},
       R"({"event":"error","native_run_id":null,"message":"native operation exceeded its deadline"})"},
      {Error{12, "tab\there \x01 \\ /"}, R"({"event":"error","native_run_id":12,"message":"tab\there \u0001 \\ /"})"},
      {Stopped{}, R"({"event":"stopped"})"},
  };
  for (const Case& c : cases) {
    // The prefix shows that serialize_runtime_event appends to its buffer rather than replacing
    // it.
    std::string out = "prefix:";
    EXPECT_TRUE(serialize_runtime_event(c.event, out));
    EXPECT_EQ(out, "prefix:" + c.json);  // appends, never replaces
    // runtime_event_json must give the same text as the appending form, with nothing before it.
    EXPECT_EQ(runtime_event_json(c.event), c.json);
  }
}

// The match includes the closing brace, so the percentiles follow the sample count as the last
// fields of metrics.
TEST(RuntimeEvents, TrafficWithLatencyWritesBothPercentiles) {
  const std::string json = runtime_event_json(event::NativeTraffic{metrics(true)});
  EXPECT_NE(json.find(R"("latency_samples":20,"latency_p50_ms":12,"latency_p95_ms":40})"), std::string::npos) << json;
}

TEST(RuntimeEvents, TagsFollowTheKinds) {
  EXPECT_EQ(runtime_event_tag(event::ConfigurationLoaded{}), "configuration_loaded");
  EXPECT_EQ(runtime_event_tag(event::TessilConnectionWaiting{}), "tessil_connection_waiting");
  EXPECT_EQ(runtime_event_tag(event::Stopped{}), "stopped");
  // as<Kind> gives a pointer to the held alternative, or nullptr when the event holds any other
  // kind.
  const RuntimeEvent e = event::Error{3, "m"};
  ASSERT_NE(e.as<event::Error>(), nullptr);
  EXPECT_EQ(e.as<event::Error>()->native_run_id, 3u);
  EXPECT_EQ(e.as<event::Retrying>(), nullptr);
}

TEST(RuntimeEvents, ErrorEventsCarryTheRedactedChainText) {
  const std::string token = "tq_live_0123456789abcdef0123456789abcdef0123456789abcdef01234567";
  const TessilError e = operation_error(
      "GET api/v1/tessil/config", TessilError::http(ExternalError{"connection reset; Authorization: Bearer " + token, nullptr}));
  // error_event takes the token to blank out. Only the token is replaced by [REDACTED], and the
  // chain keeps its operation, its category and its cause, joined by colons.
  const event::Error ev = error_event(7, e, token);
  EXPECT_EQ(ev.native_run_id, 7u);
  EXPECT_EQ(ev.message,
            "GET api/v1/tessil/config: Tessil HTTP request failed: connection reset; Authorization: Bearer [REDACTED]");
  // The token must be absent from the serialized event too, not just from its message.
  EXPECT_EQ(runtime_event_json(ev).find(token), std::string::npos);
  // An error with no operation wrapper gives just the error's own text.
  EXPECT_EQ(error_event(std::nullopt, TessilError::timeout(), "").message, "native operation exceeded its deadline");
}

// Each of the three entry points records exactly one event, in call order.
TEST(EventSink, EveryWayOfReportingRecordsOneEventInOrder) {
  test::RecordingSink sink;
  sink.emit_event(event::OrbitsRead{});
  sink.emit_event_value(event::Retrying{2});
  {
    // The block ends the locked state before tags() reads the sink.
    auto state = sink.lock_state();
    state.record_event(event::Stopped{});
  }
  EXPECT_EQ(sink.tags(), (std::vector<std::string>{"orbits_read", "retrying", "stopped"}));
}

TEST(EventSink, ReportsFromAnotherThreadAreSeenWhole) {
  test::RecordingSink sink;
  std::thread reporter([&] {
    for (std::uint64_t i = 0; i < 200; ++i) sink.emit_event(event::Retrying{i});
  });
  // The main thread waits until all 200 events arrive, or up to 10 s, then joins the reporter.
  EXPECT_TRUE(sink.wait_for_count(200, 10s));
  reporter.join();
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 200u);
  // Finding value i at index i shows that events from the other thread keep their order and arrive
  // whole.
  for (std::uint64_t i = 0; i < 200; ++i) EXPECT_EQ(events[i].as<event::Retrying>()->seconds, i);
}

TEST(OrbitsFailure, MarksTheSessionUnusableAndReportsTheBackoff) {
  const Instant t0 = Instant{} + 50s;
  struct Case {
    TessilError error;
    std::string reason;
  };
  const Case cases[] = {
      {TessilError::unsupported_orbits_tag(0x050e), "unsupported_version"},
      {TessilError::timeout(), "unavailable"},
      {TessilError::protocol("malformed"), "unavailable"},
  };
  for (const Case& c : cases) {
    test::RecordingSink sink;
    std::optional<Instant> connected_at = t0 - 10s;
    // The second field is 2 going in and 3 coming out, and the next attempt is set to t0 + 4s,
    // which matches the 4 s in the retrying event.
    ReconnectBackoff reconnect{std::nullopt, 2};
    report_orbits_failure(connected_at, reconnect, c.error, t0, sink);
    // Clearing connected_at marks the session unusable, so the next pass has to reconnect.
    EXPECT_EQ(connected_at, std::nullopt);
    EXPECT_EQ(reconnect, (ReconnectBackoff{t0 + 4s, 3}));
    // Timeout and protocol errors both give the generic reason; only the unsupported tag gives its
    // own. Each error is followed by one retrying event.
    EXPECT_EQ(sink.json_lines(),
              (std::vector<std::string>{R"({"event":"orbits_unavailable","reason":")" + c.reason + R"("})",
                                        R"({"event":"retrying","seconds":4})"}));
  }
}

}  // namespace
}  // namespace tessil
