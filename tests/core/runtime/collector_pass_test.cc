/*
 * Tests run_collector_pass and the pure helpers it uses to choose delays and report status. A pass
 * reads the Tessil configuration from the service, applies it, and then works against Orbits. The
 * helper tests are table-driven with expected numbers. The CollectorPassPeers fixture wires a
 * collector to the test service and Orbits server on a manual clock and checks events by tag in a
 * RecordingSink. A pass returns the delay before the next one, and the later tests advance the
 * clock by it to run the pass loop in virtual time.
 */
#include "runtime/collector_pass.h"

#include "runtime/run_set.h"
#include "support/await_result.h"
#include "support/runtime_peers.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

namespace tessil {
namespace {

using namespace std::chrono_literals;
using test::ConfigurationSpec;
using test::ScriptedResponse;

// A poll_interval setting overrides the configured value outright, so 400000 with 2s gives 2s.
// Otherwise the configured milliseconds are clamped into [1000ms, 300000ms]: 0 gives 1s and 400000
// gives 300s.
TEST(CollectorPass, PollInterval) {
  struct Case {
    std::uint64_t configured_ms;
    std::optional<Duration> setting;
    Duration expected;
  };
  const Case cases[] = {
      {0, {}, 1000ms},         {1000, {}, 1000ms},   {1001, {}, 1001ms},        {2500, {}, 2500ms},
      {300000, {}, 300000ms}, {400000, {}, 300000ms}, {0, 5s, 5s},              {400000, 2s, 2s},
  };
  for (const auto& c : cases) {
    auto settings = *build_collector_config("https://quenda.example", "t", "orbits.local", 50000);
    settings.poll_interval = c.setting;
    TessilConfiguration configuration;
    configuration.poll_interval_ms = c.configured_ms;
    EXPECT_EQ(pass_poll_interval(settings, configuration), c.expected) << c.configured_ms;
  }
}

// Clamped into [10ms, 1s]: 0ms becomes 10ms and 1001ms becomes 1s; values inside pass unchanged.
TEST(CollectorPass, BudgetDelaysStayBetween10MillisecondsAndOneSecond) {
  const std::pair<Duration, Duration> cases[] = {
      {0ms, 10ms}, {10ms, 10ms}, {11ms, 11ms}, {999ms, 999ms}, {1s, 1s}, {1001ms, 1s}, {60s, 1s},
  };
  for (const auto& [wait, expected] : cases) EXPECT_EQ(clamp_budget_delay(wait), expected) << wait.count();
}

// With no connection time the connection never settles; otherwise it is settled once at least 5s
// have passed, so 4999ms is not and exactly 5s is.
TEST(CollectorPass, ConnectionSettlesAfterFiveWholeSeconds) {
  const Instant t0{};
  EXPECT_FALSE(connection_settled(std::nullopt, t0 + 1h));
  EXPECT_FALSE(connection_settled(t0, t0));
  EXPECT_FALSE(connection_settled(t0, t0 + 4999ms));
  EXPECT_TRUE(connection_settled(t0, t0 + 5s));
  EXPECT_TRUE(connection_settled(t0, t0 + 61s));
}

TessilConfiguration parsed(const ConfigurationSpec& shape = {}) {
  auto c = read_tessil_configuration(test::configuration_json(shape));
  EXPECT_TRUE(c);
  return *c;
}

// A scope for the configured event with the same source name wins over another scope of that event
// placed ahead of it. With no event id or no scope for the event, both dates are absent, and an
// empty date becomes nullopt. With apply_timing off, the report is observe-only.
TEST(CollectorPass, ConnectionStatusNamesTheEventScopeDates) {
  struct Case {
    const char* name;
    std::function<void(TessilConfiguration&)> edit;
    std::optional<std::string> start, end;
  };
  const Case cases[] = {
      {"scope of the event and source", [](auto&) {}, "2023-11-13", "2023-11-15"},
      {"same event, other source name",
       [](auto& c) { c.scopes[0].source_event_name = "Other"; }, "2023-11-13", "2023-11-15"},
      {"exact match preferred",
       [](auto& c) {
         auto first = c.scopes[0];
         first.source_event_name = "Other";
         first.start_date = "2023-01-01";
         c.scopes.insert(c.scopes.begin(), first);
       },
       "2023-11-13", "2023-11-15"},
      {"no event id", [](auto& c) { c.event_id.clear(); c.scopes[0].source_event_name = "Other"; }, {}, {}},
      {"another event only", [](auto& c) { c.scopes[0].event_id = "e-2"; }, {}, {}},
      {"empty dates are null", [](auto& c) { c.scopes[0].start_date.clear(); }, {}, "2023-11-15"},
  };
  for (const auto& c : cases) {
    TessilConfiguration configuration = parsed({.apply_timing = false});
    c.edit(configuration);
    test::RecordingSink sink;
    report_connection_status(configuration, sink);
    ASSERT_EQ(sink.size(), 1u) << c.name;
    const auto events = sink.events();
    const auto* connected = events[0].as<event::QuendaConnected>();
    ASSERT_TRUE(connected) << c.name;
    EXPECT_EQ(connected->event_start_date, c.start) << c.name;
    EXPECT_EQ(connected->event_end_date, c.end) << c.name;
    EXPECT_EQ(connected->organization, "Org");
    EXPECT_EQ(connected->routing_message, "ok");
    EXPECT_TRUE(connected->observe_only);
  }
}

// A collector whose peers are the test service and the test Orbits server.
class CollectorPassPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    test::fill_meeting(orbits);
    test::serve_healthy(service);
    fresh_context();
  }

  // Replaces the context with a newly created collector, so no state from an earlier pass carries
  // over.
  void fresh_context() {
    auto created = create_collector(test::loopback_settings(service, orbits), clock, io.get_executor());
    ASSERT_TRUE(created);
    context = std::move(*created);
  }

  // Runs one pass to completion; on success the value is the delay until the next pass.
  Result<Duration> pass() { return test::await_result(io, run_collector_pass(*context, sink)); }

  std::vector<std::string> tags() const { return sink.tags(); }
  std::size_t count(std::string_view tag) const {
    auto t = sink.tags();
    return std::count(t.begin(), t.end(), tag);
  }

  boost::asio::io_context io;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  test::TestService service;
  test_orbits::OrbitsServer orbits;
  test::RecordingSink sink;
  std::unique_ptr<CollectorContext> context;
};

// The first apply reports and the identical second one reports nothing. The third changes the
// routing message and drops a binding, so it reports again. bound_runs counts bindings: 2, then 1.
TEST_F(CollectorPassPeers, ApplyingAConfigurationReportsOnlyRoutingChanges) {
  auto configuration = parsed();
  ASSERT_TRUE(apply_configuration(*context, configuration, sink));
  ASSERT_TRUE(apply_configuration(*context, configuration, sink));
  configuration.routing_message = "changed";
  configuration.scopes[0].bindings.pop_back();
  ASSERT_TRUE(apply_configuration(*context, configuration, sink));
  ASSERT_EQ(tags(), (std::vector<std::string>{"configuration_loaded", "configuration_loaded"}));
  // Bindings are counted, whether or not their runs are bound yet.
  const auto events = sink.events();
  EXPECT_EQ(events[0].as<event::ConfigurationLoaded>()->bound_runs, 2u);
  EXPECT_FALSE(events[0].as<event::ConfigurationLoaded>()->observe_only);
  EXPECT_EQ(events[1].as<event::ConfigurationLoaded>()->bound_runs, 1u);
}

// After a pass has bound the dated runs, a configuration with only the running race keeps that
// run's record. It drops the finished race's record and the one under an unknown source key.
TEST_F(CollectorPassPeers, ApplyingAConfigurationForgetsUploadsOfUnboundRuns) {
  ASSERT_TRUE(pass());  // reads the inventory, which binds the dated runs
  context->last_uploads[{"k-10", test::kRunningRace}] = {};
  context->last_uploads[{"k-10", test::kFinishedRace}] = {};
  context->last_uploads[{"k-gone", 5}] = {};
  ASSERT_TRUE(apply_configuration(*context, parsed({.runs = {test::kRunningRace}}), sink));
  ASSERT_EQ(context->last_uploads.size(), 1u);
  EXPECT_EQ(context->last_uploads.begin()->first, (RunKey{"k-10", test::kRunningRace}));
}

// A 409 with tessil_connection_in_use fails without a quenda_unavailable report, while another
// 409, a 401 and a 503 report it. No case reaches Orbits.
TEST_F(CollectorPassPeers, FailedConfigurationReads) {
  struct Case {
    const char* name;
    ScriptedResponse answer;
    bool reports_unavailable;
    TessilError::Kind innermost;
  };
  const Case cases[] = {
      {"collector in use", ScriptedResponse::json(409, R"({"code":"tessil_connection_in_use"})"), false,
       TessilError::Kind::Conflict},
      {"other conflict", ScriptedResponse::json(409, R"({"error":"snapshot sequence or observation time is stale"})"),
       true, TessilError::Kind::Conflict},
      {"unauthorized", ScriptedResponse::json(401, R"({"error":"no"})"), true, TessilError::Kind::Unauthorized},
      {"server error", ScriptedResponse::json(503, "{}"), true, TessilError::Kind::Server},
  };
  for (const auto& c : cases) {
    sink.clear();
    service.queue("GET", "/api/v1/tessil/config", c.answer);
    auto result = pass();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(innermost_error(result.error()).kind(), c.innermost) << c.name;
    const auto expected = c.reports_unavailable ? std::vector<std::string>{"quenda_unavailable"}
                                                : std::vector<std::string>{};
    EXPECT_EQ(tags(), expected) << c.name;
  }
  EXPECT_EQ(orbits.connections(), 0);
}

// Under protocol 1 the configuration read comes first and the inventory post second. A 404 or 405
// on the inventory is then a configuration error with a fixed message, and a 500 is a server
// error.
TEST_F(CollectorPassPeers, ProtocolOneUploadsTheInventoryFirst) {
  service.on("GET", "/api/v1/tessil/config",
             ScriptedResponse::json(200, test::configuration_json({.protocol_version = 1})));
  ASSERT_TRUE(pass());
  auto requests = service.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].path(), "/api/v1/tessil/config");
  EXPECT_EQ(requests[1].path(), "/api/v1/tessil/inventory");

  struct Case {
    unsigned status;
    const char* message;
  };
  const Case cases[] = {
      {404, "invalid Tessil configuration: Quenda server needs Tessil protocol 2 inventory support"},
      {405, "invalid Tessil configuration: Quenda server needs Tessil protocol 2 inventory support"},
      {500, "Quenda server error: HTTP 500"},
  };
  for (const auto& c : cases) {
    // A new collector per case, so no state left by the previous case's failed pass carries over.
    fresh_context();
    service.queue("POST", "/api/v1/tessil/inventory", ScriptedResponse::json(c.status, "{}"));
    auto result = pass();
    ASSERT_FALSE(result) << c.status;
    EXPECT_EQ(innermost_error(result.error()).kind(),
              c.status == 500 ? TessilError::Kind::Server : TessilError::Kind::Configuration);
    if (c.status != 500) {
      EXPECT_EQ(error_chain_text(result.error()), c.message);
    }
  }
}

// The pass reports the connection, then the loaded configuration, the Orbits read, the inventory,
// and the connection again after the inventory answer. One Orbits connection is open.
TEST_F(CollectorPassPeers, FirstPassOpensTheSessionAndReportsInOrder) {
  auto result = pass();
  ASSERT_TRUE(result) << error_chain_text(result.error());
  const auto t = tags();
  ASSERT_GE(t.size(), 5u);
  EXPECT_EQ((std::vector<std::string>(t.begin(), t.begin() + 5)),
            (std::vector<std::string>{"quenda_connected", "configuration_loaded", "orbits_read", "inventory",
                                      "quenda_connected"}))
      << ::testing::PrintToString(t);
  EXPECT_TRUE(context->connected_at);
  EXPECT_EQ(orbits.connections(), 1);
  // The catalogue is new to the service: it goes up before any run is read.
  EXPECT_EQ(test::requests_to(service, "POST", "/api/v1/tessil/inventory").size(), 1u);
}

// The backoff is set as after six attempts, with the next attempt 32s away. Each pass still reads
// the configuration (three GETs) and reports quenda_connected, but never connects to Orbits. Each
// returns what is left of the backoff: 32s, 12s, then 500ms.
TEST_F(CollectorPassPeers, ReconnectBackOffHoldsOrbitsWorkButNotTheConfigurationRead) {
  context->reconnect.next_attempt = clock->now() + 32s;
  context->reconnect.attempts = 6;
  for (Duration elapsed : {Duration(0s), Duration(20s), Duration(31500ms)}) {
    // The backoff began at next_attempt minus 32s; the clock moves until that much time, elapsed,
    // has passed since then.
    clock->advance(elapsed - (clock->now() - (context->reconnect.next_attempt.value() - 32s)));
    sink.clear();
    auto result = pass();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 32s - elapsed);
    EXPECT_EQ(count("quenda_connected"), 1u);
  }
  EXPECT_EQ(test::requests_to(service, "GET", "/api/v1/tessil/config").size(), 3u);
  EXPECT_EQ(orbits.connections(), 0);
}

// Only the first pass loads the configuration. From then on each pass still reports
// quenda_connected once.
TEST_F(CollectorPassPeers, QuendaConnectedIsReportedInEveryPass) {
  for (int i = 0; i < 4; ++i) {
    sink.clear();
    ASSERT_TRUE(pass());
    // The first pass also uploads the new catalogue, whose answer is reported too.
    EXPECT_EQ(count("quenda_connected"), i == 0 ? 2u : 1u) << i;
    EXPECT_EQ(count("configuration_loaded"), i == 0 ? 1u : 0u) << i;
  }
}

// The Orbits peer closes on the first frame, so opening the session fails. The pass ends with
// orbits_unavailable then retrying, clears connected_at and counts one reconnect attempt. The
// native handle stays, without a session.
TEST_F(CollectorPassPeers, FailedSessionOpenRetiresAndBacksOff) {
  orbits.set_frame_hook([](test_orbits::OrbitsPeer& peer, const test_orbits::FrameSeen&) {
    peer.close();
    return true;
  });
  auto result = pass();
  ASSERT_FALSE(result);
  const auto t = tags();
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ((std::vector<std::string>(t.end() - 2, t.end())),
            (std::vector<std::string>{"orbits_unavailable", "retrying"}));
  EXPECT_FALSE(context->connected_at);
  EXPECT_EQ(context->reconnect.attempts, 1u);
  ASSERT_TRUE(context->native);
  EXPECT_FALSE(context->native->session);
}

// Nothing runs and the configuration binds only the finished race, so no live run pulls metadata
// reads forward.
TEST_F(CollectorPassPeers, MetadataIsReadAgainAfterSixtySecondsWhenNothingRunsAndAfterFiveForAChange) {
  test::fill_meeting(orbits, /*race_running=*/false);
  service.on("GET", "/api/v1/tessil/config",
             ScriptedResponse::json(200, test::configuration_json({.runs = {test::kFinishedRace}})));
  service.on("POST", "/api/v1/tessil/inventory",
             ScriptedResponse::json(200, test::configuration_json({.runs = {test::kFinishedRace}})));
  auto metadata_reads = [&] { return count("inventory"); };
  // Open the session, then let passes run (reading the finished race now and
  // then) for 59 s: no second metadata read.
  ASSERT_TRUE(pass());
  ASSERT_EQ(metadata_reads(), 1u);
  const Instant opened = *context->connected_at;
  while (clock->now() < opened + 59s) {
    auto r = pass();
    ASSERT_TRUE(r) << error_chain_text(r.error());
    // Advances by the pass's delay, at least 10ms so the loop always moves, but never past the 59s
    // mark.
    clock->advance(std::min<Duration>(std::max<Duration>(*r, 10ms), opened + 59s - clock->now()));
  }
  ASSERT_TRUE(pass());
  EXPECT_EQ(metadata_reads(), 1u);
  EXPECT_EQ(*context->connected_at, opened);
  // Exactly 60s after opening, the metadata is read again and connected_at moves to that instant.
  clock->advance(1s);
  auto r = pass();
  ASSERT_TRUE(r) << error_chain_text(r.error());
  EXPECT_EQ(metadata_reads(), 2u);
  EXPECT_EQ(*context->connected_at, opened + 60s);

  // A pending refresh waits until the session is 5 s old, then happens as soon
  // as the budget allows.
  const Instant refreshed = *context->connected_at;
  // A pending refresh is forced. Passes run only while it is still pending, so run_until stops as
  // soon as it has happened.
  context->metadata_refresh_pending = true;
  auto run_until = [&](Instant end) {
    while (clock->now() < end && context->metadata_refresh_pending) {
      auto r = pass();
      ASSERT_TRUE(r) << error_chain_text(r.error());
      clock->advance(std::min<Duration>(std::max<Duration>(*r, 10ms), end - clock->now()));
    }
  };
  run_until(refreshed + 4999ms);
  EXPECT_EQ(metadata_reads(), 2u);
  EXPECT_TRUE(context->metadata_refresh_pending);
  run_until(refreshed + 10s);
  EXPECT_EQ(metadata_reads(), 3u);
  EXPECT_FALSE(context->metadata_refresh_pending);
  // The refresh came no sooner than 5s after connected_at was last set.
  EXPECT_GE(*context->connected_at - refreshed, 5s);
}

}  // namespace
}  // namespace tessil
