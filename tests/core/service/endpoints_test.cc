/*
 * Tests the collector's three service endpoints against a scripted local service: configuration
 * fetch, inventory upload and lease release. The fixture builds a collector context aimed at the
 * test service's origin. Each helper runs one endpoint coroutine to completion on the fixture's
 * io_context. Tests then inspect the returned result or error chain, the requests the service
 * recorded and the events the recording sink received. Between calls a test may change context
 * state such as the routing digest or the run set's changed flag, since the endpoints read and
 * update that shared state.
 */
#include "service/endpoints.h"

#include "runtime/service_calls.h"

#include "support/await_result.h"
#include "support/manual_clock.h"
#include "support/recording_sink.h"
#include "support/test_service.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace tessil {
namespace {

using test::ScriptedResponse;
using test::TestService;
using Kind = TessilError::Kind;
using ReasonKind = QuendaUnavailableReason::Kind;

// One run in the JSON form of the native data, spliced into the runs array of kScope.
const std::string kRun =
    R"({"native_identity":[3,12],"native_run_id":12,"name":"Heat 1","group_name":"A","kind":"race",)"
    R"("running":true,"scheduled_at_unix_seconds":1781000000,"start_time_local_us":-5})";
// A scope holding the single run of kRun with no bindings, used as the scope of a historical
// request.
const std::string kScope =
    R"({"source_event_key":"k","native_event_id":3,"source_event_name":"Orbits event","event_id":"e",)"
    R"("event_name":"Event","start_date":"2026-06-13","end_date":"2026-06-14","routing_status":"matched",)"
    R"("routing_message":"ok","runs":[)" + kRun + R"(],"bindings":[]})";

// Builds a configuration body for the given protocol version; tail is pasted just before the
// closing brace, so any tail must begin with a comma to add fields after bindings.
std::string configuration(int protocol, const std::string& tail = "") {
  return R"({"protocol_version":)" + std::to_string(protocol) +
         R"(,"tessil_id":"t","organization_name":"Org","event_id":"e",)"
         R"("event_name":"Event","source_event_name":"Orbits event","apply_timing":true,)"
         R"("poll_interval_ms":1000,"bindings":[])" +
         tail + "}";
}
// A configuration that reads but fails the check: a historical request of revision 0.
std::string failing_check(int protocol) {
  // Revision 0 is what makes this otherwise readable request fail the check; the completed run
  // list is left empty.
  return configuration(protocol, R"(,"historical_requests":[{"id":"h","revision":0,"scope":)" + kScope +
                                     R"(,"completed_run_ids":[]}])");
}

// Members are destroyed in reverse order, so the sink goes first, then the collector context
// before the io_context and the service it refers to.
class Endpoints : public ::testing::Test {
 protected:
  Endpoints() {
    // Gives the collector the service's origin, a token, a source host and a port; a failed build
    // is only recorded, not returned from.
    auto config = build_collector_config(service.origin(), "endpoint-token", "orbits.local", 50000);
    EXPECT_TRUE(config);
    // The manual clock keeps time from advancing on its own, and the io's executor is where the
    // endpoint coroutines will run.
    auto made = create_collector(std::move(*config), std::make_shared<testing::ManualClock>(), io.get_executor());
    EXPECT_TRUE(made);
    context = std::move(*made);
  }

  // Each helper drives the endpoint's coroutine on io until it finishes and hands back its Result
  // unchanged.
  Result<TessilConfiguration> fetch() { return test::await_result(io, fetch_configuration(*context)); }
  Result<TessilConfiguration> upload() { return test::await_result(io, upload_inventory(*context, sink)); }
  Result<JsonNull> release() { return test::await_result(io, release_lease_request(*context)); }

  // Keeps only QuendaUnavailable events, in the order the sink recorded them, and returns their
  // reasons.
  std::vector<QuendaUnavailableReason> reasons() const {
    std::vector<QuendaUnavailableReason> out;
    for (const auto& e : sink.events()) {
      if (auto u = e.as<event::QuendaUnavailable>()) out.push_back(u->reason);
    }
    return out;
  }

  TestService service;
  boost::asio::io_context io;
  std::unique_ptr<CollectorContext> context;
  test::RecordingSink sink;
};

// The same failing body is served twice; only the context's state differs between the two fetches.
TEST_F(Endpoints, FirstProtocol1AnswerIsTakenUncheckedLaterOnesAreChecked) {
  service.on("GET", "/api/v1/tessil/config", ScriptedResponse::json(200, failing_check(1)));
  auto first = fetch();
  ASSERT_TRUE(first) << error_chain_text(first.error());
  EXPECT_EQ(first->protocol_version, 1u);

  // Once the context holds a routing digest, the next fetch no longer counts as the first answer,
  // so the protocol 1 body is checked and refused.
  context->last_routing_digest = RoutingDigest{};
  auto later = fetch();
  ASSERT_FALSE(later);
  EXPECT_EQ(error_chain_text(later.error()),
            "unsupported or malformed native data: unsupported Tessil configuration");
  // Neither the accepted nor the refused configuration sends an event to the sink.
  EXPECT_TRUE(sink.events().empty());
}

TEST_F(Endpoints, Protocol2IsAlwaysChecked) {
  service.on("GET", "/api/v1/tessil/config", ScriptedResponse::json(200, failing_check(2)));
  auto first = fetch();
  ASSERT_FALSE(first);
  EXPECT_EQ(error_chain_text(first.error()), "unsupported or malformed native data: invalid historical request");

  // Registering the route again replaces the scripted answer, so this fetch gets a valid protocol
  // 2 body.
  service.on("GET", "/api/v1/tessil/config", ScriptedResponse::json(200, configuration(2)));
  auto good = fetch();
  ASSERT_TRUE(good) << error_chain_text(good.error());
  EXPECT_EQ(good->organization_name, "Org");
}

TEST_F(Endpoints, FailedConfigurationReadIsLabelledAndReportsNothing) {
  service.on("GET", "/api/v1/tessil/config", ScriptedResponse::json(503, "busy"));
  auto read = fetch();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), Kind::Operation);
  // The outer error names the method and the route with its collector id, while the innermost
  // error keeps the HTTP status 503.
  EXPECT_EQ(read.error().text(), "GET " + configuration_route(context->collector_id));
  EXPECT_EQ(innermost_error(read.error()).status(), 503);
  EXPECT_TRUE(sink.events().empty());
}

TEST_F(Endpoints, RoutesCarryTheLowerCaseHyphenatedCollectorId) {
  service.on("GET", "/api/v1/tessil/config", ScriptedResponse::json(200, configuration(2)));
  service.on("DELETE", "/api/v1/tessil/lease", ScriptedResponse{.status = 204});
  ASSERT_TRUE(fetch());
  ASSERT_TRUE(release());
  // Matches a lower-case UUID of version 4, with the variant digit 8, 9, a or b, placed right
  // after the final '=' of the query.
  const std::regex id_at_end("=[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const std::string id = context->collector_id.hyphenated();
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The fetch was sent first and the release second, each carrying the same hyphenated id as its
  // only query parameter.
  EXPECT_EQ(requests[0].target, "/api/v1/tessil/config?collector_id=" + id);
  EXPECT_EQ(requests[1].target, "/api/v1/tessil/lease?collector_id=" + id);
  for (const auto& r : requests) EXPECT_TRUE(std::regex_search(r.target, id_at_end)) << r.target;
  EXPECT_TRUE(std::regex_search(configuration_route(context->collector_id), id_at_end));
  EXPECT_TRUE(std::regex_search(lease_route(context->collector_id), id_at_end));
}

TEST_F(Endpoints, FailedInventoryUploadReportsWhyTheServiceIsUnavailable) {
  struct Case {
    const char* name;
    ScriptedResponse answer;
    ReasonKind reason;
    Kind innermost;
  };
  // The 401 and 409 codes get distinct reasons; a 404 with a JSON body and a bodiless 405 both
  // come out as Unavailable with a Server error inside.
  const Case cases[] = {
      {"401", ScriptedResponse::json(401, R"({"code":"unauthorized"})"), ReasonKind::Unauthorized, Kind::Unauthorized},
      {"409 in use", ScriptedResponse::json(409, R"({"code":"tessil_connection_in_use"})"), ReasonKind::CollectorInUse,
       Kind::Conflict},
      {"404", ScriptedResponse::json(404, R"({"error":"not found"})"), ReasonKind::Unavailable, Kind::Server},
      {"405", ScriptedResponse{.status = 405}, ReasonKind::Unavailable, Kind::Server},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink is cleared and the flag set again in every case, so counts and the flag check
    // reflect only that case's upload.
    sink.clear();
    context->run_set.changed = true;
    service.on("POST", "/api/v1/tessil/inventory", c.answer);
    auto uploaded = upload();
    ASSERT_FALSE(uploaded);
    const TessilError& e = uploaded.error();
    EXPECT_EQ(e.kind(), Kind::Operation);
    // Unlike the configuration route, this operation text carries the path without a leading
    // slash.
    EXPECT_EQ(e.text(), "POST api/v1/tessil/inventory");
    ASSERT_EQ(e.source_error()->kind(), Kind::Response);
    EXPECT_EQ(innermost_error(e).kind(), c.innermost);
    ASSERT_EQ(reasons().size(), 1u);
    EXPECT_EQ(reasons()[0].kind, c.reason);
    // The failed upload produces exactly one event in total, and that event is the unavailable
    // reason.
    EXPECT_EQ(sink.size(), 1u);
    // A refused upload leaves the changed flag set.
    EXPECT_TRUE(context->run_set.changed);
  }
}

TEST_F(Endpoints, InventoryAnswerFailingTheCheckKeepsTheChangedFlag) {
  service.on("POST", "/api/v1/tessil/inventory", ScriptedResponse::json(200, failing_check(2)));
  context->run_set.changed = true;
  auto uploaded = upload();
  ASSERT_FALSE(uploaded);
  // An answer with status 200 whose configuration fails the check ends in a Protocol error, leaves
  // the flag set and reports nothing.
  EXPECT_EQ(innermost_error(uploaded.error()).kind(), Kind::Protocol);
  EXPECT_TRUE(context->run_set.changed);
  EXPECT_TRUE(sink.events().empty());
}

TEST_F(Endpoints, AcceptedInventoryClearsTheChangedFlag) {
  service.on("POST", "/api/v1/tessil/inventory", ScriptedResponse::json(200, configuration(2)));
  context->run_set.changed = true;
  auto uploaded = upload();
  ASSERT_TRUE(uploaded) << error_chain_text(uploaded.error());
  EXPECT_FALSE(context->run_set.changed);
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  // With no runs recorded in the context, the upload body is the protocol version, the hyphenated
  // collector id and an empty events list.
  EXPECT_EQ(requests[0].body, R"({"protocol_version":2,"collector_id":")" + context->collector_id.hyphenated() +
                                  R"(","events":[]})");
}

TEST_F(Endpoints, LeaseReleaseAcceptsOnlyAnEmpty204OrNull) {
  struct Case {
    const char* name;
    ScriptedResponse answer;
    bool released;
  };
  // Only a 204 without a body or a 200 whose body is JSON null counts as released; an empty 200 or
  // an object is refused.
  const Case cases[] = {
      {"204 empty", ScriptedResponse{.status = 204}, true},
      {"200 null", ScriptedResponse::json(200, "null"), true},
      {"200 empty", ScriptedResponse{.status = 200}, false},
      {"200 {}", ScriptedResponse::json(200, "{}"), false},
  };
  for (const auto& c : cases) {
    service.on("DELETE", "/api/v1/tessil/lease", c.answer);
    auto released = release();
    EXPECT_EQ(bool(released), c.released) << c.name;
    if (!released) {
      const TessilError& e = released.error();
      EXPECT_EQ(e.text(), "DELETE " + lease_route(context->collector_id)) << c.name;
      ASSERT_EQ(e.source_error()->kind(), Kind::Response) << c.name;
      // The refusal is a Json error wrapped in a Response error, under the operation error that
      // names the DELETE route.
      EXPECT_EQ(e.source_error()->source_error()->kind(), Kind::Json) << c.name;
    }
  }
}

}  // namespace
}  // namespace tessil
