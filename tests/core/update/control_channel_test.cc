#include "update/control_channel.h"

#include "support/await_result.h"
#include "support/minisign_tool.h"
#include "support/test_service.h"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace tessil {
namespace {

namespace fs = std::filesystem;
using test::ScratchDirectory;
using test::ScriptedResponse;
using test::TestService;

constexpr std::string_view kControlPath = "/api/v1/tessil/control";
const std::string kToken = "tessil-token-0123456789";
const std::string kSha(40, 'a');

std::string control_answer(std::string_view protection = "clear") {
  return R"({"server_time":"2026-12-14T10:00:00Z","event_protection":")" + std::string(protection) +
         R"(","available_release":{"version":"1.35.3","source_sha":")" + kSha +
         R"("},"command":{"request_id":"r1","kind":"rollback","target":{"version":"1.30.0","source_sha":")" + kSha +
         R"("},"expires_at":"2026-12-14T10:05:00Z","status":"queued","collection_requested":null}})";
}

class ControlChannelTest : public ::testing::Test {
 protected:
  ControlChannelTest() : update_{*Url::parse(service_.origin())} {
    update_.connect_timeout = std::chrono::seconds(2);
    update_.total_timeout = std::chrono::seconds(5);
    host_.token = [this]() -> UpdateResult<std::string> {
      if (!token_) return update_error("Save a connection first.");
      return *token_;
    };
    host_.snapshot = [this] { return snapshot_; };
  }

  ControlResult call(std::optional<TessilCommandAcknowledgement> ack = std::nullopt) {
    return test::await_result(io_, send_control_request(update_, host_, data_.path(), installation_, std::move(ack)));
  }
  std::string error_of(const ControlResult& r) {
    return r ? "ok" : (r.error().rejected ? "rejected: " : "") + r.error().message;
  }

  boost::asio::io_context io_;
  TestService service_;
  ScratchDirectory data_;
  UpdateService update_;
  ControlHost host_;
  std::optional<std::string> token_ = kToken;
  ControlSnapshot snapshot_{UpdateStatus::Current, true, true, true};
  Uuid installation_ = *Uuid::parse("11111111-2222-4333-8444-555555555555");
};

TEST_F(ControlChannelTest, PostsTheReportWithTheTokenAndReadsTheAnswer) {
  service_.on("POST", std::string(kControlPath), ScriptedResponse::json(200, "\n " + control_answer() + " \n"));
  auto attempt = *Uuid::parse("99999999-8888-4777-8666-555555555555");
  auto response = call(TessilCommandAcknowledgement{"r1", attempt});
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->event_protection, EventProtection::Clear);
  EXPECT_EQ(response->available_release, (TessilReleaseIdentity{"1.35.3", kSha}));
  ASSERT_TRUE(response->command);
  EXPECT_EQ(response->command->kind, CommandKind::Rollback);

  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + kToken);
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_FALSE(requests[0].header("x-quenda-tessil-version"));
  const auto id = current_release_identity();
  EXPECT_EQ(requests[0].body,
            R"({"installation_id":"11111111-2222-4333-8444-555555555555","report":{"installed":{"version":")" +
                id.version + R"(","source_sha":")" + id.source_sha +
                R"("},"recovery_capable":true,"collection_requested":true,"collection_running":true,)"
                R"("status":"healthy","last_good":null,"failed_release":null,"attempt_id":null},)"
                R"("acknowledgement":{"request_id":"r1","attempt_id":"99999999-8888-4777-8666-555555555555"}})");
}

TEST_F(ControlChannelTest, WithoutASavedConnectionNothingIsSent) {
  token_.reset();
  EXPECT_EQ(error_of(call()), "rejected: Save a connection first.");
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ControlChannelTest, OnlyAMissingConnectionIsToldApartFromOtherTokenFailures) {
  // A saved connection whose token cannot be opened is a failure to show; no
  // connection at all is only something to wait for.
  token_.reset();
  for (bool saved : {false, true}) {
    host_.connection_saved = [saved] { return saved; };
    auto result = call();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().rejected);
    EXPECT_EQ(result.error().no_connection, !saved);
  }
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ControlChannelTest, EveryKindOfAnswerHasItsOwnOutcome) {
  std::string at_limit = control_answer();
  at_limit += std::string(kMaxControlResponseBytes - at_limit.size(), ' ');
  ScriptedResponse too_large = ScriptedResponse::json(200, at_limit + " ");
  too_large.chunk_size = 4096;
  const struct {
    const char* name;
    ScriptedResponse answer;
    std::string expected;
  } cases[] = {
      {"body at the limit", ScriptedResponse::json(200, at_limit), "ok"},
      {"body past the limit", too_large, "Tessil control response too large."},
      {"body past the limit, announced", ScriptedResponse::json(200, at_limit + " "),
       "Tessil control response too large."},
      {"unknown protection", ScriptedResponse::json(200, control_answer("unknown")), "ok"},
      {"invented protection", ScriptedResponse::json(200, control_answer("maybe")), "Invalid Tessil control response."},
      {"empty 204", ScriptedResponse{.status = 204}, "Invalid Tessil control response."},
      {"401", ScriptedResponse::json(401, R"({"error":"unauthorized"})"),
       "rejected: The Tessil control request was rejected."},
      {"404", ScriptedResponse{.status = 404}, "rejected: The Tessil control request was rejected."},
      {"500", ScriptedResponse{.status = 500}, "The Tessil control connection is unavailable."},
      {"503", ScriptedResponse{.status = 503}, "The Tessil control connection is unavailable."},
      {"302", ScriptedResponse{.status = 302, .headers = {{"Location", "https://elsewhere.example/"}}},
       "The Tessil control connection is unavailable."},
      {"dropped", ScriptedResponse{.drop = true}, "The Tessil control connection is unavailable."},
      {"cut short", ScriptedResponse{.status = 200, .body = control_answer(), .cut_after = 20},
       "Could not read the Tessil control response."},
  };
  for (const auto& c : cases) {
    service_.on("POST", std::string(kControlPath), c.answer);
    EXPECT_EQ(error_of(call()), c.expected) << c.name;
  }
}

TEST_F(ControlChannelTest, TheExchangeIsBoundedInTime) {
  update_.total_timeout = std::chrono::milliseconds(300);
  service_.on("POST", std::string(kControlPath), ScriptedResponse{.status = 200, .delay = std::chrono::seconds(5)});
  EXPECT_EQ(error_of(call()), "The Tessil control connection is unavailable.");
  ScriptedResponse stalled = ScriptedResponse::json(200, control_answer());
  stalled.stall_after = 10;
  service_.on("POST", std::string(kControlPath), stalled);
  EXPECT_EQ(error_of(call()), "Could not read the Tessil control response.");
}

TEST_F(ControlChannelTest, TheReportFollowsTheTransactionAndTheInventory) {
  const std::string other_sha(40, 'b');
  Package last_good{{"1.35.2", kSha}, "c2ln", 10};
  Package rollback{{"1.30.0", other_sha}, "c2ln", 10};
  ASSERT_TRUE(save_inventory(data_.path(), Inventory{last_good, std::nullopt, TessilReleaseIdentity{"1.36.0", kSha}}));
  auto report = build_control_report(snapshot_, data_.path());
  EXPECT_EQ(report.last_good, last_good.release);
  EXPECT_EQ(report.failed_release, (TessilReleaseIdentity{"1.36.0", kSha}));
  EXPECT_EQ(report.attempt_id, std::nullopt);
  EXPECT_EQ(report.status, ControlReportStatus::Healthy);

  ASSERT_TRUE(save_inventory(data_.path(), Inventory{last_good, rollback, std::nullopt}));
  Transaction t;
  t.id = Uuid::new_v4();
  t.phase = TransactionPhase::Prepared;
  ASSERT_TRUE(save_transaction(transaction_path(data_.path()), t));
  snapshot_.update = UpdateStatus::WaitingForEventEnd;
  snapshot_.collection_running = false;
  report = build_control_report(snapshot_, data_.path());
  EXPECT_EQ(report.last_good, rollback.release);
  EXPECT_EQ(report.status, ControlReportStatus::WaitingForEventEnd);
  EXPECT_EQ(report.attempt_id, t.id.hyphenated());
  EXPECT_FALSE(report.collection_running);
}

TEST(ControlReportStatusRule, TheTransactionRefinesTheUpdateStatus) {
  using U = UpdateStatus;
  using S = ControlReportStatus;
  using P = TransactionPhase;
  const struct {
    U update;
    std::optional<P> phase;
    S expected;
  } cases[] = {
      {U::Current, std::nullopt, S::Healthy},         {U::Downloading, std::nullopt, S::Downloading},
      {U::Failed, std::nullopt, S::Failed},           {U::Idle, P::Prepared, S::Installing},
      {U::Downloading, P::Prepared, S::Installing},   {U::WaitingForEventEnd, P::Prepared, S::WaitingForEventEnd},
      {U::Current, P::Installing, S::Installing},     {U::Reconnecting, P::RollingBack, S::Installing},
      {U::Current, P::Starting, S::Reconnecting},     {U::Failed, P::Recovering, S::Reconnecting},
      {U::Current, P::Complete, S::Healthy},          {U::Installing, P::Complete, S::Installing},
      {U::Available, P::Recovered, S::Recovered},     {U::Downloading, P::Recovered, S::Downloading},
      {U::Current, P::Failed, S::Failed},             {U::WaitingForEventEnd, P::Failed, S::WaitingForEventEnd},
      {U::Recovered, P::Cancelled, S::Healthy},       {U::Reconnecting, P::Cancelled, S::Reconnecting},
  };
  for (const auto& c : cases) {
    std::optional<Transaction> t;
    if (c.phase) {
      t.emplace();
      t->phase = *c.phase;
    }
    EXPECT_EQ(control_report_status(c.update, t), c.expected)
        << update_status_name(c.update) << " / " << (c.phase ? transaction_phase_name(*c.phase) : "none");
  }
}

}  // namespace
}  // namespace tessil
