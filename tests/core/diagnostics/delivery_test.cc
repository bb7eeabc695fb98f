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
#include <deque>
#include <mutex>
#include <map>
#include <thread>

namespace tessil::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kRoute = "/api/v1/tessil/diagnostics";
const std::string kTokenA = std::string(64, 'a');
const Pairing kPairingA = test_pairing("6f1c1a5e-8d8b-4c59-9d27-0a1b2c3d4e5f");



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
