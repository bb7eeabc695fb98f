/*
 * Drives the collector runtime loop with scripted passes under a manual clock, and checks its
 * events, retry waits and the lease release sent when it stops. The MainLoop fixture starts
 * detail::run_main_loop on a thread of its own, and each pass takes the next Step of the script. A
 * test moves virtual time with next_wait, waits for a hanging pass with until_hanging, sends the
 * stop, then collects the status with finish. A TestService answers the release DELETE, with 204
 * by default. A test must send the stop before finish unless the run ends on its own, since a run
 * whose script is used up hangs in its next pass.
 */
#include "runtime/main_loop.h"

#include "runtime/main_loop_detail.h"
#include "support/manual_clock.h"
#include "support/recording_sink.h"
#include "support/test_service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessil {
namespace {

using namespace std::chrono_literals;
using test::ScriptedResponse;
using test::TestService;
using Kind = TessilError::Kind;
using Tags = std::vector<std::string>;

// Token given to the collector; several tests check that it is replaced by [REDACTED] in emitted
// text.
constexpr std::string_view kToken = "loop-token-5a7c";
// Long enough that nothing under test reaches it. A hanging pass sleeps this long, and a wait of
// this length ends only when the stop cuts it short.
constexpr auto kForever = 1000h;
// How long the test waits for an event before it calls the runtime stuck. Only a
// bound against hanging: every wait ends at its event, long before.
constexpr auto kStuck = 60s;

// A failure of the transport itself; the tests expect it to be retried with the doubling delay.
TessilError io_failure() { return TessilError::io(std::make_error_code(std::errc::connection_refused)); }
// Wraps a status and its classification as the failure of a configuration read, in the form a pass
// reports it.
TessilError config_refused(std::uint16_t status, TessilError source, std::string body = "") {
  return operation_error("GET api/v1/tessil/config", TessilError::response(status, std::move(body), source));
}
// Expected to end the run at once, without a release.
TessilError unauthorized() { return config_refused(401, TessilError::unauthorized()); }
// Expected to wait 5 s without an error and without touching the retry delay.
TessilError in_use() { return config_refused(409, TessilError::conflict(ConflictCode::CollectorInUse)); }

// What one scripted pass does: answer at once, or hang until abandoned.
struct Step {
  std::optional<Result<Duration>> outcome;  // none: hangs
  // When set, the pass creates a native client; after that the runtime reports native traffic.
  bool make_native_client = false;
  bool stop_as_it_ends = false;  // the stop comes as the pass hands in its answer
};
// A succeeding pass whose answer is the wait before the next pass.
Step ok(Duration d, bool native = false) { return {Result<Duration>(d), native}; }
Step fail(TessilError e) { return {Result<Duration>(std::move(e)), false}; }
Step hang() { return {std::nullopt, false}; }
// The stop is sent from inside the pass, just before it returns this answer.
Step ok_as_the_stop_comes(Duration d) { return {Result<Duration>(d), false, true}; }

// Runs the runtime on a thread of its own with scripted passes, virtual time
// and the test service behind the lease release.
class MainLoop : public ::testing::Test {
 protected:
  // Every release succeeds unless a test sets another answer. The release tests rely on queued
  // answers being served before this one.
  MainLoop() { service.on("DELETE", "/api/v1/tessil/lease", ScriptedResponse{.status = 204}); }

  // Stops the context so that a runtime still hanging, for instance after a failed assertion, lets
  // the join return.
  ~MainLoop() override {
    if (runner.joinable()) {
      io.stop();
      runner.join();
    }
  }

  // Runs once per test. The runtime is spawned only after the script is in place, so the first
  // pass already sees it.
  void start(std::vector<Step> steps) {
    script.assign(steps.begin(), steps.end());
    auto config = build_collector_config(service.origin(), std::string(kToken), "127.0.0.1", 9);
    ASSERT_TRUE(config);
    auto context = create_collector(std::move(*config), clock, io.get_executor());
    ASSERT_TRUE(context);
    // Kept to check the query of the release DELETE.
    collector_id = (*context)->collector_id.hyphenated();
    // Runs on the runtime thread. The count goes up before any hang, so a pass that is abandoned
    // still counts.
    auto pass = [this](CollectorContext& c, EventSink&) -> boost::asio::awaitable<Result<Duration>> {
      Step step = next_step();
      ++passes;
      if (step.make_native_client) native_client(c);
      if (step.stop_as_it_ends) sender.send(true);
      if (!step.outcome) {
        // Hangs outside virtual time, so that the runtime's own waits are the only sleepers.
        boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, kForever);
        {
          // hanging is read by until_hanging on the test thread, so it is set under the mutex
          // before the notify.
          std::lock_guard lock(mutex);
          hanging = true;
        }
        hanging_changed.notify_all();
        boost::system::error_code ec;
        // When the runtime abandons the pass, this wait ends with an error code that
        // redirect_error captures, so no exception escapes the coroutine.
        co_await never.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        co_return TessilError::timeout();
      }
      co_return *step.outcome;
    };
    // The handler fills the promise with the run's status, or with its exception, which future.get
    // in finish rethrows.
    boost::asio::co_spawn(io,
                          detail::run_main_loop(std::move(*context), std::move(receiver), sink, pass),
                          [this](std::exception_ptr e, Status status) {
                            if (e) result.set_exception(e);
                            else result.set_value(status);
                          });
    // The io_context runs here until the runtime ends or the destructor stops it.
    runner = std::thread([this] { io.run(); });
  }

  Step next_step() {
    // Locked because the test thread fills the script while the runtime thread takes from it. A
    // used-up script yields hang(), so the loop never runs on by itself.
    std::lock_guard lock(mutex);
    if (script.empty()) return hang();
    Step s = script.front();
    script.pop_front();
    return s;
  }

  // Advances virtual time through the next wait the runtime makes.
  Duration next_wait() {
    // Returns how far time was moved; it is empty if no sleeper appeared within kStuck, and the
    // test then fails with a zero result.
    auto d = clock->advance_to_next_sleeper(kStuck);
    EXPECT_TRUE(d) << "the runtime never waited";
    return d.value_or(Duration::zero());
  }

  // Waits until the hanging pass (the last step) has begun.
  void until_hanging() {
    std::unique_lock lock(mutex);
    // The predicate covers spurious wakeups and a pass that hung before this wait began.
    ASSERT_TRUE(hanging_changed.wait_for(lock, kStuck, [this] { return hanging; })) << "no pass hung";
  }

  // Waits for the runtime to end. Time stands still meanwhile: the lease release
  // is limited in virtual time, so moving time while its DELETE is on the wire
  // would time the attempt out and send a second one. A test that wants the
  // release to wait moves time itself.
  Status finish() {
    // A promise's future can be taken only once, so finish is called at most once per test.
    auto future = result.get_future();
    if (future.wait_for(kStuck) != std::future_status::ready) {
      ADD_FAILURE() << "runtime did not end";
      std::abort();  // it still refers to this fixture
    }
    runner.join();
    return future.get();
  }

  // Counts the release attempts the service saw, whatever their answers.
  std::size_t deletes() const {
    std::size_t n = 0;
    for (const auto& r : service.requests()) n += r.method == "DELETE";
    return n;
  }

  // Goes to the innermost error, so the kind is the cause rather than the operation wrapper.
  TessilError::Kind final_kind(const Status& s) { return innermost_error(s.error()).kind(); }

  // Only the retrying lines, in order; waits after successful passes emit none.
  std::vector<std::string> retry_seconds() const {
    std::vector<std::string> out;
    for (const auto& line : sink.json_lines()) {
      if (line.starts_with(R"({"event":"retrying")")) out.push_back(line);
    }
    return out;
  }

  // One entry per release attempt, in order.
  std::vector<event::LeaseRelease> releases() const {
    std::vector<event::LeaseRelease> out;
    for (const auto& e : sink.events()) {
      if (auto r = e.as<event::LeaseRelease>()) out.push_back(*r);
    }
    return out;
  }

  TestService service;
  boost::asio::io_context io;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  test::RecordingSink sink;
  // Declared before sender and receiver, which are initialised from it: members initialise in
  // declaration order.
  std::pair<StopSender, StopReceiver> signal = make_stop_signal();
  StopSender& sender = signal.first;
  StopReceiver receiver = std::move(signal.second);
  std::mutex mutex;
  std::deque<Step> script;
  std::condition_variable hanging_changed;
  bool hanging = false;
  // Atomic because the pass increments it on the runtime thread while the test reads it.
  std::atomic<int> passes{0};
  std::string collector_id;
  std::promise<Status> result;
  std::thread runner;
};

TEST_F(MainLoop, StopBeforeTheFirstPassReleasesNothing) {
  // The stop is already set when the runtime starts, so no pass runs, and without a pass nothing
  // is released.
  sender.send(true);
  start({ok(1s)});
  EXPECT_TRUE(finish());
  EXPECT_EQ(sink.tags(), Tags{"stopped"});
  EXPECT_EQ(passes, 0);
  EXPECT_EQ(deletes(), 0u);
}

TEST_F(MainLoop, SenderGoneCountsAsStop) {
  { StopSender gone = std::move(sender); }
  start({ok(1s)});
  EXPECT_TRUE(finish());
  EXPECT_EQ(sink.tags(), Tags{"stopped"});
  EXPECT_EQ(deletes(), 0u);
}

TEST_F(MainLoop, StopDuringAPassAbandonsItAndReleasesTheLease) {
  // The first pass makes a native client and asks for no wait; the second hangs until the stop
  // abandons it.
  start({ok(0s, true), hang()});
  until_hanging();
  sender.send(true);
  EXPECT_TRUE(finish());
  // The traffic of the first pass was reported; at the end it is not yet due again.
  EXPECT_EQ(sink.tags(), (Tags{"native_traffic", "lease_release", "stopped"}));
  ASSERT_EQ(releases().size(), 1u);
  EXPECT_TRUE(releases()[0].released);
  EXPECT_EQ(releases()[0].attempts, 1);
  EXPECT_EQ(releases()[0].message, "Tessil connection released.");
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "DELETE");
  // The release names this collector in its query.
  EXPECT_EQ(requests[0].target, "/api/v1/tessil/lease?collector_id=" + collector_id);
}

TEST_F(MainLoop, StopDuringTheWaitReleasesTheLease) {
  start({ok(30s)});
  // Waits until the runtime sleeps in its 30 s wait, without moving time, so the stop must cut
  // that wait short.
  ASSERT_TRUE(clock->wait_for_sleeper());
  sender.send(true);
  EXPECT_TRUE(finish());
  EXPECT_EQ(sink.tags(), (Tags{"lease_release", "stopped"}));
  EXPECT_EQ(passes, 1);
}

// The stop reaches the pass's watch for it after the pass has answered: the pass
// wins the race, and its abandoned watch has taken the stop.
TEST_F(MainLoop, StopThatComesAsThePassEndsIsNotLostInTheWait) {
  // The answer asks for a 1000 h wait and time never moves, so finish returns only if the stop
  // taken during the pass ends the run.
  start({ok_as_the_stop_comes(kForever)});
  EXPECT_TRUE(finish());
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(sink.tags(), (Tags{"lease_release", "stopped"}));
  EXPECT_EQ(deletes(), 1u);
}

TEST_F(MainLoop, RetryDelayDoublesAndResetsAfterSuccess) {
  // Three failures, a success asking for 10 s, one more failure, then a hang.
  start({fail(io_failure()), fail(io_failure()), fail(io_failure()), ok(10s), fail(io_failure()), hang()});
  std::vector<Duration> waits;
  for (int i = 0; i < 5; ++i) waits.push_back(next_wait());
  until_hanging();
  sender.send(true);
  EXPECT_TRUE(finish());
  // The failure delay doubles through 1, 2 and 4 s, the success waits its own 10 s, and the next
  // failure is back at 1 s.
  EXPECT_EQ(waits, (std::vector<Duration>{1s, 2s, 4s, 10s, 1s}));
  // Only failure waits are announced as retrying: four lines, none for the 10 s.
  EXPECT_EQ(retry_seconds(),
            (std::vector<std::string>{R"({"event":"retrying","seconds":1})", R"({"event":"retrying","seconds":2})",
                                      R"({"event":"retrying","seconds":4})",
                                      R"({"event":"retrying","seconds":1})"}));
  EXPECT_EQ(sink.tags(), (Tags{"error", "retrying", "error", "retrying", "error", "retrying", "error", "retrying",
                               "lease_release", "stopped"}));
}

TEST_F(MainLoop, RetryDelayStopsAt60Seconds) {
  // Doubling from 1 s would give 64 s at the seventh wait; the delay is held at 60 s from there
  // on.
  start(std::vector<Step>(8, fail(io_failure())));
  std::vector<Duration> waits;
  for (int i = 0; i < 8; ++i) waits.push_back(next_wait());
  until_hanging();
  sender.send(true);
  EXPECT_TRUE(finish());
  EXPECT_EQ(waits, (std::vector<Duration>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}));
}

TEST_F(MainLoop, CollectorInUseWaitsWithoutAnErrorOrChangingTheRetryDelay) {
  start({fail(io_failure()), fail(in_use()), fail(io_failure()), hang()});
  std::vector<Duration> waits;
  for (int i = 0; i < 3; ++i) waits.push_back(next_wait());
  until_hanging();
  sender.send(true);
  EXPECT_TRUE(finish());
  // The in-use answer waits 5 s and the next failure waits 2 s, so the in-use answer neither
  // doubled nor reset the delay.
  EXPECT_EQ(waits, (std::vector<Duration>{1s, 5s, 2s}));
  EXPECT_EQ(sink.tags(), (Tags{"error", "retrying", "tessil_connection_waiting", "retrying", "error", "retrying",
                               "lease_release", "stopped"}));
}

TEST_F(MainLoop, RefusedTokenEndsWithoutRelease) {
  start({fail(unauthorized())});
  // The run ends after the first pass without a stop being sent.
  Status status = finish();
  ASSERT_FALSE(status);
  EXPECT_EQ(final_kind(status), Kind::Unauthorized);
  // No retrying and no lease_release: a refused token is final and nothing is released.
  EXPECT_EQ(sink.tags(), (Tags{"error", "stopped"}));
  EXPECT_EQ(deletes(), 0u);
}

TEST_F(MainLoop, ConfigurationErrorEndsAndReleases) {
  start({fail(TessilError::configuration("invalid run IDs or poll interval"))});
  Status status = finish();
  ASSERT_FALSE(status);
  EXPECT_EQ(final_kind(status), Kind::Configuration);
  EXPECT_EQ(sink.tags(), (Tags{"error", "lease_release", "stopped"}));
  // Unlike the refused token, a configuration error ends the run with a release.
  EXPECT_EQ(deletes(), 1u);
}

TEST_F(MainLoop, ErrorEventsKeepTheTokenOut) {
  // A 400 whose body holds the token; the pass's error is the first event emitted.
  start({fail(config_refused(400, TessilError::server(400), "bad token " + std::string(kToken))), hang()});
  next_wait();
  until_hanging();
  sender.send(true);
  EXPECT_TRUE(finish());
  auto lines = sink.json_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].find(kToken), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("bad token [REDACTED]"), std::string::npos) << lines[0];
}

TEST_F(MainLoop, NativeTrafficAtMostOnceAMinute) {
  // Passes at 0, 30 and 60 s, then one that hangs at 90 s; the client exists from the first.
  start({ok(30s, true), ok(30s), ok(30s), hang()});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(next_wait(), 30s);
  until_hanging();
  sender.send(true);
  EXPECT_TRUE(finish());
  // Traffic is reported at 0 and 60 s. The pass at 30 s falls within a minute of the first, and
  // the run stops before 120 s.
  EXPECT_EQ(sink.tags(), (Tags{"native_traffic", "native_traffic", "lease_release", "stopped"}));
}

TEST_F(MainLoop, NoNativeClientNoTraffic) {
  // Passes 70 s apart would each be due, so the absence of traffic comes from there being no
  // native client.
  start({ok(70s), ok(70s), hang()});
  next_wait();
  next_wait();
  until_hanging();
  sender.send(true);
  EXPECT_TRUE(finish());
  EXPECT_EQ(sink.tags(), (Tags{"lease_release", "stopped"}));
}

// The runtime has one form, the one the desktop starts: no pass of the caller's
// choosing and no mode that ends after one pass (after a collector-in-use answer
// it would announce a wait and then release).
template <class... Arguments>
concept StartsTheRuntime = requires(Arguments&&... arguments) {
  run_collector_runtime(std::forward<Arguments>(arguments)...);
};
// The form described above: context, stop receiver and sink.
static_assert(StartsTheRuntime<std::unique_ptr<CollectorContext>, StopReceiver, EventSink&>);
// An extra flag, alone or with a caller's pass, is not accepted.
static_assert(!StartsTheRuntime<std::unique_ptr<CollectorContext>, StopReceiver, EventSink&, bool>);
static_assert(!StartsTheRuntime<std::unique_ptr<CollectorContext>, StopReceiver, EventSink&, bool,
                                std::function<boost::asio::awaitable<Result<Duration>>(CollectorContext&, EventSink&)>>);

// ---- the lease release at the end

class LeaseRelease : public MainLoop {
 protected:
  // One pass, then a stop while the second hangs: the release follows.
  void stop_after_a_pass() {
    // The hang keeps the runtime inside a pass, so the stop abandons it and leads straight to the
    // release.
    start({ok(0s), hang()});
    until_hanging();
    sender.send(true);
  }
};

TEST_F(LeaseRelease, ServerErrorIsRetriedOnceAfter250Milliseconds) {
  // Queued answers are used first, in order. The 204 is never reached, because only two attempts
  // are made.
  service.queue("DELETE", "/api/v1/tessil/lease", ScriptedResponse{.status = 503});
  service.queue("DELETE", "/api/v1/tessil/lease", ScriptedResponse{.status = 503});
  service.queue("DELETE", "/api/v1/tessil/lease", ScriptedResponse{.status = 204});
  stop_after_a_pass();
  // Waits for the first attempt's event before moving time, so that attempt has ended and the next
  // sleeper is the 250 ms pause rather than an attempt deadline.
  ASSERT_TRUE(sink.wait_for_count(1, kStuck));
  EXPECT_EQ(next_wait(), 250ms);
  EXPECT_TRUE(finish());
  auto r = releases();
  ASSERT_EQ(r.size(), 2u);
  // Each attempt is reported on its own with its count; the first message names the request and
  // its status.
  EXPECT_FALSE(r[0].released);
  EXPECT_EQ(r[0].attempts, 1);
  EXPECT_NE(r[0].message.find("DELETE api/v1/tessil/lease?collector_id=" + collector_id), std::string::npos);
  EXPECT_NE(r[0].message.find("HTTP 503"), std::string::npos) << r[0].message;
  EXPECT_FALSE(r[1].released);
  EXPECT_EQ(r[1].attempts, 2);
  EXPECT_EQ(deletes(), 2u);
  // After two failed attempts the run still ends with stopped.
  EXPECT_EQ(sink.tags().back(), "stopped");
}

TEST_F(LeaseRelease, RetrySucceeds) {
  // One 502, then the default 204.
  service.queue("DELETE", "/api/v1/tessil/lease", ScriptedResponse{.status = 502});
  stop_after_a_pass();
  ASSERT_TRUE(sink.wait_for_count(1, kStuck));
  EXPECT_EQ(next_wait(), 250ms);
  EXPECT_TRUE(finish());
  auto r = releases();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(r[1].released);
  EXPECT_EQ(r[1].message, "Tessil connection released.");
}

TEST_F(LeaseRelease, DroppedConnectionIsRetried) {
  // The connection is dropped without an answer, which is also retried.
  service.queue("DELETE", "/api/v1/tessil/lease", ScriptedResponse{.drop = true});
  stop_after_a_pass();
  ASSERT_TRUE(sink.wait_for_count(1, kStuck));
  EXPECT_EQ(next_wait(), 250ms);
  EXPECT_TRUE(finish());
  auto r = releases();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_FALSE(r[0].released);
  EXPECT_NE(r[0].message.find("Tessil HTTP request failed"), std::string::npos) << r[0].message;
  EXPECT_TRUE(r[1].released);
}

TEST_F(LeaseRelease, TimeOutIsReportedAndRetried) {
  // Every answer is delayed past the attempt deadline, so each attempt times out.
  service.on("DELETE", "/api/v1/tessil/lease", ScriptedResponse{.status = 204, .delay = 30s});
  stop_after_a_pass();
  // Attempt deadline of 2 s, pause of 250 ms, then the second attempt's 2 s deadline; no third
  // attempt follows.
  EXPECT_EQ(next_wait(), 2s);
  EXPECT_EQ(next_wait(), 250ms);
  EXPECT_EQ(next_wait(), 2s);
  EXPECT_TRUE(finish());
  auto r = releases();
  ASSERT_EQ(r.size(), 2u);
  for (const auto& attempt : r) {
    EXPECT_FALSE(attempt.released);
    EXPECT_EQ(attempt.message, "DELETE api/v1/tessil/lease: native operation exceeded its deadline");
  }
  EXPECT_EQ(r[1].attempts, 2);
}

TEST_F(LeaseRelease, RefusalsAreNotRetried) {
  struct Case {
    const char* name;
    ScriptedResponse answer;
  };
  // Answers that are not retried: a 409 with another code, a 401, a 404, and a 200 with a body.
  const Case cases[] = {
      {"409", ScriptedResponse::json(409, R"({"code":"lease_expired"})")},
      {"401", ScriptedResponse{.status = 401}},
      {"404", ScriptedResponse{.status = 404}},
      {"200 with an object", ScriptedResponse::json(200, "{}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own service and io_context, run on this thread for at most kStuck.
    TestService refusing;
    refusing.on("DELETE", "/api/v1/tessil/lease", c.answer);
    boost::asio::io_context local;
    auto config = build_collector_config(refusing.origin(), std::string(kToken), "127.0.0.1", 9);
    ASSERT_TRUE(config);
    // The fixture's clock is shared but never advanced here. A retry would wait on it and leave
    // status unset.
    auto context = create_collector(std::move(*config), clock, local.get_executor());
    ASSERT_TRUE(context);
    auto stop_signal = make_stop_signal();
    StopSender& stop_sender = stop_signal.first;
    test::RecordingSink events;
    std::optional<Status> status;
    // One pass, during which collection is stopped.
    auto once = [&](CollectorContext&, EventSink&) -> boost::asio::awaitable<Result<Duration>> {
      // The only pass sends the stop and asks for no wait, so the release follows at once.
      stop_sender.send(true);
      co_return 0s;
    };
    boost::asio::co_spawn(local, detail::run_main_loop(std::move(*context), std::move(stop_signal.second), events, once),
                          [&](std::exception_ptr, Status s) { status = s; });
    // Returns once the spawned run ends and the context runs out of work, or after kStuck.
    local.run_for(kStuck);
    ASSERT_TRUE(status);
    // A refused release does not turn the run's status into a failure.
    EXPECT_TRUE(*status);
    EXPECT_EQ(events.tags(), (Tags{"lease_release", "stopped"}));
    const auto recorded = events.events();
    auto r = recorded[0].as<event::LeaseRelease>();
    EXPECT_FALSE(r->released);
    EXPECT_EQ(r->attempts, 1);
    EXPECT_EQ(refusing.requests().size(), 1u);
  }
}

TEST_F(LeaseRelease, MessageKeepsTheTokenOut) {
  // A 400 is not retried, so there is one attempt; its message quotes the body with the token
  // replaced.
  service.on("DELETE", "/api/v1/tessil/lease",
             ScriptedResponse::json(400, R"({"detail":"token )" + std::string(kToken) + R"( unknown"})"));
  stop_after_a_pass();
  EXPECT_TRUE(finish());
  auto r = releases();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].message.find(kToken), std::string::npos) << r[0].message;
  EXPECT_NE(r[0].message.find("token [REDACTED] unknown"), std::string::npos) << r[0].message;
}

}  // namespace
}  // namespace tessil
