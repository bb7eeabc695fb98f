/*
 * Checks that create_collector accepts or rejects a CollectorConfig by its run-ID count, zero run
 * IDs and poll interval, and that each new CollectorContext starts with its own collector ID and
 * empty runtime state. It also checks that the native client is built from the settings on first
 * use and then reused. Every test builds contexts against a ManualClock and an io_context executor
 * that is never run.
 */
#include "runtime/context.h"

#include "support/manual_clock.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <functional>

namespace tessil {
namespace {

using namespace std::chrono_literals;

// Every case starts from this config, so a case's edit alone decides whether create_collector
// accepts it.
CollectorConfig settings() {
  auto config = build_collector_config("https://quenda.example", "token-123", "orbits.local", 50000);
  EXPECT_TRUE(config);
  return *config;
}

// Each limit is tested on both sides. 256 IDs pass and 257 fail, a zero ID fails, and 1 s and 300
// s pass while 500 ms, 0 s and 300500 ms fail.
TEST(CollectorContext, LimitsOfRunIdsAndPollInterval) {
  struct Case {
    const char* name;
    std::function<void(CollectorConfig&)> edit;
    bool valid;
  };
  const Case cases[] = {
      {"defaults", [](auto&) {}, true},
      {"256 run ids", [](auto& c) { c.run_ids.assign(256, 7); }, true},
      {"257 run ids", [](auto& c) { c.run_ids.assign(257, 7); }, false},
      {"a zero run id", [](auto& c) { c.run_ids = {4, 0, 9}; }, false},
      {"poll 1 s", [](auto& c) { c.poll_interval = 1s; }, true},
      {"poll 300 s", [](auto& c) { c.poll_interval = 300s; }, true},
      {"poll 0.5 s", [](auto& c) { c.poll_interval = 500ms; }, false},
      {"poll 0 s", [](auto& c) { c.poll_interval = 0s; }, false},
      {"poll 300.5 s", [](auto& c) { c.poll_interval = 300500ms; }, false},
  };
  boost::asio::io_context io;
  auto clock = std::make_shared<testing::ManualClock>();
  for (const auto& c : cases) {
    // A fresh copy per case keeps one case's edit from leaking into the next.
    CollectorConfig config = settings();
    c.edit(config);
    auto context = create_collector(std::move(config), clock, io.get_executor());
    EXPECT_EQ(bool(context), c.valid) << c.name;
    if (!context) {
      // Both limits report this one text, so the message does not say which rule failed.
      EXPECT_EQ(error_chain_text(context.error()),
                "invalid Tessil configuration: invalid run IDs or poll interval");
    }
  }
}

TEST(CollectorContext, FreshState) {
  boost::asio::io_context io;
  auto clock = std::make_shared<testing::ManualClock>();
  auto a = create_collector(settings(), clock, io.get_executor());
  auto b = create_collector(settings(), clock, io.get_executor());
  ASSERT_TRUE(a && b);
  // Identical settings still give distinct IDs, so the collector ID does not come from the config.
  EXPECT_NE((*a)->collector_id, (*b)->collector_id);
  const CollectorContext& c = **a;
  EXPECT_FALSE(c.lease_wait.first_seen);
  EXPECT_FALSE(c.lease_wait.persistent);
  EXPECT_EQ(c.background.tokens, 3s);
  // The ManualClock has not moved since creation, so now() still equals the refill stamp.
  EXPECT_EQ(c.background.last_refill, clock->now());
  EXPECT_FALSE(c.native);
  EXPECT_FALSE(c.last_traffic_at);
  EXPECT_EQ(c.snapshot_sequence, 0u);
  EXPECT_TRUE(c.undated_turn && c.historical_turn);
}

TEST(CollectorContext, NativeClientIsMadeOnceFromTheSettings) {
  boost::asio::io_context io;
  auto context = create_collector(settings(), std::make_shared<testing::ManualClock>(), io.get_executor());
  ASSERT_TRUE(context);
  auto& c = **context;
  // The adapter is changed after creation, yet the client below carries it, so the client is built
  // on the first native_client call.
  c.config.local_adapter = boost::asio::ip::make_address_v4("10.1.2.3");
  auto metrics = native_client(c);
  ASSERT_TRUE(c.native);
  EXPECT_EQ(c.native->host, "orbits.local");
  EXPECT_EQ(c.native->port, 50000);
  EXPECT_EQ(c.native->adapter, c.config.local_adapter);
  // A second call returns equal metrics, and ensure_native_client returns the stored client, so
  // the client is made only once.
  EXPECT_EQ(native_client(c), metrics);
  EXPECT_EQ(&ensure_native_client(c), &*c.native);
}

}  // namespace
}  // namespace tessil
