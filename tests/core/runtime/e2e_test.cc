// The whole collection runtime against the test service and the test Orbits
// server over loopback, in virtual time: what the service receives and what the
// operator is told.

#include "runtime/main_loop.h"

#include "service/model/snapshot.h"
#include "runtime/stop_signal.h"
#include "support/runtime_peers.h"
#include "support/slow_resolver.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace tessil {
namespace {

using namespace std::chrono_literals;
using test::ScriptedResponse;

struct SentSnapshot {
  Instant at;
  TessilSnapshot snapshot;
};

// The runtime on a thread of its own; the test drives virtual time and watches
// the peers and the events.
class RuntimeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    test::fill_meeting(orbits);
    test::serve_healthy(service);
    record_snapshots();
  }

  void TearDown() override {
    if (running()) stop();
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }

  // The service accepts every snapshot and keeps it, with the virtual time it arrived.
  void record_snapshots(ScriptedResponse answer = ScriptedResponse::json(
                            200, R"({"duplicate":false,"applied":true,"matched_count":2,"withheld_count":0,"message":""})")) {
    service.on("POST", "/api/v1/tessil/snapshots", [this, answer](const test::RecordedRequest& r) {
      auto snapshot = decode_document(r.body, std::type_identity<TessilSnapshot>{});
      EXPECT_TRUE(snapshot) << r.body;
      std::lock_guard lock(mutex);
      if (snapshot) snapshots.push_back({clock->now(), *snapshot});
      return answer;
    });
  }

  void start(CollectorConfig settings) {
    auto context = create_collector(std::move(settings), clock, io.get_executor());
    ASSERT_TRUE(context);
    collector_id = (*context)->collector_id.hyphenated();
    auto [sender, receiver] = make_stop_signal();
    stop_sender.emplace(std::move(sender));
    boost::asio::co_spawn(io, run_collector_runtime(std::move(*context), std::move(receiver), sink),
                          [this](std::exception_ptr e, Status status) {
                            EXPECT_FALSE(e);
                            outcome.set_value(status);
                          });
    thread = std::thread([this] { io.run(); });
  }
  void start() { start(test::loopback_settings(service, orbits)); }

  bool running() { return stop_sender.has_value() && !ended; }

  Status stop() {
    stop_sender->send(true);
    return wait_for_end();
  }
  Status wait_for_end() {
    if (finished.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the runtime did not end";
      std::abort();  // it still refers to this fixture
    }
    ended = true;
    return finished.get();
  }

  // Lets the runtime run until it waits, then moves virtual time to the end of that wait.
  Duration step() {
    auto d = clock->advance_to_next_sleeper();
    if (!d) ADD_FAILURE() << "the runtime never waited";
    return d.value_or(Duration::zero());
  }
  // Waits until the runtime sleeps again (its pass is over).
  void settle() {
    if (!clock->wait_for_sleeper()) ADD_FAILURE() << "the runtime never waited";
  }
  // Steps until `until` holds over the events, at most `limit` of virtual time.
  bool step_until(const std::function<bool()>& until, Duration limit = 5min) {
    const Instant end = clock->now() + limit;
    while (!until()) {
      if (clock->now() >= end) return false;
      settle();
      if (until()) return true;
      step();
    }
    return true;
  }

  std::vector<SentSnapshot> sent(std::uint32_t run_id) {
    std::lock_guard lock(mutex);
    std::vector<SentSnapshot> out;
    for (auto& s : snapshots)
      if (s.snapshot.native_run_id == run_id) out.push_back(s);
    return out;
  }
  std::size_t count(std::string_view tag) const {
    auto t = sink.tags();
    return std::count(t.begin(), t.end(), tag);
  }
  template <class Kind>
  std::vector<Kind> events_of() const {
    std::vector<Kind> out;
    for (const auto& e : sink.events())
      if (auto* k = e.as<Kind>()) out.push_back(*k);
    return out;
  }

  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  test::TestService service;
  test_orbits::OrbitsServer orbits;
  test::RecordingSink sink;
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;
  std::optional<StopSender> stop_sender;
  std::promise<Status> outcome;
  std::future<Status> finished = outcome.get_future();
  bool ended = false;
  std::string collector_id;
  std::mutex mutex;
  std::vector<SentSnapshot> snapshots;
};

TEST_F(RuntimeEndToEnd, FirstPassReadsTheConfigurationOpensOrbitsAndUploadsTheRunningRun) {
  start();
  // The service keeps the snapshot before it answers; the runtime reports the upload only once the answer is in.
  ASSERT_TRUE(step_until([&] { return !sent(test::kRunningRace).empty() && !events_of<event::Uploaded>().empty(); }));

  const auto requests = service.requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v1/tessil/config?collector_id=" + collector_id);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + test::kToken);
  EXPECT_GE(test::requests_to(service, "POST", "/api/v1/tessil/inventory").size(), 1u);
  EXPECT_EQ(orbits.connections(), 1);

  const auto snapshot = sent(test::kRunningRace).front().snapshot;
  EXPECT_EQ(snapshot.collector_id, collector_id);
  EXPECT_EQ(snapshot.source_event_key, "k-10");
  EXPECT_EQ(snapshot.event_id, "e-1");
  EXPECT_EQ(snapshot.run_name, "Race 1");
  EXPECT_TRUE(snapshot.running);
  EXPECT_EQ(snapshot.rows.size(), 2u);
  EXPECT_EQ(snapshot.laps.size(), 3u);

  const auto t = sink.tags();
  auto at = [&](std::string_view tag) { return std::find(t.begin(), t.end(), tag) - t.begin(); };
  EXPECT_LT(at("quenda_connected"), at("configuration_loaded"));
  EXPECT_LT(at("configuration_loaded"), at("orbits_read"));
  EXPECT_LT(at("orbits_read"), at("inventory"));
  EXPECT_LT(at("inventory"), at("uploaded"));
  EXPECT_EQ(events_of<event::Uploaded>().front().native_run_id, test::kRunningRace);
}

TEST_F(RuntimeEndToEnd, UnchangedSnapshotIsSentAgainOnlyAfterSixtySecondsAndAChangeAtOnce) {
  start();
  ASSERT_TRUE(step_until([&] { return !sent(test::kRunningRace).empty(); }));
  const Instant first = sent(test::kRunningRace).front().at;

  // Running, so read every poll interval; what it says has not changed.
  ASSERT_FALSE(step_until([&] { return sent(test::kRunningRace).size() > 1; }, first + 59s - clock->now()));
  EXPECT_GE(count("unchanged"), 30u);
  ASSERT_TRUE(step_until([&] { return sent(test::kRunningRace).size() > 1; }, 5s));
  const auto again = sent(test::kRunningRace).back();
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(again.at - first), 60s);

  // One more competitor: sent at the next read, not a minute later.
  orbits.set_run(test::kRunningRace,
                 test::dated_run_info_table({test::kRunningRace, test::kMeetingName, "R", 1, "Race 1"}, std::nullopt,
                                            test::kMeetingDate),
                 test::snapshot_results_table({1, 2, 3}), test::snapshot_lap_times_table({{1, 1}, {2, 2}, {3, 1}}));
  const Instant changed = clock->now();
  ASSERT_TRUE(step_until([&] { return sent(test::kRunningRace).size() > 2; }, 5s));
  EXPECT_LE(sent(test::kRunningRace).back().at - changed, 2s);
  EXPECT_EQ(sent(test::kRunningRace).back().snapshot.rows.size(), 3u);
}

TEST_F(RuntimeEndToEnd, CollectorInUseWaitsShowingTheHolderAndResumesWhenFreed) {
  const std::string lease =
      R"({"code":"tessil_connection_in_use","tessil_connection":{"owner_id":"5f0c6a2e-8d1b-4c3a-9e7f-1a2b3c4d5e6f",)"
      R"("expires_at":"2030-01-01T00:01:00Z","server_time":"2030-01-01T00:00:00Z"}})";
  for (int i = 0; i < 3; ++i) service.queue("GET", "/api/v1/tessil/config", ScriptedResponse::json(409, lease));
  start();
  ASSERT_TRUE(step_until([&] { return count("quenda_connected") > 0; }));

  const auto waiting = events_of<event::TessilConnectionWaiting>();
  ASSERT_EQ(waiting.size(), 3u);
  ASSERT_TRUE(waiting[0].owner);
  EXPECT_EQ(waiting[0].owner->owner_id, "5f0c6a2e-8d1b-4c3a-9e7f-1a2b3c4d5e6f");
  EXPECT_GE(waiting[0].retry_after_seconds, 1u);
  // Lease waiting is not an error of the runtime, nor does the pass call the service unavailable.
  EXPECT_EQ(count("error"), 0u);
  EXPECT_EQ(count("quenda_unavailable"), 0u);
  ASSERT_TRUE(step_until([&] { return !sent(test::kRunningRace).empty(); }));
}

TEST_F(RuntimeEndToEnd, RefusedTokenStopsWithoutReleasingTheLease) {
  service.on("GET", "/api/v1/tessil/config", ScriptedResponse::json(401, R"({"error":"unauthorized"})"));
  start();
  Status end = wait_for_end();
  ASSERT_FALSE(end);
  EXPECT_TRUE(innermost_error(end.error()).is(TessilError::Kind::Unauthorized));
  EXPECT_TRUE(test::requests_to(service, "DELETE", "/api/v1/tessil/lease").empty());
  EXPECT_EQ(sink.tags().back(), "stopped");
  for (const auto& line : sink.json_lines()) EXPECT_EQ(line.find(test::kToken), std::string::npos) << line;
}

TEST_F(RuntimeEndToEnd, NormalStopReleasesTheLeaseOnce) {
  start();
  ASSERT_TRUE(step_until([&] { return !sent(test::kRunningRace).empty(); }));
  settle();
  ASSERT_TRUE(stop());
  const auto deletes = test::requests_to(service, "DELETE", "/api/v1/tessil/lease");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].target, "/api/v1/tessil/lease?collector_id=" + collector_id);
  const auto released = events_of<event::LeaseRelease>();
  ASSERT_EQ(released.size(), 1u);
  EXPECT_TRUE(released[0].released);
  EXPECT_EQ(sink.tags().back(), "stopped");
  EXPECT_TRUE(orbits.wait_until([](const test_orbits::ServerLog& l) { return l.closed == l.accepted; }));
}

TEST_F(RuntimeEndToEnd, OrbitsDroppingTheConnectionBacksOffOneTwoFourSecondsThenReconnects) {
  start();
  ASSERT_TRUE(step_until([&] { return !sent(test::kRunningRace).empty(); }));
  settle();
  // Orbits goes away: the open connection ends and new ones are refused at the hello.
  orbits.set_handshake([](test_orbits::OrbitsPeer& peer, const test_orbits::HelloSeen&) { peer.close(); });
  orbits.close_all();
  const int before = orbits.connections();

  // Each Orbits failure announces the back-off that follows it.
  auto announced_backoffs = [&] {
    std::vector<std::uint64_t> announced;
    const auto events = sink.events();
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
      if (events[i].as<event::OrbitsUnavailable>() && events[i + 1].as<event::Retrying>())
        announced.push_back(events[i + 1].as<event::Retrying>()->seconds);
    }
    return announced;
  };
  // Waits for the announcements themselves: a failure can be seen before the runtime has announced its back-off.
  ASSERT_TRUE(step_until([&] { return announced_backoffs().size() >= 3; }, 2min));
  const auto announced = announced_backoffs();
  EXPECT_EQ((std::vector<std::uint64_t>(announced.begin(), announced.begin() + 3)),
            (std::vector<std::uint64_t>{1, 2, 4}));

  // Orbits is back: the next attempt opens a new session and reads again.
  orbits.set_handshake({});
  const std::size_t uploads = sent(test::kRunningRace).size();
  const std::size_t reads = count("orbits_read");
  ASSERT_TRUE(step_until([&] { return count("orbits_read") > reads && count("inventory") > 0; }, 2min));
  EXPECT_GT(orbits.connections(), before);
  ASSERT_TRUE(step_until([&] { return sent(test::kRunningRace).size() > uploads; }, 2min));
}

TEST_F(RuntimeEndToEnd, RoutingChangeIsAppliedOnTheNextPass) {
  start();
  ASSERT_TRUE(step_until([&] { return !sent(test::kRunningRace).empty(); }));
  settle();
  ASSERT_EQ(events_of<event::ConfigurationLoaded>().back().bound_runs, 2u);
  const int connections = orbits.connections();

  // The service now approves only the finished race and asks to observe only.
  test::serve_healthy(service, {.apply_timing = false, .runs = {test::kFinishedRace}});
  record_snapshots();
  const std::size_t loaded = count("configuration_loaded");
  step();
  ASSERT_TRUE(step_until([&] { return count("configuration_loaded") > loaded; }, 2s));
  const auto latest = events_of<event::ConfigurationLoaded>().back();
  EXPECT_EQ(latest.bound_runs, 1u);
  EXPECT_TRUE(latest.observe_only);
  EXPECT_TRUE(events_of<event::QuendaConnected>().back().observe_only);

  // The running race is no longer collected; the session was opened afresh.
  const std::size_t uploads = sent(test::kRunningRace).size();
  step_until([] { return false; }, 90s);
  EXPECT_EQ(sent(test::kRunningRace).size(), uploads);
  EXPECT_GT(orbits.log().view_requests.size(), 0u);
  EXPECT_GE(orbits.connections(), connections);
}

TEST_F(RuntimeEndToEnd, HistoricalRequestIsServedAndReported) {
  // The request names the run as the catalogue shows it, date included.
  std::string scope = test::scope_json({.runs = {test::kFinishedRace}});
  const std::string undated_run = R"("running":false})";
  scope.replace(scope.find(undated_run), undated_run.size(),
                R"("running":false,"scheduled_at_unix_seconds":)" + std::to_string(test::kMeetingDate) + "}");
  const std::string request =
      R"(,"historical_requests":[{"id":"h-1","revision":3,"scope":)" + scope + R"(,"completed_run_ids":[]}])";
  test::serve_healthy(service, {.extra = request});
  record_snapshots();
  start();
  auto historical = [&] {
    for (const auto& s : sent(test::kFinishedRace))
      if (s.snapshot.historical_sync_id == "h-1") return true;
    return false;
  };
  // The service keeps the snapshot before it answers; the runtime reports the upload once the answer is in.
  auto reported = [&] {
    const auto uploaded = events_of<event::Uploaded>();
    return std::any_of(uploaded.begin(), uploaded.end(),
                       [](const event::Uploaded& u) { return u.native_run_id == test::kFinishedRace; });
  };
  ASSERT_TRUE(step_until([&] { return historical() && reported(); }, 2min));
  for (const auto& s : sent(test::kFinishedRace)) {
    if (s.snapshot.historical_sync_id != "h-1") continue;
    EXPECT_EQ(s.snapshot.historical_sync_revision, 3u);
    EXPECT_EQ(s.snapshot.source_event_key, "k-10");
  }
}

TEST_F(RuntimeEndToEnd, UndatedRunIsDatedFromItsRunInfoAndThenCollected) {
  constexpr std::uint32_t kUndated = 104;
  orbits.set_runs({{test::kRunningRace, test::kMeetingEvent, "Race 1", 2, 1, 1, test::kMeetingDate},
                   {test::kFinishedRace, test::kMeetingEvent, "Race 102", 2, 0, 1, test::kMeetingDate},
                   {kUndated, test::kMeetingEvent, "Race 104", 2, 0, 1, 0}});
  orbits.set_run(kUndated,
                 test::dated_run_info_table({kUndated, test::kMeetingName, "R", 0, "Race 104"}, std::nullopt,
                                            test::kMeetingDate),
                 test::snapshot_results_table({9}), test::snapshot_lap_times_table({{11, 9}}));
  test::serve_healthy(service, {.runs = {test::kRunningRace, test::kFinishedRace, kUndated}});
  record_snapshots();
  start();
  ASSERT_TRUE(step_until([&] { return !sent(kUndated).empty(); }, 5min));
  // Its RunInfo was read before it was bound: the run set learned the date from it.
  const auto log = orbits.log();
  EXPECT_TRUE(std::any_of(log.view_requests.begin(), log.view_requests.end(), [](const auto& v) {
    return v.view == "lgView_RunInfo";
  }));
  EXPECT_EQ(sent(kUndated).front().snapshot.source_run_scheduled_at, test::kMeetingDate);
}

// ---- a stop abandons the pass where it stands

// The moment a request reached the service.
class Arrival {
 public:
  void mark() {
    {
      std::lock_guard lock(mutex_);
      seen_ = true;
    }
    changed_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return seen_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool seen_ = false;
};

struct HeldExchange {
  const char* name;
  std::string method;
  std::string path;
  test::ConfigurationSpec shape;
};

void PrintTo(const HeldExchange& c, std::ostream* out) { *out << c.name; }

class StopMidPass : public RuntimeEndToEnd, public ::testing::WithParamInterface<HeldExchange> {
 protected:
  // The service takes the request and never answers it; the test hears when it arrived.
  void hold(const HeldExchange& c) {
    test::serve_healthy(service, c.shape);
    service.on(c.method, c.path, [this](const test::RecordedRequest&) {
      arrival.mark();
      return ScriptedResponse{.status = 200, .delay = 1h};
    });
  }

  // Moves virtual time through the runtime's waits until the held request has
  // arrived; from then on the runtime waits on the service, not on the clock.
  bool run_until_arrival() {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!arrival.wait(0ms)) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      if (clock->wait_for_sleeper(20ms)) clock->advance_to_next_sleeper(0ms);
    }
    return true;
  }

  // The events reported from `from` on.
  std::vector<std::string> tags_from(std::size_t from) const {
    const auto t = sink.tags();
    return {t.begin() + static_cast<std::ptrdiff_t>(std::min(from, t.size())), t.end()};
  }

  Arrival arrival;
};

TEST_P(StopMidPass, ReportsNothingOfTheAbandonedExchange) {
  const HeldExchange& c = GetParam();
  hold(c);
  start();
  ASSERT_TRUE(run_until_arrival()) << "the " << c.name << " never reached the service";
  const std::size_t before_stop = sink.size();
  ASSERT_TRUE(stop());
  // The cancelled exchange is no failure of the service: the stop releases the lease and ends.
  EXPECT_EQ(tags_from(before_stop), (std::vector<std::string>{"lease_release", "stopped"}));
  EXPECT_EQ(count("quenda_unavailable"), 0u);
  ASSERT_EQ(events_of<event::LeaseRelease>().size(), 1u);
  EXPECT_TRUE(events_of<event::LeaseRelease>()[0].released);
}

INSTANTIATE_TEST_SUITE_P(
    HeldExchanges, StopMidPass,
    ::testing::Values(HeldExchange{"configuration read", "GET", "/api/v1/tessil/config", {}},
                      HeldExchange{"inventory upload", "POST", "/api/v1/tessil/inventory", {.protocol_version = 1}},
                      HeldExchange{"snapshot upload", "POST", "/api/v1/tessil/snapshots", {}}),
    [](const ::testing::TestParamInfo<HeldExchange>& info) {
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

TEST_F(RuntimeEndToEnd, StopDuringTheOrbitsHostLookupEndsAtOnce) {
  test::SlowResolver slow(8s);
  CollectorConfig settings = test::loopback_settings(service, orbits);
  settings.orbits_host = test::slow_host("orbits");
  start(std::move(settings));
  ASSERT_TRUE(slow.wait_for_begun(1));
  const std::size_t before_stop = sink.size();
  const auto stopping = std::chrono::steady_clock::now();
  ASSERT_TRUE(stop());
  const auto took = std::chrono::steady_clock::now() - stopping;
  RecordProperty("stop_during_lookup_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(slow.held(), 1u) << "the stop waited for the resolver";
  const auto tags = sink.tags();
  EXPECT_EQ((std::vector<std::string>(tags.begin() + static_cast<std::ptrdiff_t>(before_stop), tags.end())),
            (std::vector<std::string>{"native_traffic", "lease_release", "stopped"}));
  EXPECT_EQ(orbits.connections(), 0);
}

}  // namespace
}  // namespace tessil
