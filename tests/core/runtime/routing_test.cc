/*
 * Checks the routing rules of the runtime: whole-configuration validation, how a native run-info
 * row becomes a run identity, how that identity is checked against an approved event scope, how
 * binding kinds are matched and how calendar dates are parsed. Each test is a table of named
 * cases. A builder makes a fresh baseline that passes, each case edits its own copy, and
 * `expect_outcome` then requires success or an exact error kind and text. Many cases break two
 * rules at once, and the expected error shows which check runs first. The run-info row and the
 * approved scope share the constants `kRun`, `kEventStart` and `kEventEnd`, so an unedited row
 * matches the approved run.
 */
#include "runtime/routing.h"

#include "support/view_rows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tessil {
namespace {

using namespace std::chrono_literals;
using test::RowCells;

// The expected error of a case. The text is compared byte for byte, so every message string in
// these tables is part of the contract.
struct Failure {
  TessilError::Kind kind;
  std::string text;
};

// Helpers for the two error kinds these tests expect. Counts that go over a limit give `Bound`,
// and every other fault gives `Protocol`.
Failure protocol(std::string text) { return {TessilError::Kind::Protocol, std::move(text)}; }
Failure bound(std::string text) { return {TessilError::Kind::Bound, std::move(text)}; }

// With no expected failure it only requires a value. Otherwise it requires an error whose kind and
// text both match. The developer text is streamed only so that a failing check prints it.
template <class T>
void expect_outcome(const Result<T>& result, const std::optional<Failure>& failure) {
  if (!failure) {
    EXPECT_TRUE(result.has_value()) << result.error().developer();
    return;
  }
  // ASSERT rather than EXPECT, so that a result which does hold a value returns here before
  // `error()` is read.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), failure->kind) << result.error().developer();
  EXPECT_EQ(result.error().text(), failure->text);
}

// Whole days from 1970-01-01 by way of `sys_days`. For 2025-06-14 that is 55 years holding 14 leap
// days, or 20089 days, plus 164 days into 2025, giving 20253.
std::int64_t days_since_epoch(std::chrono::year_month_day date) {
  return std::chrono::sys_days{date}.time_since_epoch().count();
}

// Seconds and local microseconds at noon of a day.
std::uint32_t noon_seconds(std::chrono::year_month_day date) {
  // For 2025-06-14 this is 20253 × 86400 + 43200 = 1,749,902,400. That fits the UInt32 type the
  // row's `lgHeader_DateTime` cell uses.
  return static_cast<std::uint32_t>(days_since_epoch(date) * 86'400 + 43'200);
}
std::int64_t noon_micros(std::chrono::year_month_day date) {
  // The same noon instant in microseconds as an Int64, 1,749,902,400,000,000 for 2025-06-14, which
  // matches the type of the `lgHeader_StartTime` cell.
  return (days_since_epoch(date) * 86'400 + 43'200) * 1'000'000;
}

// A race run with a generated name. `path` becomes its `native_identity`, which the
// historical-request checks require to start with the scope's native event id.
TessilSourceRun run(std::uint32_t id, std::vector<std::uint32_t> path = {}) {
  TessilSourceRun r;
  r.native_run_id = id;
  r.name = "Run " + std::to_string(id);
  r.kind = SessionKind::Race;
  r.native_identity = std::move(path);
  return r;
}

// A matched scope covering 2025-06-14 to 2025-06-15 that passes every scope check. Run 1 is bound
// to a session and run 2 is not.
TessilEventScope scope(std::string key, std::uint32_t native_event_id = 40) {
  TessilEventScope s;
  s.source_event_key = std::move(key);
  s.native_event_id = native_event_id;
  s.source_event_name = "Spring Cup";
  s.event_id = "event-1";
  s.event_name = "Spring Cup 2025";
  s.start_date = "2025-06-14";
  s.end_date = "2025-06-15";
  s.routing_status = RoutingStatus::Matched;
  // Both identity paths start with `native_event_id`. A path that is empty, that starts elsewhere
  // or that holds 0 or 4294967295 fails the historical checks.
  s.runs = {run(1, {native_event_id}), run(2, {native_event_id, 41})};
  s.bindings = {{1, "session-1", SessionKind::Race, false}};
  return s;
}

// A request that passes: revision 3 is nonzero, and completed run 2 is one of its scope's runs.
TessilHistoricalRequest request(std::string id) {
  TessilHistoricalRequest r;
  r.id = std::move(id);
  r.revision = 3;
  r.scope = scope("history");
  r.completed_run_ids = {2};
  return r;
}

// The baseline configuration, accepted unchanged. The version cases show that only protocol
// version 2 passes.
TessilConfiguration configuration() {
  TessilConfiguration c;
  c.protocol_version = 2;
  c.tessil_id = "tessil-1";
  c.event_id = "event-1";
  c.routing_status = RoutingStatus::Matched;
  c.scopes = {scope("spring")};
  c.historical_requests = {request("h1")};
  return c;
}

// Builds `count` scopes with distinct keys "key-0", "key-1" and so on, each holding runs 1 to
// `runs_each` and no bindings. Run ids repeat from scope to scope, which is allowed, so only the
// limits under test can fail. For example, 16 × 256 gives exactly 4096 runs.
std::vector<TessilEventScope> scopes_of(std::size_t count, std::size_t runs_each) {
  std::vector<TessilEventScope> scopes;
  for (std::size_t s = 0; s < count; ++s) {
    TessilEventScope sc = scope("key-" + std::to_string(s));
    // Drops the two baseline runs and the binding, so each scope holds only the generated runs.
    sc.runs.clear();
    sc.bindings.clear();
    for (std::uint32_t r = 1; r <= runs_each; ++r) sc.runs.push_back(run(r, {40}));
    scopes.push_back(std::move(sc));
  }
  return scopes;
}

// `edit` is applied to a fresh `configuration()`. A `failure` of nullopt means the edited
// configuration must be accepted.
struct ConfigurationCase {
  std::string name;
  std::function<void(TessilConfiguration&)> edit;
  std::optional<Failure> failure;
};

// Cases sit on both sides of each limit, such as 128 against 129 scopes, keys and ids of 128
// against 129 bytes, and 256 against 257 runs and names. Other cases pin which check wins when two
// rules are broken.
std::vector<ConfigurationCase> configuration_cases() {
  const auto unsupported = protocol("unsupported Tessil configuration");
  const auto bad_scope = protocol("invalid Tessil event scope");
  const auto bad_run = protocol("duplicate or missing scoped native run");
  const auto bad_event = protocol("invalid approved event identity");
  const auto bad_date = protocol("invalid approved event calendar date");
  const auto bad_request = protocol("invalid historical request");
  const auto bad_history = protocol("invalid historical run scope");
  // Turns an edit of one scope into an edit of the whole configuration, aimed at its first scope.
  // The generic `auto&` lambdas passed in convert to `std::function<void(TessilEventScope&)>`.
  const auto first_scope = [](std::function<void(TessilEventScope&)> edit) {
    return [edit](TessilConfiguration& c) { edit(c.scopes.front()); };
  };
  const auto first_request = [](std::function<void(TessilHistoricalRequest&)> edit) {
    return [edit](TessilConfiguration& c) { edit(c.historical_requests.front()); };
  };
  return {
      {"the usual configuration", [](TessilConfiguration&) {}, std::nullopt},
      {"version 1", [](TessilConfiguration& c) { c.protocol_version = 1; }, unsupported},
      {"version 3", [](TessilConfiguration& c) { c.protocol_version = 3; }, unsupported},
      {"128 scopes", [](TessilConfiguration& c) { c.scopes = scopes_of(128, 1); }, std::nullopt},
      {"129 scopes", [](TessilConfiguration& c) { c.scopes = scopes_of(129, 1); }, unsupported},
      {"no scopes and no requests",
       [](TessilConfiguration& c) {
         // An empty configuration is valid, so no minimum count applies to scopes or requests.
         c.scopes.clear();
         c.historical_requests.clear();
       },
       std::nullopt},
      {"key of 128 bytes", first_scope([](auto& s) { s.source_event_key = std::string(128, 'k'); }), std::nullopt},
      {"key of 129 bytes", first_scope([](auto& s) { s.source_event_key = std::string(129, 'k'); }), bad_scope},
      {"empty key", first_scope([](auto& s) { s.source_event_key.clear(); }), bad_scope},
      {"key used twice", [](TessilConfiguration& c) { c.scopes.push_back(c.scopes.front()); }, bad_scope},
      {"event name of three blanks", first_scope([](auto& s) { s.source_event_name = "   "; }), bad_scope},
      {"event name of no-break spaces", first_scope([](auto& s) { s.source_event_name = "\xC2\xA0\xC2\xA0"; }),
       bad_scope},
      {"event name of 256 bytes", first_scope([](auto& s) { s.source_event_name = std::string(256, 'n'); }),
       std::nullopt},
      {"event name of 257 bytes", first_scope([](auto& s) { s.source_event_name = std::string(257, 'n'); }),
       bad_scope},
      {"257 runs in a scope", [](TessilConfiguration& c) { c.scopes = scopes_of(1, 257); }, bad_scope},
      {"257 bindings in a scope",
       first_scope([](auto& s) { s.bindings.resize(257, {1, "session", SessionKind::Race, false}); }), bad_scope},
      {"16 scopes of 256 runs", [](TessilConfiguration& c) { c.scopes = scopes_of(16, 256); }, std::nullopt},
      {"one run more than 4096",
       [](TessilConfiguration& c) {
         // Gives 16 × 256 + 1 = 4097 runs, one past the 4096 total. Each scope stays within its
         // own limit of 256, so only the total can fail, and it fails with a `Bound` error.
         c.scopes = scopes_of(17, 256);
         c.scopes.back().runs.resize(1);
       },
       bound("approved native runs")},
      {"the run total is checked before the runs",
       [](TessilConfiguration& c) {
         // This holds 4352 runs in all and an invalid run id of 0. The error is the `Bound` total
         // rather than `bad_run`, so the total is counted before any single run is read.
         c.scopes = scopes_of(17, 256);
         c.scopes.back().runs.front().native_run_id = 0;
       },
       bound("approved native runs")},
      {"run id 0", first_scope([](auto& s) { s.runs.front().native_run_id = 0; }), bad_run},
      {"run id twice in a scope", first_scope([](auto& s) { s.runs.push_back(s.runs.front()); }), bad_run},
      {"run id in two scopes",
       [](TessilConfiguration& c) {
         // A copy of the first scope under another key repeats run ids 1 and 2 and is still
         // accepted. Run ids need only be unique within one scope.
         c.scopes.push_back(c.scopes.front());
         c.scopes.back().source_event_key = "other";
       },
       std::nullopt},
      {"waiting scope without event or dates",
       first_scope([](auto& s) {
         // A waiting scope accepts an empty event id and dates that do not parse, so event and
         // date checks apply only to matched scopes.
         s.routing_status = RoutingStatus::Waiting;
         s.event_id.clear();
         s.start_date = "soon";
         s.end_date = "";
       }),
       std::nullopt},
      {"matched scope without event", first_scope([](auto& s) { s.event_id.clear(); }), bad_event},
      {"matched scope without event and dates",
       first_scope([](auto& s) {
         // Both the event and the start date are bad, yet `bad_event` is reported, so the event id
         // is checked before the dates are parsed.
         s.event_id.clear();
         s.start_date = "soon";
       }),
       bad_event},
      {"start date not a date", first_scope([](auto& s) { s.start_date = "2025-02-30"; }), bad_date},
      {"end date not a date", first_scope([](auto& s) { s.end_date = "15.06.2025"; }), bad_date},
      {"end before start",
       first_scope([](auto& s) {
         // Both dates parse, so the failure comes from their order. It is reported as `bad_event`
         // and not `bad_date`.
         s.start_date = "2025-06-14";
         s.end_date = "2025-06-13";
       }),
       bad_event},
      {"one-day event", first_scope([](auto& s) { s.end_date = s.start_date; }), std::nullopt},
      {"scopes checked in order",
       [](TessilConfiguration& c) {
         // Scope 0 has a bad event and scope 1 an empty key. Scope 0's fault is reported, so each
         // scope is checked in full before the next.
         c.scopes = scopes_of(2, 1);
         c.scopes[0].event_id.clear();
         c.scopes[1].source_event_key.clear();
       },
       bad_event},
      {"request revision 0", first_request([](auto& r) { r.revision = 0; }), bad_request},
      {"request scope idle", first_request([](auto& r) { r.scope.routing_status = RoutingStatus::Idle; }), bad_request},
      {"request scope without runs",
       first_request([](auto& r) {
         // Only the empty run list is at fault here. Bindings and completed runs are cleared with
         // it, since they would otherwise name runs outside the scope.
         r.scope.runs.clear();
         r.scope.bindings.clear();
         r.completed_run_ids.clear();
       }),
       bad_request},
      {"request id empty", first_request([](auto& r) { r.id.clear(); }), bad_request},
      {"request id of 128 bytes", first_request([](auto& r) { r.id = std::string(128, 'i'); }), std::nullopt},
      {"request id of 129 bytes", first_request([](auto& r) { r.id = std::string(129, 'i'); }), bad_request},
      {"request id with a line feed", first_request([](auto& r) { r.id = "h\n1"; }), bad_request},
      {"request id with a C1 control", first_request([](auto& r) { r.id = "h\xC2\x80"; }), bad_request},
      {"request id twice",
       [](TessilConfiguration& c) { c.historical_requests.push_back(c.historical_requests.front()); }, bad_request},
      {"128 requests",
       [](TessilConfiguration& c) {
         // 128 requests with distinct ids "h0" to "h127" sit right at the request limit.
         c.historical_requests.clear();
         for (int i = 0; i < 128; ++i) c.historical_requests.push_back(request("h" + std::to_string(i)));
       },
       std::nullopt},
      {"129 requests",
       [](TessilConfiguration& c) {
         c.historical_requests.assign(129, request("same"));  // the count is checked first
       },
       bound("historical requests")},
      {"identity of 16 entries",
       first_request([](auto& r) {
         // Sixteen copies of 40 still start at the scope's event id 40, so only the length is
         // being tested against the 17-entry case.
         r.scope.runs.front().native_identity = std::vector<std::uint32_t>(16, 40);
       }),
       std::nullopt},
      {"identity of 17 entries",
       first_request([](auto& r) { r.scope.runs.front().native_identity = std::vector<std::uint32_t>(17, 40); }),
       bad_history},
      {"empty identity", first_request([](auto& r) { r.scope.runs.front().native_identity.clear(); }), bad_history},
      {"identity not starting at the scope's event",
       first_request([](auto& r) { r.scope.runs.front().native_identity = {41, 40}; }), bad_history},
      {"identity with 4294967295",
       first_request([](auto& r) { r.scope.runs.front().native_identity = {40, 4294967295u}; }), bad_history},
      {"identity with 0", first_request([](auto& r) { r.scope.runs.front().native_identity = {40, 0}; }), bad_history},
      {"binding of a run outside the scope",
       first_request([](auto& r) { r.scope.bindings.push_back({9, "s", SessionKind::Race, false}); }), bad_history},
      {"run bound twice",
       first_request([](auto& r) { r.scope.bindings.push_back({1, "s2", SessionKind::Race, true}); }), bad_history},
      {"completed run outside the scope", first_request([](auto& r) { r.completed_run_ids = {9}; }), bad_history},
      {"completed run twice", first_request([](auto& r) { r.completed_run_ids = {2, 2}; }), bad_history},
      // The scopes of requests are checked as scopes only once every request passed its own checks.
      {"request scope without key", first_request([](auto& r) { r.scope.source_event_key.clear(); }), bad_scope},
      {"request scope without key, then a request of revision 0",
       [](TessilConfiguration& c) {
         // The first request fails only as a scope, and the second fails its own revision check.
         // If each request's scope were checked straight after it, `bad_scope` would come out here
         // instead of `bad_request`.
         c.historical_requests.front().scope.source_event_key.clear();
         c.historical_requests.push_back(request("h2"));
         c.historical_requests.back().revision = 0;
       },
       bad_request},
      {"request scopes may share a key with each other and the configuration's",
       [](TessilConfiguration& c) {
         // "h1" and "h2" both carry the key "history", and "h2" is then given the configuration
         // scope's key "spring". Acceptance shows that the key uniqueness rule covers only the
         // configuration's own scopes.
         c.historical_requests.push_back(request("h2"));
         c.historical_requests.back().scope.source_event_key = "spring";
       },
       std::nullopt},
      {"request scope with bad dates",
       first_request([](auto& r) { r.scope.end_date = "2025-13-01"; }), bad_date},
      {"request scopes over 4096 runs in all",
       [](TessilConfiguration& c) {
         // Seventeen request scopes of 256 runs make 4352 runs. This total is counted apart from
         // the configuration's scopes and fails as `Bound` "historical native runs".
         c.historical_requests.clear();
         for (int i = 0; i < 17; ++i) {
           TessilHistoricalRequest r = request("h" + std::to_string(i));
           r.scope = scopes_of(1, 256).front();
           r.completed_run_ids.clear();
           c.historical_requests.push_back(std::move(r));
         }
       },
       bound("historical native runs")},
      // What the collector does not rely on carries no rule.
      {"unchecked fields",
       [](TessilConfiguration& c) {
         // Each edit here is accepted. The binding to run 777, which is outside the scope, passes
         // in a configuration scope, although the same kind of binding fails in a request scope.
         c.bindings.push_back({999, "", SessionKind::Custom, true});
         c.routing_message = std::string(100000, '\t');
         c.poll_interval_ms = 0;
         c.scopes.front().runs.front().name = "";
         c.scopes.front().bindings.push_back({777, "x", SessionKind::Tech, false});
       },
       std::nullopt},
  };
}

// Every case starts from its own `configuration()`, so no edit carries over into a later case.
TEST(Routing, ValidateConfiguration) {
  for (const ConfigurationCase& c : configuration_cases()) {
    SCOPED_TRACE(c.name);
    TessilConfiguration config = configuration();
    c.edit(config);
    expect_outcome(validate_configuration(config), c.failure);
  }
}

// The run id that the row carries, the call asks for and the approved identity holds.
constexpr std::uint32_t kRun = 12;
// These match `scope()`'s `start_date` and `end_date` strings, so times built from them fall
// inside the approved event.
constexpr auto kEventStart = 2025y / 6 / 14;
constexpr auto kEventEnd = 2025y / 6 / 15;

// A row that passes for run 12 of "Spring Cup". The cell types matter: RunID is UInt32, IsRunning
// is Int32, DateTime is UInt32 seconds and StartTime is Int64 microseconds, both at noon of the
// event's start date.
RowCells run_info() {
  return RowCells{{"lgHeader_ParentEvent", std::string("Spring Cup")},
                  {"lgHeader_RunID", std::uint32_t{kRun}},
                  {"lgHeader_RunType", std::string("R")},
                  {"lgHeader_IsRunning", std::int32_t{0}},
                  {"lgHeader_Run", std::string("Final")},
                  {"lgHeader_Event", std::string("Juniors")},
                  {"lgHeader_DateTime", noon_seconds(kEventStart)},
                  {"lgHeader_StartTime", noon_micros(kEventStart)}};
}

ViewData view_of(const RowCells& cells) { return cells.view(1); }

// For success cases, `expect` edits `usual_identity()` into the value the call must return. For
// failure cases it is left empty and `failure` is set.
struct IdentityCase {
  std::string name;
  std::function<void(RowCells&)> edit;
  std::function<void(TessilSourceRun&)> expect;  // applied to the identity of the usual row
  std::optional<Failure> failure;
};

// An absent or empty group becomes no group, while a group of blanks is kept as it is. A name made
// only of blank characters is rejected. A DateTime of 0 or 4294967295, and a StartTime of 0 or
// less or equal to the Int64 maximum, each read as no time rather than as an error.
std::vector<IdentityCase> identity_cases() {
  const auto same = [](TessilSourceRun&) {};
  // One `Bound` error covers text that is too long, text with a tab and a blank name, for both the
  // group and the name.
  const auto text = bound("native run identity text");
  const auto max64 = std::numeric_limits<std::int64_t>::max();
  return {
      {"the usual row", [](RowCells&) {}, same},
      {"group absent", [](RowCells& r) { r.erase("lgHeader_Event"); }, [](auto& i) { i.group_name.reset(); }},
      {"group empty", [](RowCells& r) { r.set("lgHeader_Event", std::string()); },
       [](auto& i) { i.group_name.reset(); }},
      {"group of blanks", [](RowCells& r) { r.set("lgHeader_Event", std::string("   ")); },
       [](auto& i) { i.group_name = "   "; }},
      {"group a number", [](RowCells& r) { r.set("lgHeader_Event", std::uint32_t{4}); }, {},
       protocol("invalid native run group")},
      {"group type checked before the name's text",
       [](RowCells& r) { r.set("lgHeader_Event", std::uint32_t{4}).set("lgHeader_Run", std::string("")); }, {},
       protocol("invalid native run group")},
      {"group of 257 bytes", [](RowCells& r) { r.set("lgHeader_Event", std::string(257, 'g')); }, {}, text},
      {"group with a tab", [](RowCells& r) { r.set("lgHeader_Event", std::string("Jun\tiors")); }, {}, text},
      {"name missing", [](RowCells& r) { r.erase("lgHeader_Run"); }, {}, protocol("missing native text column")},
      {"name a number", [](RowCells& r) { r.set("lgHeader_Run", std::int32_t{1}); }, {},
       protocol("missing native text column")},
      {"name of 256 bytes", [](RowCells& r) { r.set("lgHeader_Run", std::string(256, 'n')); },
       [](auto& i) { i.name = std::string(256, 'n'); }},
      {"name of 257 bytes", [](RowCells& r) { r.set("lgHeader_Run", std::string(257, 'n')); }, {}, text},
      {"name with a tab", [](RowCells& r) { r.set("lgHeader_Run", std::string("Fi\tnal")); }, {}, text},
      {"name blank", [](RowCells& r) { r.set("lgHeader_Run", std::string(" \xE3\x80\x80")); }, {}, text},
      {"name keeps its blanks", [](RowCells& r) { r.set("lgHeader_Run", std::string(" Final ")); },
       [](auto& i) { i.name = " Final "; }},
      {"scheduled 0", [](RowCells& r) { r.set("lgHeader_DateTime", std::uint32_t{0}); },
       [](auto& i) { i.scheduled_at_unix_seconds.reset(); }},
      {"scheduled 4294967295", [](RowCells& r) { r.set("lgHeader_DateTime", std::uint32_t{4294967295u}); },
       [](auto& i) { i.scheduled_at_unix_seconds.reset(); }},
      {"scheduled 1", [](RowCells& r) { r.set("lgHeader_DateTime", std::uint32_t{1}); },
       [](auto& i) { i.scheduled_at_unix_seconds = 1; }},
      {"scheduled absent", [](RowCells& r) { r.erase("lgHeader_DateTime"); },
       [](auto& i) { i.scheduled_at_unix_seconds.reset(); }},
      {"scheduled as Int64", [](RowCells& r) { r.set("lgHeader_DateTime", std::int64_t{5}); }, {},
       protocol("invalid native scheduled date type")},
      {"start 0", [](RowCells& r) { r.set("lgHeader_StartTime", std::int64_t{0}); },
       [](auto& i) { i.start_time_local_us.reset(); }},
      {"start -1", [](RowCells& r) { r.set("lgHeader_StartTime", std::int64_t{-1}); },
       [](auto& i) { i.start_time_local_us.reset(); }},
      {"start at the largest value", [=](RowCells& r) { r.set("lgHeader_StartTime", max64); },
       [](auto& i) { i.start_time_local_us.reset(); }},
      {"start just below it", [=](RowCells& r) { r.set("lgHeader_StartTime", max64 - 1); },
       [=](auto& i) { i.start_time_local_us = max64 - 1; }},
      {"start absent", [](RowCells& r) { r.erase("lgHeader_StartTime"); },
       [](auto& i) { i.start_time_local_us.reset(); }},
      {"start as UInt32", [](RowCells& r) { r.set("lgHeader_StartTime", std::uint32_t{5}); }, {},
       protocol("invalid native start date type")},
      {"scheduled type checked before start type",
       [](RowCells& r) { r.set("lgHeader_StartTime", std::uint32_t{5}).set("lgHeader_DateTime", 1.0); }, {},
       protocol("invalid native scheduled date type")},
      {"another event", [](RowCells& r) { r.set("lgHeader_ParentEvent", std::string("Autumn Cup")); }, {},
       protocol("native event differs from configured event")},
      {"running, qualifying",
       [](RowCells& r) { r.set("lgHeader_IsRunning", std::int32_t{1}).set("lgHeader_RunType", std::string("Q")); },
       [](auto& i) {
         // IsRunning 1 gives `running` true, and RunType "Q" gives the qualifying kind.
         i.running = true;
         i.kind = SessionKind::Qualifying;
       }},
  };
}

// The identity that `native_run_identity` must return for the unedited row. Its times are the same
// noon values that `run_info()` writes.
TessilSourceRun usual_identity() {
  TessilSourceRun identity;
  identity.native_run_id = kRun;
  identity.name = "Final";
  identity.group_name = "Juniors";
  identity.kind = SessionKind::Race;
  identity.running = false;
  identity.scheduled_at_unix_seconds = noon_seconds(kEventStart);
  identity.start_time_local_us = noon_micros(kEventStart);
  return identity;
}

// The configured event name passed here is "Spring Cup", the same as the row's ParentEvent.
// Success cases compare the whole returned identity against the expected one.
TEST(Routing, NativeRunIdentity) {
  for (const IdentityCase& c : identity_cases()) {
    SCOPED_TRACE(c.name);
    RowCells cells = run_info();
    c.edit(cells);
    const auto identity = native_run_identity(view_of(cells), kRun, "Spring Cup");
    if (c.failure) {
      expect_outcome(identity, c.failure);
      continue;
    }
    ASSERT_TRUE(identity.has_value()) << identity.error().developer();
    TessilSourceRun expected = usual_identity();
    c.expect(expected);
    EXPECT_EQ(*identity, expected);
  }
}

// The scope holds run 1 ahead of the approved run 12, so the check has to pick run 12 out of
// several runs. The approved copy has the native path {40, 41}.
TessilEventScope approved_scope() {
  TessilEventScope s = scope("spring");
  TessilSourceRun approved = usual_identity();
  approved.native_identity = {40, 41};
  approved.running = true;  // not compared
  s.runs = {run(1, {40}), approved};
  return s;
}

// `edit` may change the approved scope, the row or both before `check_approved_scope` runs.
struct ScopeCase {
  std::string name;
  std::function<void(TessilEventScope&, RowCells&)> edit;
  std::optional<Failure> failure;
};

// Cases fix the date windows. A StartTime is accepted from 00:00 of the start date until just
// before 00:00 of the day after the end date. A DateTime is accepted one day wider on each side,
// from 2025-06-13 00:00 to 2025-06-16 23:59:59. A time just outside either window is rejected.
std::vector<ScopeCase> scope_cases() {
  const auto changed = protocol("native run identity changed since event approval");
  const auto start_differs = protocol("native run start date differs from approved event");
  const auto scheduled_differs = protocol("native scheduled date differs from approved event");
  const auto no_route = protocol("native source has no approved event route");
  // The approved run for `kRun` is the last run of `approved_scope()`.
  const auto approved = [](TessilEventScope& s) -> TessilSourceRun& { return s.runs.back(); };
  // Sets only the row's StartTime. The start value is never compared with the approved one, so
  // only its date window can fail. For example, kEventEnd plus 43,199,999,999 µs is
  // 23:59:59.999999 on 2025-06-15, the last instant accepted.
  const auto start_on = [](std::chrono::year_month_day day, std::int64_t offset_us = 0) {
    return [=](TessilEventScope&, RowCells& r) { r.set("lgHeader_StartTime", noon_micros(day) + offset_us); };
  };
  // Sets the row's DateTime and the approved run's schedule to the same value, so the identity
  // comparison still passes and only the date window is tested. Negative offsets stay positive
  // after the cast, since noon of these days is far above 43,200.
  const auto scheduled_on = [](std::chrono::year_month_day day, std::int64_t offset_s = 0) {
    return [=](TessilEventScope& s, RowCells& r) {
      const auto at = static_cast<std::uint32_t>(noon_seconds(day) + offset_s);
      r.set("lgHeader_DateTime", at);
      s.runs.back().scheduled_at_unix_seconds = at;
    };
  };
  // Builds a date from plain numbers for days other than the event's start and end.
  const auto sd = [](int y, unsigned m, unsigned d) {
    return std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  };
  return {
      {"the approved run", [](auto&, auto&) {}, std::nullopt},
      {"scope waiting", [](TessilEventScope& s, RowCells&) { s.routing_status = RoutingStatus::Waiting; }, no_route},
      {"scope without event", [](TessilEventScope& s, RowCells&) { s.event_id.clear(); }, no_route},
      {"route checked before the row",
       [](TessilEventScope& s, RowCells& r) {
         // A mismatch route together with a row that has no name reports `no_route`, so the route
         // is checked before any row cell is read.
         s.routing_status = RoutingStatus::Mismatch;
         r.erase("lgHeader_Run");
       },
       no_route},
      {"run of another event",
       [](TessilEventScope& s, RowCells&) { s.source_event_name = "Autumn Cup"; },
       protocol("native event differs from configured event")},
      {"run not approved", [](TessilEventScope& s, RowCells&) { s.runs.pop_back(); },
       protocol("native run is outside approved event scope")},
      {"renamed", [](auto&, RowCells& r) { r.set("lgHeader_Run", std::string("Final 2")); }, changed},
      {"another kind", [](auto&, RowCells& r) { r.set("lgHeader_RunType", std::string("Q")); }, changed},
      {"another group", [](auto&, RowCells& r) { r.set("lgHeader_Event", std::string("Seniors")); }, changed},
      {"group lost", [](auto&, RowCells& r) { r.erase("lgHeader_Event"); }, changed},
      {"approved without group takes any group",
       [=](TessilEventScope& s, RowCells& r) {
         // An approved run with no group accepts any group in the row. The reverse, a group
         // approved but missing from the row, fails as "group lost".
         approved(s).group_name.reset();
         r.set("lgHeader_Event", std::string("Seniors"));
       },
       std::nullopt},
      {"scheduled time moved", [](auto&, RowCells& r) { r.set("lgHeader_DateTime", noon_seconds(kEventStart) + 60); },
       changed},
      {"scheduled time lost", [](auto&, RowCells& r) { r.set("lgHeader_DateTime", std::uint32_t{0}); }, changed},
      {"approved without schedule takes one",
       [=](TessilEventScope& s, RowCells&) { approved(s).scheduled_at_unix_seconds.reset(); }, std::nullopt},
      {"start time value is not compared",
       [](auto&, RowCells& r) { r.set("lgHeader_StartTime", noon_micros(kEventEnd)); }, std::nullopt},
      {"start time lost", [](auto&, RowCells& r) { r.erase("lgHeader_StartTime"); }, changed},
      {"running state is not compared", [](auto&, RowCells& r) { r.set("lgHeader_IsRunning", std::int32_t{1}); },
       std::nullopt},
      {"bad start date of a matched scope", [](TessilEventScope& s, RowCells&) { s.start_date = "2025-06-31"; },
       protocol("invalid approved event calendar date")},
      {"start time on the end date", start_on(kEventEnd, 43'199'999'999), std::nullopt},
      {"start time on the day after", start_on(kEventEnd, 43'200'000'000), start_differs},
      {"start time on the start date", start_on(kEventStart, -43'200'000'000), std::nullopt},
      {"start time on the day before", start_on(kEventStart, -43'200'000'001), start_differs},
      {"start time beyond any calendar",
       [](auto&, RowCells& r) { r.set("lgHeader_StartTime", std::int64_t{9223372036854775806}); },
       protocol("invalid native run start date")},
      {"scheduled on the day before the start", scheduled_on(sd(2025, 6, 13), -43'200), std::nullopt},
      {"scheduled two days before the start", scheduled_on(sd(2025, 6, 12), 43'199), scheduled_differs},
      {"scheduled on the day after the end", scheduled_on(sd(2025, 6, 16), 43'199), std::nullopt},
      {"scheduled two days after the end", scheduled_on(sd(2025, 6, 17), -43'200), scheduled_differs},
      {"start date checked before the schedule",
       [=](TessilEventScope& s, RowCells& r) {
         // The schedule falls outside its window and so does the start, and the start's error is
         // the one reported.
         scheduled_on(sd(2025, 6, 1))(s, r);
         start_on(sd(2025, 6, 16))(s, r);
       },
       start_differs},
      {"undated run", [](TessilEventScope& s, RowCells& r) {
         // With no times on either side there is no date to check, and the run passes.
         s.runs.back().scheduled_at_unix_seconds.reset();
         s.runs.back().start_time_local_us.reset();
         r.erase("lgHeader_DateTime").erase("lgHeader_StartTime");
       },
       std::nullopt},
  };
}

// Each case gets a fresh approved scope and row. Any identity returned must carry `kRun`.
TEST(Routing, CheckApprovedScope) {
  for (const ScopeCase& c : scope_cases()) {
    SCOPED_TRACE(c.name);
    TessilEventScope s = approved_scope();
    RowCells cells = run_info();
    c.edit(s, cells);
    const auto identity = check_approved_scope(s, view_of(cells), kRun);
    expect_outcome(identity, c.failure);
    if (identity) {
      EXPECT_EQ(identity->native_run_id, kRun);
      EXPECT_TRUE(identity->native_identity.empty());  // the run set supplies the path
    }
  }
}

// A warmup binding accepts a practice or qualifying identity but not a race. Practice and
// qualifying do not accept each other, and a run with no binding accepts any kind.
TEST(Routing, CheckBindingKind) {
  struct Case {
    SessionKind identity;
    std::optional<SessionKind> bound;  // none: the run has no binding
    bool accepted;
  };
  const std::vector<Case> cases{
      {SessionKind::Race, SessionKind::Race, true},
      {SessionKind::Race, SessionKind::Qualifying, false},
      {SessionKind::Practice, SessionKind::Warmup, true},
      {SessionKind::Qualifying, SessionKind::Warmup, true},
      {SessionKind::Race, SessionKind::Warmup, false},
      {SessionKind::Practice, SessionKind::Qualifying, false},
      {SessionKind::Race, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(session_kind_name(c.identity)) + " bound as " +
                 (c.bound ? std::string(session_kind_name(*c.bound)) : "nothing"));
    // A custom binding for another run comes first, so a check that read bindings of other runs
    // would reject every case.
    std::vector<TessilBinding> bindings{{kRun + 1, "other", SessionKind::Custom, false}};
    if (c.bound) {
      bindings.push_back({kRun, "session", *c.bound, false});
      // This later binding always has the identity's kind, so each rejected case shows that it was
      // ignored.
      bindings.push_back({kRun, "later", c.identity, false});  // only the first binding of the run counts
    }
    expect_outcome(check_binding_kind(c.identity, bindings, kRun),
                   c.accepted ? std::nullopt : std::optional(protocol("configured and native run kinds differ")));
  }
}

// Only exact `YYYY-MM-DD` text naming a real date parses, including the leap day of 2024 and year
// 0000. An impossible day or month, unpadded or signed fields, surrounding blanks, other
// separators, stray characters and the empty string all give nullopt.
TEST(Routing, CalendarDates) {
  EXPECT_EQ(parse_calendar_date("2025-06-14"), std::chrono::sys_days{2025y / 6 / 14});
  EXPECT_EQ(parse_calendar_date("2024-02-29"), std::chrono::sys_days{2024y / 2 / 29});
  EXPECT_EQ(parse_calendar_date("0000-01-01"), std::chrono::sys_days{0y / 1 / 1});
  for (const char* text : {"2025-02-29", "2025-06-31", "2025-00-10", "2025-13-01", "2025-6-14", "25-06-14",
                           "+2025-06-14", "2025-06-14 ", " 2025-06-14", "2025/06/14", "2025-06-1x", ""}) {
    EXPECT_EQ(parse_calendar_date(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace tessil
