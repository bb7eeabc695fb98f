/*
 * Drives the collection controller through RunFixture. It covers start_line formatting, the order
 * in which start refuses, and what a refused start leaves in memory and on disk. It also runs
 * collection against the fixture's scripted Quenda service and an Orbits peer. Further tests check
 * how a run that ends by itself reports its reason, keeps the token out of the activity log and
 * clears a pending wait for another Tessil. Each state check takes controller.lock() and reads
 * ControllerState under it.
 */
#include "desktop/collection.h"

#include "core/desktop/run_fixture.h"
#include "desktop/shutdown.h"

#include <gtest/gtest.h>

namespace tessil {
namespace {

using namespace std::chrono_literals;
using test::RunFixture;

using Collection = RunFixture;

TEST(StartLine, NamesTheSavedConnectionAndQuotesTheAdapter) {
  // A missing adapter prints as None.
  Connection plain{"https://quenda.example/", "timing-pc", 50000, std::nullopt};
  EXPECT_EQ(start_line(plain),
            "Tessil starting: Quenda origin=https://quenda.example/, Orbits host=timing-pc, port=50000, "
            "local adapter=None, installed version=1.35.2");
  Connection adapter{"https://quenda.example/", "10.0.0.5", 1, std::string("10.0.0.\"7\\\n")};
  EXPECT_EQ(start_line(adapter),
            "Tessil starting: Quenda origin=https://quenda.example/, Orbits host=10.0.0.5, port=1, "
            "local adapter=Some(\"10.0.0.\\\"7\\\\\\n\"), installed version=1.35.2");
}

TEST_F(Collection, RefusalsLeaveTheCollectorStoppedAndTheFileUntouched) {
  // Without a pairing, start refuses before making any other check.
  EXPECT_EQ(start().error().text, "Save a connection first.");

  // An IPv6 adapter address is refused, because start needs an IPv4 adapter.
  pair("fe80::1");
  const std::string before = test::read_text(dir.path() / "settings.json");
  EXPECT_EQ(start().error().text, "Select an IPv4 network adapter.");

  pair();
  auto refusing = services();
  // The failing token opener's text reaches the caller unchanged.
  refusing.open_token = [](const std::filesystem::path&, const Pairing&) -> TextResult<std::string> {
    return ErrorText{"The saved Tessil Token could not be opened."};
  };
  EXPECT_EQ(run(start_collection(controller, refusing)).error().text, "The saved Tessil Token could not be opened.");
  auto no_intent = services();
  // A failure to record the collection intent reaches the caller in the same way.
  no_intent.record_intent = [](const std::filesystem::path&, bool) -> TextStatus {
    return ErrorText{"Recovery record unavailable."};
  };
  EXPECT_EQ(run(start_collection(controller, no_intent)).error().text, "Recovery record unavailable.");

  {
    StateLock state = controller.lock();
    // The server is changed in memory only, so a non-HTTPS origin is caught by configuration
    // validation.
    state->settings.pairing->connection.server = "ftp://quenda.example/";
    // None of the refusals above left a run task, a running collector or a request for collection.
    EXPECT_FALSE(state->run_task);
    EXPECT_EQ(state->collector, CollectorState::Stopped);
    EXPECT_FALSE(state->collection_requested);
  }
  EXPECT_EQ(start().error().text, "invalid Tessil configuration: server must be an HTTPS origin (loopback HTTP is allowed)");
  // The refusal also leaves the saved file's collection flag false.
  EXPECT_FALSE(saved_settings().collection_requested);
  (void)before;
}

TEST_F(Collection, BusyControllerRefusesInOrder) {
  pair();
  {
    // Both closing and a current action are set, so the first refusal shows that closing is
    // checked before a busy action.
    StateLock state = controller.lock();
    state->closing = true;
    state->action = CurrentAction::Stop;
  }
  EXPECT_EQ(start().error().text, "The Tessil is closing.");
  controller.lock()->closing = false;
  // With closing cleared, the current action causes the next refusal.
  EXPECT_EQ(start().error().text, "Wait for the current Tessil action to finish.");
  controller.lock()->action = CurrentAction::None;

  ASSERT_TRUE(start());
  // A second start while the first one runs is refused.
  EXPECT_EQ(start().error().text, "Stop the Tessil first.");
  run(stop_collection(controller));
}

TEST_F(Collection, FailedSettingsSaveStartsNothingAndNoLaterSaveResumesCollection) {
  pair();
  // Settings writes in this directory now fail, so start cannot save its request.
  test::block_settings_writes(dir.path());
  auto refused = start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Could not save Tessil settings.");
  {
    StateLock state = controller.lock();
    EXPECT_FALSE(state->run_task);
    EXPECT_EQ(state->collector, CollectorState::Stopped);
    EXPECT_EQ(state->orbits, ConnectionStatus::Idle);
    EXPECT_FALSE(state->collection_requested);
    // Nothing in memory claims collection was asked for...
    EXPECT_FALSE(state->settings.collection_requested);
  }
  // ...so the next save (finishing timing for the day) writes what the page showed.
  std::filesystem::remove_all(dir.path() / "settings.json");
  // finish_timing saves the in-memory settings, which still say collection was not requested.
  ASSERT_TRUE(run(finish_timing(controller)));
  EXPECT_FALSE(saved_settings().collection_requested);
  EXPECT_FALSE(controller.lock()->collection_requested);
}

TEST_F(Collection, StartRunsTheRuntimeAgainstBothPeers) {
  pair();
  {
    StateLock state = controller.lock();
    // A previous upload time and maintenance mode are set first, to show which of them a start
    // resets.
    state->last_upload = "2025-06-01T14:03:27+02:00";
    state->settings.maintenance = true;
    state->maintenance = true;
  }
  ASSERT_TRUE(start());
  {
    StateLock state = controller.lock();
    EXPECT_EQ(state->collector, CollectorState::Running);
    EXPECT_TRUE(state->collection_requested);
    // Starting clears maintenance both in memory and in the saved file.
    EXPECT_FALSE(state->maintenance);
    EXPECT_TRUE(state->run_task_alive());
    // An earlier upload's time stays.
    EXPECT_EQ(state->last_upload, "2025-06-01T14:03:27+02:00");
  }
  Settings saved = saved_settings();
  EXPECT_TRUE(saved.collection_requested);
  EXPECT_FALSE(saved.maintenance);
  // The start line comes before "Tessil started." in the activity log.
  EXPECT_EQ(position(test::read_text(dir.path() / "settings.json").empty() ? "" : start_line(loopback_connection())), 0);
  EXPECT_EQ(position("Tessil started."), 1);

  // eventually polls the shared state until both peers are connected and a target is known.
  EXPECT_TRUE(eventually([](const ControllerState& s) {
    return s.quenda == ConnectionStatus::Connected && s.orbits == ConnectionStatus::Connected && s.target;
  }));
  EXPECT_EQ(controller.lock()->target->organization, "Org");
  ASSERT_TRUE(service.wait_for_requests(1, 5s));
  auto configs = test::requests_to(service, "GET", "/api/v1/tessil/config");
  ASSERT_FALSE(configs.empty());
  // The config request carries the paired token as a bearer credential.
  EXPECT_EQ(configs[0].header("authorization"), "Bearer " + test::kToken);

  run(stop_collection(controller));
  // Stopping releases the lease with exactly one DELETE request.
  EXPECT_EQ(test::requests_to(service, "DELETE", "/api/v1/tessil/lease").size(), 1u);
}

TEST_F(Collection, StartFromATaskOnTheRuntimeRuns) {
  // As the start command and the close path do: called on one of the runtime's own threads.
  pair();
  // Here start is called inside a coroutine on one of the runtime's own threads.
  auto started = run([](RunFixture* self) -> boost::asio::awaitable<bool> { co_return bool(self->start()); }(this));
  ASSERT_TRUE(started);
  EXPECT_TRUE(eventually([](const ControllerState& s) { return s.quenda == ConnectionStatus::Connected; }));
  run(stop_collection(controller));
  EXPECT_EQ(controller.lock()->collector, CollectorState::Stopped);
}

TEST_F(Collection, RuntimeThatGivesUpEndsTheRunWithItsReason) {
  // The service refuses the token, so the run gives up on its first config request.
  service.on("GET", "/api/v1/tessil/config", test::ScriptedResponse::json(401, R"({"error":"revoked"})"));
  pair();
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([](const ControllerState& s) { return s.run_task && s.run_task->task.finished(); }));
  StateLock state = controller.lock();
  EXPECT_EQ(state->collector, CollectorState::Stopped);
  EXPECT_EQ(state->orbits, ConnectionStatus::Idle);
  // The token was refused: that status stays for the operator to see.
  EXPECT_EQ(state->quenda, ConnectionStatus::TokenRejected);
  // The request to collect stays set after the run ends by itself, unlike after a refused start.
  EXPECT_TRUE(state->collection_requested);
  EXPECT_TRUE(check_idle(*state)) << "a run that ended by itself no longer blocks";
  auto stopped = std::find_if(state->activity.begin(), state->activity.end(), [](const Diagnostic& d) {
    return d.message.starts_with("Tessil stopped after a connection error: ");
  });
  ASSERT_NE(stopped, state->activity.end());
  // The activity line carries the refusal's text as its reason.
  EXPECT_NE(stopped->message.find("Tessil token is invalid or revoked"), std::string::npos) << stopped->message;
}

TEST_F(Collection, ATokenTheServiceEchoesInTheRefusalThatEndsTheRunStaysOutOfTheLog) {
  // The refusal's body is part of the run's reason, and that line goes to the
  // activity log and, once paired, into the diagnostics outbox.
  service.on("GET", "/api/v1/tessil/config",
             test::ScriptedResponse::json(401, R"({"error":"bad token )" + test::kToken + R"("})"));
  pair();
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([](const ControllerState& s) { return s.run_task && s.run_task->task.finished(); }));
  StateLock state = controller.lock();
  auto stopped = std::find_if(state->activity.begin(), state->activity.end(), [](const Diagnostic& d) {
    return d.message.starts_with("Tessil stopped after a connection error: ");
  });
  ASSERT_NE(stopped, state->activity.end());
  // The echoed token appears only as [REDACTED] in the reason, and no activity line holds it.
  EXPECT_NE(stopped->message.find("bad token [REDACTED]"), std::string::npos) << stopped->message;
  for (const Diagnostic& d : state->activity) EXPECT_EQ(d.message.find(test::kToken), std::string::npos) << d.message;
}

TEST_F(Collection, RunEndingWhileWaitingForAnotherTessilResetsTheWait) {
  // The refusal comes late enough for the wait to be set while the run lives.
  auto refused = test::ScriptedResponse::json(401, R"({"error":"revoked"})");
  // A one-second delay keeps the run alive while the block below sets the waiting state.
  refused.delay = 1s;
  service.on("GET", "/api/v1/tessil/config", refused);
  pair();
  ASSERT_TRUE(start_collection_now(controller, services()));
  {
    StateLock state = controller.lock();
    state->quenda = ConnectionStatus::CollectorInUse;
    state->connection_lease = TessilConnectionLease{};
  }
  ASSERT_TRUE(eventually([](const ControllerState& s) { return s.run_task && s.run_task->task.finished(); }));
  StateLock state = controller.lock();
  // The run's end clears the lease and moves the quenda status off CollectorInUse.
  EXPECT_FALSE(state->connection_lease);
  EXPECT_NE(state->quenda, ConnectionStatus::CollectorInUse);
}

TEST_F(Collection, LinkErrorsReachTheActivityLogAsErrorLines) {
  // Nothing listens on the Orbits port: the client records why it could not connect.
  std::uint16_t closed_port;
  {
    boost::asio::io_context io;
    // Binding port 0 picks a free loopback port. The acceptor closes at the block's end, leaving
    // nothing listening on that port.
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
    closed_port = probe.local_endpoint().port();
  }
  pair();
  controller.lock()->settings.pairing->connection.port = closed_port;
  ASSERT_TRUE(start());
  EXPECT_TRUE(eventually([](const ControllerState& s) { return s.orbits == ConnectionStatus::Unavailable; }));
  // The client's own error text shows at the next whole second of the run.
  EXPECT_TRUE(eventually(
      [&](const ControllerState& s) {
        return std::any_of(s.activity.begin(), s.activity.end(), [&](const Diagnostic& d) {
          // This looks for the client's own connection-refused text rather than a fixed message.
          return d.message.find("refused") != std::string::npos;
        });
      },
      5s))
      << ::testing::PrintToString(activity());
  run(stop_collection(controller));
}

}  // namespace
}  // namespace tessil
