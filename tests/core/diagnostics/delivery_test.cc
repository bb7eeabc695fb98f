#include "diagnostics/delivery.h"

#include "desktop/async_runtime.h"
#include "service/collector_config.h"
#include "desktop/local_time.h"
#include "diagnostics/outbox.h"
#include "diagnostics/outbox_link.h"
#include "outbox_fixture.h"
#include "support/manual_clock.h"
#include "support/test_service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <thread>

namespace tessil::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kRoute = "/api/v1/tessil/diagnostics";
const std::string kTokenA = std::string(64, 'a');
const std::string kTokenB = std::string(60, 'b') + "beef";
const Pairing kPairingA = test_pairing("6f1c1a5e-8d8b-4c59-9d27-0a1b2c3d4e5f");
const Pairing kPairingB = test_pairing("11111111-2222-4333-8444-555555555555");

std::string bearer_of(const RecordedRequest& r) { return r.header("authorization").value_or(""); }

std::size_t requests_with_token(const TestService& service, const std::string& token) {
  auto requests = service.requests();
  return static_cast<std::size_t>(std::count_if(
      requests.begin(), requests.end(), [&](const RecordedRequest& r) { return bearer_of(r) == "Bearer " + token; }));
}

// The delivery task on a runtime thread of its own, in virtual time, with the
// real disk thread and the test service.
class DeliveryTest : public ::testing::Test {
 protected:
  DeliveryTest() {
    ControllerState state;
    state.outbox = start_diagnostics_disk_worker(dir());
    controller_.emplace(temp_.path(), std::move(state), io_.get_executor());
    runner_ = std::thread([this] { io_.run(); });
  }
  ~DeliveryTest() override {
    controller_->lock()->closing = true;
    if (started_) {
      // The task ends at the first tick that finds the controller closing.
      for (int i = 0; i < 50 && ended_.wait_for(0s) != std::future_status::ready; ++i) {
        clock_->advance(1h);
        ended_.wait_for(100ms);
      }
      EXPECT_EQ(ended_.wait_for(0s), std::future_status::ready) << "the delivery task did not end";
    }
    work_.reset();
    io_.stop();
    runner_.join();
  }

  fs::path dir() const { return temp_.path() / "diagnostics"; }
  DiagnosticsHandle handle() { return controller_->lock()->outbox; }

  DeliveryOptions options() {
    DeliveryOptions o;
    o.clock = clock_;
    o.open_credential = [origin = service_.origin()](Pairing pairing, fs::path) -> TextResult<CollectorConfig> {
      const std::string& token = pairing.credential == kPairingA.credential ? kTokenA : kTokenB;
      return build_collector_config(origin, token, "orbits.local", 50000).value();
    };
    return o;
  }

  void start() { start(options()); }
  void start(DeliveryOptions o) {
    started_ = true;
    boost::asio::co_spawn(io_, run_diagnostics_delivery(*controller_, std::move(o)),
                          [done = std::make_shared<std::promise<void>>(std::move(end_))](std::exception_ptr) {
                            done->set_value();
                          });
  }
  bool ended(std::chrono::milliseconds within) { return ended_.wait_for(within) == std::future_status::ready; }

  void record(const Pairing& pairing, std::string message) {
    record_diagnostic(handle(), pairing, local_timestamp_now(), "info", message);
  }
  // Waits until the disk thread has stored everything recorded so far.
  void persist() {
    boost::asio::io_context io;
    ASSERT_EQ(await_result(io, flush_outbox(handle()), 5s), std::nullopt);
  }

  // Lets the current cycle end (the task then sleeps until its next tick).
  void cycle_done() { ASSERT_TRUE(clock_->wait_for_sleeper(10s)); }
  // Moves to the next tick and lets that cycle end; returns the virtual time moved.
  Duration next_cycle() {
    auto step = clock_->advance_to_next_sleeper(10s);
    EXPECT_TRUE(step);
    cycle_done();
    return step.value_or(Duration::zero());
  }

  std::vector<std::string> activity() {
    std::vector<std::string> out;
    for (const auto& d : controller_->lock()->activity) out.push_back(d.message);
    return out;
  }

  // Every message of every entry stored in the outbox's folder.
  std::string stored_messages() {
    std::string all;
    for (const Segment& s : segments_on_disk(dir())) {
      for (const auto& e : s.batch.entries) all += e.message + "\n";
    }
    return all;
  }

  // Destroyed in reverse: the runtime's io_context goes after everything that
  // runs on it or refers to it.
  OutboxTempDir temp_;
  TestService service_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::shared_ptr<tessil::testing::ManualClock> clock_ = std::make_shared<tessil::testing::ManualClock>();
  std::optional<Controller> controller_;
  std::thread runner_;
  bool started_ = false;
  std::promise<void> end_;
  std::future<void> ended_ = end_.get_future();
};

TEST_F(DeliveryTest, SegmentsGoEachWithItsOwnTokenAndVersionAndAreRemovedWhenAccepted) {
  // The fixture's disk thread reads the folder once it runs; a flush makes sure
  // it has, so that it never meets the file below half written.
  persist();
  // A segment left by an earlier program version.
  Segment old;
  old.pairing = kPairingA;
  old.id = "20260101000000000000000-earlier";
  old.captured_at = utc_timestamp_offset(std::chrono::system_clock::now());
  old.batch = {"earlier", "1.30.0", {{4, local_timestamp_now(), "info", "from before"}}, {}};
  fs::create_directories(dir());
  write_text(dir() / (old.id + ".json"), write_segment_json(old));
  // The worker read the folder when it started; a fresh one loads the file.
  {
    ControllerState state;
    state.outbox = start_diagnostics_disk_worker(dir());
    *controller_ = Controller(temp_.path(), std::move(state), io_.get_executor());
  }
  service_.on("POST", std::string(kRoute), ScriptedResponse::json(200, "{}"));
  record(kPairingA, "Connection saved.");
  record(kPairingB, "Orbits connected.");
  persist();
  ASSERT_EQ(segments_on_disk(dir()).size(), 3u);

  start();
  cycle_done();
  // The first cycle runs at once: the newest segment, then the oldest.
  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(bearer_of(requests[0]), "Bearer " + kTokenB);
  EXPECT_EQ(requests[0].header("x-quenda-tessil-version"), TESSIL_VERSION);
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_NE(requests[0].body.find("Orbits connected."), std::string::npos);
  EXPECT_EQ(bearer_of(requests[1]), "Bearer " + kTokenA);
  EXPECT_EQ(requests[1].header("x-quenda-tessil-version"), "1.30.0");
  EXPECT_EQ(requests[1].body, batch_json(old.batch));

  // At most two a cycle: the third waits for the next tick, 5 s later.
  EXPECT_EQ(next_cycle(), 5s);
  requests = service_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(bearer_of(requests[2]), "Bearer " + kTokenA);
  EXPECT_EQ(requests[2].header("x-quenda-tessil-version"), TESSIL_VERSION);
  EXPECT_NE(requests[2].body.find("Connection saved."), std::string::npos);
  persist();
  EXPECT_TRUE(file_names(dir()).empty()) << "every accepted segment was removed";

  EXPECT_EQ(next_cycle(), 5s);
  EXPECT_EQ(service_.requests().size(), 3u) << "nothing left to send";
}

// Every refusal backs the credential off 10, 20, 40, 60 and again 60 s, and
// leaves an error entry that says why.
class DeliveryRefusalTest : public DeliveryTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(DeliveryRefusalTest, BacksOffTheCredentialAndRecordsTheFailure) {
  const unsigned status = GetParam();
  service_.on("POST", std::string(kRoute), ScriptedResponse::json(status, "refused"));
  record(kPairingA, "from A");
  persist();
  start();
  cycle_done();
  ASSERT_EQ(service_.requests().size(), 1u);

  std::vector<Duration> attempts{Duration::zero()};
  Duration now = Duration::zero();
  for (int cycles = 0; attempts.size() < 6 && cycles < 60; ++cycles) {
    now += next_cycle();
    if (service_.requests().size() > attempts.size()) attempts.push_back(now);
  }
  EXPECT_EQ(attempts, (std::vector<Duration>{0s, 10s, 30s, 70s, 130s, 190s}));

  persist();
  const std::string reason = status == 401 || status == 403 || status == 410
                                 ? "Tessil token is invalid or revoked"
                                 : "Tessil server rejected request (HTTP " + std::to_string(status) + ")";
  const std::string tail = "POST api/v1/tessil/diagnostics: " + reason + "; HTTP " + std::to_string(status) +
                           " response: refused\n";
  const std::string stored = stored_messages();
  for (int delay : {10, 20, 40, 60}) {
    EXPECT_NE(stored.find("Diagnostics delivery failed (retry in " + std::to_string(delay) + "s): " + tail),
              std::string::npos)
        << delay << " s in:\n" << stored;
  }
  EXPECT_NE(stored.find("from A"), std::string::npos) << "a refused segment stays";
}

INSTANTIATE_TEST_SUITE_P(Statuses, DeliveryRefusalTest, ::testing::Values(401u, 403u, 410u, 500u, 503u));

TEST_F(DeliveryTest, OneCredentialBacksOffAloneAndOneSuccessResetsItsDelay) {
  std::atomic<bool> accept_a{false};
  service_.on("POST", std::string(kRoute), [&accept_a](const RecordedRequest& r) {
    if (bearer_of(r) == "Bearer " + kTokenA && !accept_a) return ScriptedResponse::json(401, "no");
    return ScriptedResponse::json(200, "{}");
  });
  record(kPairingA, "from A");
  persist();
  start();
  cycle_done();
  ASSERT_EQ(requests_with_token(service_, kTokenA), 1u);

  // While A waits out its 10 s, B is delivered at the next tick.
  record(kPairingB, "from B");
  persist();
  EXPECT_EQ(next_cycle(), 5s);
  EXPECT_EQ(requests_with_token(service_, kTokenB), 1u);
  EXPECT_EQ(requests_with_token(service_, kTokenA), 1u);

  // A's second failure (at 10 s) backs off 20 s; then it is accepted (at 30 s).
  Duration now = 5s;
  while (requests_with_token(service_, kTokenA) < 2 && now < 60s) now += next_cycle();
  EXPECT_EQ(now, 10s);
  accept_a = true;
  while (requests_with_token(service_, kTokenA) < 3 && now < 120s) now += next_cycle();
  EXPECT_EQ(now, 30s);

  // The next failure after that success waits 10 s again, not 40.
  accept_a = false;
  record(kPairingA, "after success");
  persist();
  std::size_t seen = requests_with_token(service_, kTokenA);
  while (requests_with_token(service_, kTokenA) == seen && now < 120s) now += next_cycle();
  const Duration failed_at = now;
  seen = requests_with_token(service_, kTokenA);
  while (requests_with_token(service_, kTokenA) == seen && now < 200s) now += next_cycle();
  EXPECT_EQ(now - failed_at, 10s);
}

TEST_F(DeliveryTest, NoTokenReachesARequestBodyOrASegment) {
  // The service refuses both tokens and echoes them in its answers.
  service_.on("POST", std::string(kRoute), [](const RecordedRequest& r) {
    const unsigned status = bearer_of(r).ends_with("beef") ? 500 : 401;
    return ScriptedResponse::json(status, "refused " + bearer_of(r));
  });
  record(kPairingA, "from A");
  record(kPairingB, "from B");
  persist();
  start();
  cycle_done();
  // The failure entries come back to the service with later attempts.
  for (int i = 0; i < 30; ++i) next_cycle();
  persist();

  auto requests = service_.requests();
  ASSERT_GT(requests.size(), 4u);
  std::string bodies;
  for (const auto& r : requests) bodies += r.body;
  EXPECT_NE(bodies.find("HTTP 401 response: refused Bearer [REDACTED]"), std::string::npos) << bodies;
  EXPECT_NE(bodies.find("HTTP 500 response: refused Bearer [REDACTED]"), std::string::npos) << bodies;
  const auto names = file_names(dir());
  ASSERT_FALSE(names.empty());
  for (const std::string& token : {kTokenA, kTokenB}) {
    EXPECT_EQ(bodies.find(token), std::string::npos);
    for (const auto& name : names) EXPECT_EQ(read_segment_text(dir() / name).find(token), std::string::npos) << name;
  }
}

TEST_F(DeliveryTest, LostRecordsAndDiskProblemsReachTheActivityLogOnce) {
  handle().link()->dropped.fetch_add(3);
  write_text(dir(), "a file where the folder should be");
  record(kPairingA, "cannot be stored");
  start();
  cycle_done();
  auto lines = activity();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Diagnostics disk queue overflow: 3 records dropped."), 1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("Could not persist diagnostics: "); }),
            1);
  EXPECT_EQ(take_dropped_records(handle()), 0u);

  // The next cycle has nothing new to tell.
  next_cycle();
  EXPECT_EQ(activity().size(), lines.size());
}

TEST_F(DeliveryTest, AClosingControllerEndsTheTaskAtItsTickWithoutSending) {
  service_.on("POST", std::string(kRoute), ScriptedResponse::json(200, "{}"));
  controller_->lock()->closing = true;
  record(kPairingA, "x");
  persist();
  start();
  EXPECT_TRUE(ended(5s)) << "the first tick finds the controller closing";
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(DeliveryTest, AClosingControllerFoundAtALaterTickEndsTheTask) {
  service_.on("POST", std::string(kRoute), ScriptedResponse::json(200, "{}"));
  start();
  cycle_done();
  controller_->lock()->closing = true;
  record(kPairingA, "recorded while closing");
  persist();
  ASSERT_TRUE(clock_->advance_to_next_sleeper(5s));
  EXPECT_TRUE(ended(5s));
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(segments_on_disk(dir()).size(), 1u) << "left for the close's own flush";
}

// A token opening that is still running when the delivery's runtime goes
// answers later into a reply whose asker is gone; that must touch nothing the
// runtime owned (the program's blocking pool lives on past a close).
TEST_F(DeliveryTest, ACredentialOpeningThatOutlivesTheRuntimeAnswersHarmlessly) {
  record(kPairingA, "waiting for its token");
  persist();
  boost::asio::thread_pool pool(1);
  auto entered = std::make_shared<std::promise<void>>();
  auto entered_future = entered->get_future();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  DeliveryOptions o = options();
  o.blocking = pool.get_executor();
  o.open_credential = [entered, released, open = o.open_credential](Pairing pairing, fs::path dir) {
    entered->set_value();
    released.wait();
    return open(std::move(pairing), std::move(dir));
  };
  {
    boost::asio::io_context runtime;
    boost::asio::co_spawn(boost::asio::make_strand(runtime), run_diagnostics_delivery(*controller_, std::move(o)),
                          boost::asio::detached);
    for (int i = 0; i < 100 && entered_future.wait_for(0s) != std::future_status::ready; ++i) runtime.run_for(20ms);
    EXPECT_EQ(entered_future.wait_for(0s), std::future_status::ready);
  }
  release.set_value();
  pool.join();
  EXPECT_TRUE(service_.requests().empty());
}

// A token opening that never comes back (a keyring that stopped answering)
// keeps one thread of the program's blocking pool; a later cycle opens the
// token on another and delivers.
TEST_F(DeliveryTest, AHungCredentialOpeningDoesNotHoldUpLaterCycles) {
  AsyncRuntime runtime(1);  // its blocking pool is the program's
  {
    ControllerState state;
    state.outbox = handle();
    *controller_ = Controller(temp_.path(), std::move(state), io_.get_executor(), runtime.blocking_executor());
  }
  service_.on("POST", std::string(kRoute), ScriptedResponse::json(200, "{}"));
  record(kPairingA, "waiting for its token");
  persist();

  auto hung = std::make_shared<std::promise<void>>();
  auto hung_entered = hung->get_future();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto calls = std::make_shared<std::atomic<int>>(0);
  DeliveryOptions o = options();  // the blocking pool left to its default
  o.open_credential = [hung, released, calls, open = o.open_credential](Pairing pairing, fs::path dir) {
    if (calls->fetch_add(1) == 0) {
      hung->set_value();
      released.wait();
    }
    return open(std::move(pairing), std::move(dir));
  };
  start(std::move(o));
  cycle_done();
  ASSERT_EQ(hung_entered.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(service_.requests().empty());

  // Backed off 10 s; the cycle after that opens the token while the first opening still hangs.
  Duration now = Duration::zero();
  while (requests_with_token(service_, kTokenA) == 0 && now < 30s) now += next_cycle();
  EXPECT_EQ(requests_with_token(service_, kTokenA), 1u);
  EXPECT_EQ(now, 10s);
  EXPECT_EQ(calls->load(), 2);
  persist();
  const std::string stored = stored_messages();
  EXPECT_EQ(stored.find("waiting for its token"), std::string::npos) << "delivered and acknowledged:\n" << stored;

  // The task ends before the pool it uses, and the hung opening is let go last.
  controller_->lock()->closing = true;
  ASSERT_TRUE(clock_->advance_to_next_sleeper(10s));
  EXPECT_TRUE(ended(5s));
  release.set_value();
}

// The upload alone, against answers the service may give.
class DiagnosticsPostTest : public ::testing::Test {
 protected:
  std::optional<std::string> post(ScriptedResponse answer) {
    service_.queue("POST", std::string(kRoute), std::move(answer));
    auto config = build_collector_config(service_.origin(), kTokenA, "orbits.local", 50000).value();
    boost::asio::io_context io;
    return await_result(io, post_diagnostics_batch(config, segment_), 10s);
  }

  TestService service_;
  Segment segment_{kPairingA, {"s", "1.35.2", {{1, "2026-06-01T14:00:00+02:00", "info", "x"}}, {}}, "id", "c"};
};

TEST_F(DiagnosticsPostTest, EveryStatusOutsideTwoHundredsIsAFailureWithItsBody) {
  const std::string label = "POST api/v1/tessil/diagnostics: ";
  struct Case {
    ScriptedResponse answer;
    std::optional<std::string> failure;
  };
  ScriptedResponse redirect{.status = 307, .headers = {{"Location", "http://127.0.0.1:1/elsewhere"}}, .body = "moved"};
  const Case cases[] = {
      {ScriptedResponse{.status = 204}, std::nullopt},
      {ScriptedResponse::json(202, "ignored"), std::nullopt},
      {redirect, label + "Tessil server rejected request (HTTP 307); HTTP 307 response: moved"},
      {ScriptedResponse::json(409, R"({"code":"lease_expired"})"),
       label + R"(Tessil server rejected request (HTTP 409); HTTP 409 response: {"code":"lease_expired"})"},
      {ScriptedResponse::json(403, "no"), label + "Tessil token is invalid or revoked; HTTP 403 response: no"},
      {ScriptedResponse::json(410, ""), label + "Tessil token is invalid or revoked; HTTP 410 response: "},
      {ScriptedResponse::json(500, "bad \xFF byte"),
       label + "Tessil server rejected request (HTTP 500); HTTP 500 response: bad \xEF\xBF\xBD byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(post(c.answer), c.failure) << c.answer.status;
  EXPECT_EQ(service_.requests().size(), std::size(cases)) << "the redirect was not followed";
}

TEST_F(DiagnosticsPostTest, AnErrorBodyIsReadNoFurtherThanItsLimit) {
  ScriptedResponse big = ScriptedResponse::json(503, std::string(61'440, 'e') + "f");
  big.chunk_size = 4096;
  auto failure = post(big);
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->ends_with("HTTP 503 response: " + std::string(61'440, 'e') +
                                 " [response truncated at 61440 bytes]"));
}

TEST_F(DiagnosticsPostTest, ATokenEchoedWhereTheBodyIsCutLeavesNoPartOfItInTheFailure) {
  // The service echoes the request's authorization; the body's bound falls 13
  // characters into the token.
  const std::string before(61'440 - 7 - 13, 'p');
  auto failure = post(ScriptedResponse::json(401, before + "Bearer " + kTokenA + " and more"));
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->ends_with(before + "Bearer [REDACTED] [response truncated at 61440 bytes]"))
      << failure->substr(failure->size() - 80);
  EXPECT_EQ(failure->find(kTokenA.substr(0, 8)), std::string::npos);
}

TEST_F(DiagnosticsPostTest, AnUnreachableServiceIsATransportFailure) {
  auto config = build_collector_config("http://127.0.0.1:1/", kTokenA, "orbits.local", 50000).value();
  boost::asio::io_context io;
  auto failure = await_result(io, post_diagnostics_batch(config, segment_), 10s);
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->starts_with("POST api/v1/tessil/diagnostics: Tessil HTTP request failed: ")) << *failure;
}

TEST(DeliveryRetryDelay, DoublesFromTenSecondsUpToAMinute) {
  const std::uint32_t attempts[] = {1, 2, 3, 4, 5, 100, UINT32_MAX};
  const std::int64_t delays[] = {10, 20, 40, 60, 60, 60, 60};
  for (std::size_t i = 0; i < std::size(attempts); ++i) EXPECT_EQ(delivery_retry_delay(attempts[i]).count(), delays[i]);
}

}  // namespace
}  // namespace tessil::test
