/*
 * Shared fixtures for tests that run the collector against a scripted service and a test timing
 * server. The constants fix the ids both sides must agree on. configuration_json assembles the
 * service's configuration from a ConfigurationSpec, fill_meeting loads the matching event and runs
 * into the timing server, serve_healthy scripts the service's answers, and loopback_settings
 * builds a collector configuration aimed at both peers.
 */
#pragma once

// A collector wired to both of its peers over loopback: the test service (the
// Quenda side) and the test Orbits server, with virtual time. The Orbits model
// is one meeting (event 10) with a running race (run 100) and a second race
// (run 102) that is not running; the service's configuration approves both.

#include "service/collector_config.h"
#include "runtime/context.h"
#include "support/manual_clock.h"
#include "support/native_fixture.h"
#include "support/orbits_server.h"
#include "support/recording_sink.h"
#include "support/run_tables.h"
#include "support/test_service.h"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessil::test {

// These ids appear both in the JSON built below and in the tables fill_meeting loads; changing one
// side alone leaves the service's runs and bindings pointing at runs the timing server does not
// have.
inline constexpr std::uint32_t kMeetingEvent = 10;
inline constexpr std::uint32_t kRunningRace = 100;
inline constexpr std::uint32_t kFinishedRace = 102;
inline constexpr std::uint32_t kMeetingDate = 1'700'000'000;  // 2023-11-14 UTC
inline const std::string kMeetingName = "Spring Meeting";
inline const std::string kToken = "tok-0123456789abcdef-secret";

// The configuration the service answers with. `extra` goes inside the object.
struct ConfigurationSpec {
  // Defaults for a normal answer; a test overrides one field, such as protocol_version, to script
  // an unusual one.
  std::uint32_t protocol_version = 2;
  std::uint64_t poll_interval_ms = 1000;
  bool apply_timing = true;
  std::string routing_message = "ok";
  std::vector<std::uint32_t> runs = {kRunningRace, kFinishedRace};
  // Raw JSON spliced right after the scopes array and before the closing brace, so any non-empty
  // value must begin with a comma, such as `,"x":1`, to keep the object valid.
  std::string extra;
};

inline std::string run_json(std::uint32_t run_id) {
  // Only the running race is named "Race 1" and marked running; any other id becomes "Race <id>"
  // with running false, matching the names fill_meeting gives.
  const std::string name = run_id == kRunningRace ? "Race 1" : "Race " + std::to_string(run_id);
  return R"({"native_identity":[10],"native_run_id":)" + std::to_string(run_id) + R"(,"name":")" + name +
         R"(","kind":"race","running":)" + (run_id == kRunningRace ? "true" : "false") + "}";
}

inline std::string scope_json(const ConfigurationSpec& shape) {
  std::string runs, bindings;
  for (std::uint32_t id : shape.runs) {
    // The comma operator adds a separator to both lists before every entry but the first, so runs
    // and bindings stay aligned with `shape.runs`.
    if (!runs.empty()) runs += ",", bindings += ",";
    runs += run_json(id);
    // Each run is bound to session "s-<id>", unpaused.
    bindings += R"({"native_run_id":)" + std::to_string(id) + R"(,"session_id":"s-)" + std::to_string(id) +
                R"(","kind":"race","paused":false})";
  }
  // The scope's native_event_id 10 and source_event_name repeat kMeetingEvent and kMeetingName;
  // its routing_message stays "ok" whatever shape.routing_message holds, since that field only
  // sets the top-level one.
  return R"({"source_event_key":"k-10","native_event_id":10,"source_event_name":")" + kMeetingName +
         R"(","event_id":"e-1","event_name":"Spring Cup","start_date":"2023-11-13","end_date":"2023-11-15",)"
         R"("routing_status":"matched","routing_message":"ok","runs":[)" +
         runs + R"(],"bindings":[)" + bindings + "]}";
}

// An empty `shape.runs` yields empty runs and bindings arrays, which is still valid JSON.
inline std::string configuration_json(const ConfigurationSpec& shape = {}) {
  return R"({"protocol_version":)" + std::to_string(shape.protocol_version) +
         R"(,"tessil_id":"t-1","organization_name":"Org","event_id":"e-1","event_name":"Spring Cup",)"
         R"("source_event_name":")" +
         kMeetingName + R"(","apply_timing":)" + (shape.apply_timing ? "true" : "false") +
         R"(,"poll_interval_ms":)" + std::to_string(shape.poll_interval_ms) +
         R"(,"bindings":[],"routing_status":"matched","routing_message":")" + shape.routing_message +
         R"(","scopes":[)" + scope_json(shape) + "]" + shape.extra + "}";
}

// Laps of `rows` competitors with `laps` laps each, keyed from 1.
inline std::vector<std::pair<std::uint32_t, std::uint32_t>> lap_rows(std::uint32_t rows, std::uint32_t laps) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  // Keys run across all competitors without restarting: lap_rows(2, 2) gives {1,1}, {2,1}, {3,2},
  // {4,2}.
  std::uint32_t key = 1;
  for (std::uint32_t r = 1; r <= rows; ++r)
    for (std::uint32_t l = 0; l < laps; ++l) out.emplace_back(key++, r);
  return out;
}

inline void fill_meeting(test_orbits::OrbitsServer& server, bool race_running = true) {
  using namespace test_orbits;
  server.set_events({{kMeetingEvent, 0xFFFF'FFFF, kMeetingName}});
  // race_running only changes the first run's running state; the second run is never running.
  server.set_runs({{kRunningRace, kMeetingEvent, "Race 1", 2, race_running ? 1 : 0, 1, kMeetingDate},
                   {kFinishedRace, kMeetingEvent, "Race 102", 2, 0, 1, kMeetingDate}});
  // Dated, as Orbits shows a run it has a schedule for.
  server.set_run(kRunningRace,
                 dated_run_info_table({kRunningRace, kMeetingName, "R", race_running ? 1 : 0, "Race 1"}, std::nullopt,
                                      kMeetingDate),
                 snapshot_results_table({1, 2}), snapshot_lap_times_table({{1, 1}, {2, 2}, {3, 1}}));
  // The second race has one competitor, key 5, with a single lap row, key 7, that belongs to
  // result 5.
  server.set_run(kFinishedRace,
                 dated_run_info_table({kFinishedRace, kMeetingName, "R", 0, "Race 102"}, std::nullopt, kMeetingDate),
                 snapshot_results_table({5}), snapshot_lap_times_table({{7, 5}}));
}

// The service answers the configuration read, the inventory upload, snapshot
// uploads and the lease release like a healthy service.
inline void serve_healthy(TestService& service, const ConfigurationSpec& shape = {}) {
  const std::string configuration = configuration_json(shape);
  // The inventory upload is answered with the same configuration as the read.
  service.on("GET", "/api/v1/tessil/config", ScriptedResponse::json(200, configuration));
  service.on("POST", "/api/v1/tessil/inventory", ScriptedResponse::json(200, configuration));
  // Every snapshot upload gets this same accepted reply, whatever it carries.
  service.on("POST", "/api/v1/tessil/snapshots",
             ScriptedResponse::json(200, R"({"duplicate":false,"applied":true,"matched_count":2,"withheld_count":0,"message":""})"));
  service.on("DELETE", "/api/v1/tessil/lease", ScriptedResponse{204, {}, ""});
}

inline std::vector<RecordedRequest> requests_to(const TestService& service, std::string_view method,
                                                std::string_view path) {
  std::vector<RecordedRequest> out;
  // Method and whole path must both match; matching requests are copied out.
  for (auto& r : service.requests())
    if (r.method == method && r.path() == path) out.push_back(r);
  return out;
}

inline CollectorConfig loopback_settings(const TestService& service, const test_orbits::OrbitsServer& orbits) {
  auto config = build_collector_config(service.origin(), kToken, "127.0.0.1", orbits.port());
  EXPECT_TRUE(config);
  // Replaces the built configuration's native bounds with the test server's own.
  config->native_bounds = test_orbits::test_bounds();
  return *config;
}

}  // namespace tessil::test
