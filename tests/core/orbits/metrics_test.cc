/*
 * Exercises the link-metrics counters through their free functions. Each test fills a LinkMetrics
 * through the count_, add_ and record_ calls and reads it back only through snapshot_link_metrics,
 * whose snapshot feeds format_link_metrics, serialize_link_metrics and total_view_opens. Latency
 * samples live in a window of the 128 newest values, from which the snapshot takes nearest-rank
 * p50 and p95. Recent errors are kept as chain text and emptied by take_link_errors. Counters must
 * stop at UINT64_MAX instead of wrapping, and updates made from several threads must all be
 * counted.
 */
#include "orbits/metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tessil {
namespace {

using namespace std::chrono_literals;

// Only connections after the first count as reconnects, so three calls give 3 connections and 2
// reconnects.
TEST(LinkMetrics, FirstConnectionIsNotAReconnect) {
  LinkMetrics m;
  count_connection(m);
  EXPECT_EQ(snapshot_link_metrics(m).connections, 1u);
  EXPECT_EQ(snapshot_link_metrics(m).reconnects, 0u);
  count_connection(m);
  count_connection(m);
  EXPECT_EQ(snapshot_link_metrics(m).connections, 3u);
  EXPECT_EQ(snapshot_link_metrics(m).reconnects, 2u);
}

// With no latency sample both percentiles are empty optionals: the text drops its latency clause
// and the JSON writes null for both.
TEST(LinkMetrics, EmptySnapshotHasNoLatencyPart) {
  LinkMetrics m;
  add_bytes_read(m, 170);
  add_bytes_written(m, 85);
  count_connection_attempt(m);
  count_connection(m);
  // Kind 3 lands in run_info and kCatalogueViewOpen in catalogue in the JSON below, so the text
  // reports 2 data views opened.
  count_view_open(m, 3);
  count_view_open(m, kCatalogueViewOpen);
  count_view_open(m, 7);  // not a view kind: ignored
  count_view_close(m);
  count_control_request(m);
  count_frame(m);
  count_failure(m);
  count_timeout(m);
  const auto s = snapshot_link_metrics(m);
  EXPECT_EQ(s.latency_samples, 0u);
  EXPECT_FALSE(s.latency_p50_ms);
  EXPECT_FALSE(s.latency_p95_ms);
  EXPECT_EQ(format_link_metrics(s),
            "Orbits traffic: 170 B received, 85 B sent; 1 connection attempts, 1 connections, 0 reconnects; "
            "2 data views opened, 1 control requests, 1 closed, 1 frames; 1 failures, 1 timeouts");
  EXPECT_EQ(serialize_link_metrics(s),
            R"({"bytes_read":170,"bytes_written":85,"connection_attempts":1,"connections":1,"reconnects":0,)"
            R"("view_opens":{"events":0,"runs":0,"event_schedule":0,"run_info":1,"results":0,"lap_times":0,)"
            R"("catalogue":1},"view_closes":1,"control_requests":1,"frames":1,"failures":1,"timeouts":1,)"
            R"("latency_samples":0,"latency_p50_ms":null,"latency_p95_ms":null})");
}

// Nearest rank is the ceil(p * n)-th smallest held sample: for 20 samples p50 is the 10th (10 ms)
// and p95 the 19th (19 ms); for 128, p95 is ceil(121.6) = 122.
TEST(LinkMetrics, PercentilesAreNearestRankOverTheWindow) {
  struct Case {
    int samples;  // values 1..samples ms, recorded in descending order
    std::uint64_t held, p50, p95;
  };
  // With 130 samples recorded from 130 down to 1, the window holds 1..128, so the figures match
  // the 128 case.
  const Case cases[] = {
      {1, 1, 1, 1},
      {20, 20, 10, 19},
      {128, 128, 64, 122},
      {130, 128, 64, 122},  // the two oldest (130 and 129 ms) have left the window
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    LinkMetrics m;
    // Recording in descending order checks that the percentiles sort the samples and do not follow
    // insertion order.
    for (int v = c.samples; v >= 1; --v) record_view_latency(m, std::chrono::milliseconds(v));
    const auto s = snapshot_link_metrics(m);
    EXPECT_EQ(s.latency_samples, c.held);
    EXPECT_EQ(s.latency_p50_ms, c.p50);
    EXPECT_EQ(s.latency_p95_ms, c.p95);
  }
}

// The two 1000 s samples are pushed out by 128 newer 5 ms ones. Once samples are held, the text
// gains a latency clause.
TEST(LinkMetrics, WindowKeepsTheNewestSamples) {
  LinkMetrics m;
  record_view_latency(m, 1000s);
  record_view_latency(m, 1000s);
  for (int i = 0; i < 128; ++i) record_view_latency(m, 5ms);
  const auto s = snapshot_link_metrics(m);
  EXPECT_EQ(s.latency_p95_ms, 5u);
  EXPECT_NE(format_link_metrics(s).find("; view latency p50 5 ms, p95 5 ms"), std::string::npos);
}

// 1999999 ns becomes 1 ms, not 2, because it is truncated instead of rounded; a negative duration
// is stored as 0 ms.
TEST(LinkMetrics, LatencyIsTruncatedToWholeMilliseconds) {
  LinkMetrics m;
  record_view_latency(m, 1999999ns);
  EXPECT_EQ(snapshot_link_metrics(m).latency_p50_ms, 1u);
  LinkMetrics n;
  record_view_latency(n, -5ms);
  EXPECT_EQ(snapshot_link_metrics(n).latency_p50_ms, 0u);
}

// Errors "read 0" to "read 128" are recorded. The oldest is dropped, so the kept list runs from
// read 1 to read 128, and a second take finds nothing because the first one drained it.
TEST(LinkMetrics, RecentErrorsKeepTheNewest128AndDrain) {
  LinkMetrics m;
  for (int i = 0; i < 129; ++i) {
    record_link_error(m, TessilError::operation("read " + std::to_string(i), TessilError::timeout()));
  }
  const auto first = take_link_errors(m);
  ASSERT_EQ(first.size(), 128u);
  // rfind starting at position 0 can only match at the start, so this checks that the text begins
  // with the operation name.
  EXPECT_EQ(first.front().rfind("read 1", 0), 0u) << first.front();
  EXPECT_NE(first.front().find("read 1"), std::string::npos);
  EXPECT_EQ(first.front(), error_chain_text(TessilError::operation("read 1", TessilError::timeout())));
  EXPECT_EQ(first.back(), error_chain_text(TessilError::operation("read 128", TessilError::timeout())));
  EXPECT_TRUE(take_link_errors(m).empty());
}

// UINT64_MAX - 1 plus 5 stops at UINT64_MAX, and a further add leaves it there. The seven view
// kinds sum the same way: (UINT64_MAX - 2) + 1 + 1 + 1 reaches the maximum exactly, and 1 through
// 7 give 28.
TEST(LinkMetrics, CountersSaturate) {
  LinkMetrics m;
  add_bytes_read(m, UINT64_MAX - 1);
  add_bytes_read(m, 5);
  add_bytes_read(m, 1);
  add_bytes_written(m, UINT64_MAX);
  add_bytes_written(m, UINT64_MAX);
  const auto s = snapshot_link_metrics(m);
  EXPECT_EQ(s.bytes_read, UINT64_MAX);
  EXPECT_EQ(s.bytes_written, UINT64_MAX);

  LinkMetricsSnapshot views;
  views.view_opens = {UINT64_MAX - 2, 1, 1, 1, 0, 0, 0};
  EXPECT_EQ(total_view_opens(views), UINT64_MAX);
  views.view_opens = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(total_view_opens(views), 28u);
}

// Four threads each run 10000 iterations: 2 bytes apiece make 80000 bytes and 40000 frames. Their
// 400 latency samples overflow the 128-sample window. Snapshots taken in between must not disturb
// the counts. Each thread holds its own copy of the shared_ptr.
TEST(LinkMetrics, ConcurrentUpdatesAreNotLost) {
  auto m = std::make_shared<LinkMetrics>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([m] {
      for (int i = 0; i < 10000; ++i) {
        add_bytes_read(*m, 2);
        count_frame(*m);
        if (i % 100 == 0) record_view_latency(*m, 3ms);
        if (i % 1000 == 0) (void)snapshot_link_metrics(*m);
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto s = snapshot_link_metrics(*m);
  EXPECT_EQ(s.bytes_read, 80000u);
  EXPECT_EQ(s.frames, 40000u);
  EXPECT_EQ(s.latency_samples, 128u);
}

}  // namespace
}  // namespace tessil
