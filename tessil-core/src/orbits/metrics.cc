/*
 * Implements the operations on a LinkMetrics record and the read-only formatting of its snapshots.
 * Each mutator holds the record's mutex for one update only, and every counter goes through
 * saturating_add so none wraps. View latencies go into a 128-slot ring; snapshot_link_metrics
 * copies the counters and the filled part of that ring under the lock, then sorts and computes p50
 * and p95 outside it. The text line, the JSON object and its serialized form all read only such a
 * snapshot copy, never the live record.
 */
#include "orbits/metrics.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>

namespace tessil {

namespace {

using Guard = std::lock_guard<std::mutex>;

void bump(std::uint64_t& counter, std::uint64_t n = 1) { counter = saturating_add(counter, n); }

std::uint64_t to_whole_ms(std::chrono::nanoseconds elapsed) {
  // Zero and negative durations give 0; otherwise the value truncates, so 1,999,999 ns becomes 1
  // ms.
  if (elapsed.count() <= 0) return 0;
  // nanoseconds fit in i64, so whole milliseconds always fit in u64.
  return static_cast<std::uint64_t>(elapsed.count()) / 1'000'000u;
}

// The smallest sample that at least `percent` per cent of the samples do not exceed.
std::uint64_t percentile(const std::vector<std::uint64_t>& sorted, std::uint64_t percent) {
  const std::uint64_t n = sorted.size();
  // Callers pass a non-empty vector, since rank 0 would index before the start. With n = 3 and
  // percent 50, rank is (150 + 99) / 100 = 2, the middle sample; with n = 128 and percent 95, rank
  // is 12259 / 100 = 122, so sorted[121] is returned.
  const std::uint64_t rank = (n * percent + 99) / 100;  // ceil(n * percent / 100), n <= 128
  return sorted[rank - 1];
}

// An absent percentile becomes JSON null, so the key is still written.
boost::json::value optional_json(const std::optional<std::uint64_t>& v) {
  if (v) return boost::json::value(*v);
  return boost::json::value(nullptr);
}

}  // namespace

void add_bytes_read(LinkMetrics& m, std::uint64_t n) {
  Guard g(m.mutex_);
  bump(m.counters_.bytes_read, n);
}

void add_bytes_written(LinkMetrics& m, std::uint64_t n) {
  Guard g(m.mutex_);
  bump(m.counters_.bytes_written, n);
}

void count_connection_attempt(LinkMetrics& m) {
  Guard g(m.mutex_);
  bump(m.counters_.connection_attempts);
}

void count_connection(LinkMetrics& m) {
  Guard g(m.mutex_);
  // Only the first connection is not a reconnect: after three calls, connections is 3 and
  // reconnects is 2.
  if (m.counters_.connections > 0) bump(m.counters_.reconnects);
  bump(m.counters_.connections);
}

void count_view_open(LinkMetrics& m, std::size_t kind) {
  // An out-of-range kind is dropped before locking, so view_opens is never indexed past its seven
  // slots.
  if (kind >= kViewOpenKinds) return;
  Guard g(m.mutex_);
  bump(m.counters_.view_opens[kind]);
}

void count_view_close(LinkMetrics& m) {
  Guard g(m.mutex_);
  bump(m.counters_.view_closes);
}

void count_control_request(LinkMetrics& m) {
  Guard g(m.mutex_);
  bump(m.counters_.control_requests);
}

void count_frame(LinkMetrics& m) {
  Guard g(m.mutex_);
  bump(m.counters_.frames);
}

void count_failure(LinkMetrics& m) {
  Guard g(m.mutex_);
  bump(m.counters_.failures);
}

void count_timeout(LinkMetrics& m) {
  Guard g(m.mutex_);
  bump(m.counters_.timeouts);
}

void record_view_latency(LinkMetrics& m, std::chrono::nanoseconds elapsed) {
  // The conversion happens before the lock is taken, keeping the locked section to the ring
  // update.
  const std::uint64_t ms = to_whole_ms(elapsed);
  Guard g(m.mutex_);
  // Once the ring has wrapped, the oldest sample is overwritten; after 130 samples latency_next_
  // is 2 and latency_samples stays at 128.
  m.latency_[m.latency_next_] = ms;
  m.latency_next_ = (m.latency_next_ + 1) % kLatencyWindow;
  m.counters_.latency_samples = std::min<std::uint64_t>(m.counters_.latency_samples + 1, kLatencyWindow);
}

void record_link_error(LinkMetrics& m, const TessilError& error) {
  // The text is built outside the lock: no work beyond the update happens under it.
  std::string text = error_chain_text(error);
  Guard g(m.mutex_);
  // Dropping the oldest text first keeps at most 128 stored.
  if (m.errors_.size() >= kRecentLinkErrors) m.errors_.pop_front();
  m.errors_.push_back(std::move(text));
}

std::vector<std::string> take_link_errors(LinkMetrics& m) {
  std::deque<std::string> taken;
  {
    Guard g(m.mutex_);
    // The swap leaves the record's deque empty and moves the texts out without copying while the
    // lock is held.
    taken.swap(m.errors_);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

LinkMetricsSnapshot snapshot_link_metrics(const LinkMetrics& m) {
  LinkMetricsSnapshot s;
  std::vector<std::uint64_t> samples;
  {
    Guard g(m.mutex_);
    s = m.counters_;
    // Writes start at slot 0, so before the ring fills the first latency_samples slots hold
    // exactly the samples; once full, all 128 are taken, and their ring order does not matter
    // because they are sorted next.
    samples.assign(m.latency_.begin(), m.latency_.begin() + s.latency_samples);
  }
  // The percentile fields copied from counters_ are not maintained there, so they are cleared and
  // set only from the copied samples.
  s.latency_p50_ms.reset();
  s.latency_p95_ms.reset();
  if (!samples.empty()) {
    std::sort(samples.begin(), samples.end());
    s.latency_p50_ms = percentile(samples, 50);
    s.latency_p95_ms = percentile(samples, 95);
  }
  return s;
}

std::uint64_t total_view_opens(const LinkMetricsSnapshot& s) {
  std::uint64_t total = 0;
  for (std::uint64_t n : s.view_opens) total = saturating_add(total, n);
  return total;
}

std::string format_link_metrics(const LinkMetricsSnapshot& s) {
  using std::to_string;
  std::string out = "Orbits traffic: " + to_string(s.bytes_read) + " B received, " +
                    to_string(s.bytes_written) + " B sent; " + to_string(s.connection_attempts) +
                    " connection attempts, " + to_string(s.connections) + " connections, " +
                    to_string(s.reconnects) + " reconnects; " + to_string(total_view_opens(s)) +
                    " data views opened, " + to_string(s.control_requests) + " control requests, " +
                    to_string(s.view_closes) + " closed, " + to_string(s.frames) + " frames; " +
                    to_string(s.failures) + " failures, " + to_string(s.timeouts) + " timeouts";
  // The latency part is added only when samples existed, since both percentiles are set together.
  if (s.latency_p50_ms && s.latency_p95_ms) {
    out += "; view latency p50 " + to_string(*s.latency_p50_ms) + " ms, p95 " +
           to_string(*s.latency_p95_ms) + " ms";
  }
  return out;
}

boost::json::object link_metrics_json(const LinkMetricsSnapshot& s) {
  // The keys follow the index order of view_opens, so index 6 (kCatalogueViewOpen) maps to
  // "catalogue".
  static constexpr const char* kViewKeys[kViewOpenKinds] = {
      "events", "runs", "event_schedule", "run_info", "results", "lap_times", "catalogue"};
  boost::json::object views;
  for (std::size_t i = 0; i < kViewOpenKinds; ++i) views[kViewKeys[i]] = s.view_opens[i];

  boost::json::object o;
  o["bytes_read"] = s.bytes_read;
  o["bytes_written"] = s.bytes_written;
  o["connection_attempts"] = s.connection_attempts;
  o["connections"] = s.connections;
  o["reconnects"] = s.reconnects;
  o["view_opens"] = std::move(views);
  o["view_closes"] = s.view_closes;
  o["control_requests"] = s.control_requests;
  o["frames"] = s.frames;
  o["failures"] = s.failures;
  o["timeouts"] = s.timeouts;
  o["latency_samples"] = s.latency_samples;
  o["latency_p50_ms"] = optional_json(s.latency_p50_ms);
  o["latency_p95_ms"] = optional_json(s.latency_p95_ms);
  return o;
}

std::string serialize_link_metrics(const LinkMetricsSnapshot& s) {
  return boost::json::serialize(link_metrics_json(s));
}

}  // namespace tessil
