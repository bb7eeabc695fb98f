#include "diagnostics/delivery.h"

#include "collector_config.h"
#include "desktop/local_time.h"
#include "diagnostics/outbox.h"
#include "diagnostics/outbox_link.h"
#include "outbox_fixture.h"
#include "support/manual_clock.h"
#include "support/test_service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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

std::string bearer(const RecordedRequest& r) { return r.header("authorization").value_or(""); }

std::size_t requests_with(const TestService& service, const std::string& token) {
  auto requests = service.requests();
  return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(),
                                                [&](const RecordedRequest& r) { return bearer(r) == "Bearer " + token; }));
}

// The delivery task on a runtime thread of its own, in virtual time, with the
// real disk thread and the test service.
class DeliveryTest : public ::testing::Test {
 protected:
  DeliveryTest() : work_(io_.get_executor()) {
    ControllerState state;
    state.outbox = start_diagnostics_disk_worker(dir());
    controller_.emplace(temp_.path(), std::move(state), io_.get_executor());
    runner_ = std::thread([this] { io_.run(); });
  }
  ~DeliveryTest() override {
    {
      auto state = controller_->lock();
      state->closing = true;
    }
    if (started_) clock_->advance(1h);
    work_.reset();
    for (int i = 0; i < 500 && !ended_; ++i) std::this_thread::sleep_for(10ms);
    io_.stop();
    runner_.join();
  }

  fs::path dir() const { return temp_.path() / "diagnostics"; }
  const DiagnosticsHandle& handle() { return controller_->lock()->outbox; }

  DeliveryOptions options() {
    DeliveryOptions o;
    o.clock = clock_;
    o.open_credential = [this](Pairing pairing, fs::path) -> TextResult<CollectorConfig> {
      const std::string& token = pairing.credential == kPairingA.credential ? kTokenA : kTokenB;
      return build_collector_config(service_.origin(), token, "orbits.local", 50000).value();
    };
    return o;
  }

  void start() {
    started_ = true;
    boost::asio::co_spawn(io_, run_diagnostics_delivery(*controller_, options()),
                          [this](std::exception_ptr) { ended_ = true; });
  }

  void record(const Pairing& pairing, std::string message) {
    record_diagnostic(handle(), pairing, local_timestamp_now(), "info", message);
  }
  void persist() {
    boost::asio::io_context io;
    ASSERT_EQ(await_result(io, flush_outbox(handle()), 5s), std::nullopt);
  }

  // Lets the current cycle end (the task sleeps until its next tick).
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

  OutboxTempDir temp_;
  TestService service_;
  std::shared_ptr<tessil::testing::ManualClock> clock_ = std::make_shared<tessil::testing::ManualClock>();
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::optional<Controller> controller_;
  std::thread runner_;
  bool started_ = false;
  std::atomic<bool> ended_{false};
};

TEST_F(DeliveryTest, SegmentsGoEachWithItsOwnTokenAndVersionAndAreRemovedWhenAccepted) {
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
  EXPECT_EQ(bearer(requests[0]), "Bearer " + kTokenB);
  EXPECT_EQ(requests[0].header("x-quenda-tessil-version"), TESSIL_VERSION);
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_NE(requests[0].body.find("Orbits connected."), std::string::npos);
  EXPECT_EQ(bearer(requests[1]), "Bearer " + kTokenA);
  EXPECT_EQ(requests[1].header("x-quenda-tessil-version"), "1.30.0");
  EXPECT_EQ(requests[1].body, batch_json(old.batch));

  EXPECT_EQ(next_cycle(), 5s);
  requests = service_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(bearer(requests[2]), "Bearer " + kTokenA);
  EXPECT_NE(requests[2].body.find("Connection saved."), std::string::npos);
  persist();
  EXPECT_TRUE(segments_on_disk(dir()).empty());
  EXPECT_EQ(file_names(dir()).size(), 0u);

  next_cycle();
  EXPECT_EQ(service_.requests().size(), 3u) << "nothing left to send";
}

TEST_F(DeliveryTest, FailuresBackOffPerCredentialAndNeverCarryTheToken) {
  // The service refuses A and echoes what it was sent; it accepts B.
  std::atomic<bool> accept_a{false};
  service_.on("POST", std::string(kRoute), [&](const RecordedRequest& r) {
    if (bearer(r) == "Bearer " + kTokenA && !accept_a) return ScriptedResponse::json(401, "bad token " + bearer(r));
    return ScriptedResponse::json(200, "{}");
  });
  record(kPairingA, "from A");
  persist();
  start();
  cycle_done();

  // Attempts of A in virtual time: at once, then 10, 20, 40, 60 and 60 s after each failure.
  std::vector<Duration> attempts{Duration::zero()};
  Duration now = Duration::zero();
  std::size_t seen = requests_with(service_, kTokenA);
  ASSERT_EQ(seen, 1u);
  for (int cycles = 0; attempts.size() < 6 && cycles < 100; ++cycles) {
    now += next_cycle();
    if (requests_with(service_, kTokenA) > seen) {
      seen = requests_with(service_, kTokenA);
      attempts.push_back(now);
    }
    if (now == 15s) {
      // While A waits, B is still delivered.
      record(kPairingB, "from B");
      persist();
    }
  }
  EXPECT_EQ(attempts, (std::vector<Duration>{0s, 10s, 20s + 10s, 40s + 30s, 60s + 70s, 60s + 130s}));
  EXPECT_EQ(requests_with(service_, kTokenB), 1u);

  // One success resets the delay: the next failure waits 10 s again.
  accept_a = true;
  for (int i = 0; i < 20 && requests_with(service_, kTokenA) == seen; ++i) now += next_cycle();
  seen = requests_with(service_, kTokenA);
  accept_a = false;
  record(kPairingA, "after success");
  persist();
  Duration failed_at = Duration::zero();
  for (int i = 0; i < 20 && requests_with(service_, kTokenA) == seen; ++i) failed_at = (now += next_cycle());
  seen = requests_with(service_, kTokenA);
  for (int i = 0; i < 20 && requests_with(service_, kTokenA) == seen; ++i) now += next_cycle();
  EXPECT_EQ(now - failed_at, 10s);

  // Every failure became an error entry, with the token left out.
  accept_a = true;
  for (int i = 0; i < 4; ++i) next_cycle();
  persist();
  std::string all_bodies;
  for (const auto& r : service_.requests()) all_bodies += r.body;
  EXPECT_NE(all_bodies.find("Diagnostics delivery failed (retry in 10s): POST api/v1/tessil/diagnostics: Tessil "
                            "token is invalid or revoked; HTTP 401 response: bad token Bearer [REDACTED]"),
            std::string::npos);
  EXPECT_NE(all_bodies.find("Diagnostics delivery failed (retry in 60s): "), std::string::npos);
  EXPECT_EQ(all_bodies.find(kTokenA), std::string::npos);
  EXPECT_EQ(all_bodies.find(kTokenB), std::string::npos);
  for (const auto& name : file_names(dir())) {
    const std::string text = read_text(dir() / name);
    EXPECT_EQ(text.find(kTokenA), std::string::npos) << name;
    EXPECT_EQ(text.find(kTokenB), std::string::npos) << name;
  }
}

TEST_F(DeliveryTest, LostRecordsAndDiskProblemsReachTheActivityLog) {
  handle().link()->dropped.fetch_add(3);
  write_text(dir(), "a file where the folder should be");
  record(kPairingA, "cannot be stored");
  start();
  cycle_done();
  auto lines = activity();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Diagnostics disk queue overflow: 3 records dropped."), 1);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("Could not persist diagnostics: "); }));
  EXPECT_EQ(take_dropped_records(handle()), 0u);
}

TEST_F(DeliveryTest, AClosingControllerEndsTheTaskWithoutSending) {
  service_.on("POST", std::string(kRoute), ScriptedResponse::json(200, "{}"));
  record(kPairingA, "x");
  persist();
  controller_->lock()->closing = true;
  start();
  for (int i = 0; i < 500 && !ended_; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended_);
  EXPECT_TRUE(service_.requests().empty());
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
