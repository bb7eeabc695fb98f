#pragma once

#include "base/error.h"

#include <boost/json/object.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessil {

// Per-view counters of `view_opens`: the view kinds in their wire-code order, then the catalogue.
inline constexpr std::size_t kViewOpenKinds = 7;
inline constexpr std::size_t kCatalogueViewOpen = 6;
inline constexpr std::size_t kLatencyWindow = 128;
inline constexpr std::size_t kRecentLinkErrors = 128;

// A plain copy of the counters of one Orbits client, with the view-latency percentiles.
struct LinkMetricsSnapshot {
  std::uint64_t bytes_read = 0;
  std::uint64_t bytes_written = 0;
  std::uint64_t connection_attempts = 0;
  std::uint64_t connections = 0;
  std::uint64_t reconnects = 0;
  // events, runs, event_schedule, run_info, results, lap_times, catalogue
  std::array<std::uint64_t, kViewOpenKinds> view_opens{};
  std::uint64_t view_closes = 0;
  std::uint64_t control_requests = 0;
  std::uint64_t frames = 0;
  std::uint64_t failures = 0;
  std::uint64_t timeouts = 0;
  std::uint64_t latency_samples = 0;
  std::optional<std::uint64_t> latency_p50_ms;
  std::optional<std::uint64_t> latency_p95_ms;

  friend bool operator==(const LinkMetricsSnapshot&, const LinkMetricsSnapshot&) = default;
};

// The traffic counters of one Orbits client, shared by handle between the session
// task, the runtime and the controller. Every operation below takes the record's own
// lock for the moment of its update or copy only; it is a leaf lock.
// All counters saturate instead of wrapping.
class LinkMetrics {
 public:
  LinkMetrics() = default;
  LinkMetrics(const LinkMetrics&) = delete;
  LinkMetrics& operator=(const LinkMetrics&) = delete;

 private:
  friend void add_bytes_read(LinkMetrics&, std::uint64_t);
  friend void add_bytes_written(LinkMetrics&, std::uint64_t);
  friend void count_connection_attempt(LinkMetrics&);
  friend void count_connection(LinkMetrics&);
  friend void count_view_open(LinkMetrics&, std::size_t);
  friend void count_view_close(LinkMetrics&);
  friend void count_control_request(LinkMetrics&);
  friend void count_frame(LinkMetrics&);
  friend void count_failure(LinkMetrics&);
  friend void count_timeout(LinkMetrics&);
  friend void record_view_latency(LinkMetrics&, std::chrono::nanoseconds);
  friend void record_link_error(LinkMetrics&, const TessilError&);
  friend std::vector<std::string> take_link_errors(LinkMetrics&);
  friend LinkMetricsSnapshot snapshot_link_metrics(const LinkMetrics&);

  mutable std::mutex mutex_;
  LinkMetricsSnapshot counters_;  // percentiles unused here; computed on snapshot
  std::array<std::uint64_t, kLatencyWindow> latency_{};
  std::size_t latency_next_ = 0;
  std::deque<std::string> errors_;
};

using SharedLinkMetrics = std::shared_ptr<LinkMetrics>;

void add_bytes_read(LinkMetrics& m, std::uint64_t n);
void add_bytes_written(LinkMetrics& m, std::uint64_t n);
void count_connection_attempt(LinkMetrics& m);
// Counts a reconnect too when an earlier connection was counted.
void count_connection(LinkMetrics& m);
// `kind`: a view kind code 0..5, or kCatalogueViewOpen; other values are ignored.
void count_view_open(LinkMetrics& m, std::size_t kind);
void count_view_close(LinkMetrics& m);
void count_control_request(LinkMetrics& m);
void count_frame(LinkMetrics& m);
void count_failure(LinkMetrics& m);
void count_timeout(LinkMetrics& m);
// Keeps the newest 128 samples, in whole milliseconds (a negative duration counts as 0).
void record_view_latency(LinkMetrics& m, std::chrono::nanoseconds elapsed);
// Keeps the chain texts of the newest 128 errors.
void record_link_error(LinkMetrics& m, const TessilError& error);
// Removes and returns the stored error texts, oldest first.
std::vector<std::string> take_link_errors(LinkMetrics& m);
LinkMetricsSnapshot snapshot_link_metrics(const LinkMetrics& m);

// Saturating sum of the seven view_opens counters.
std::uint64_t total_view_opens(const LinkMetricsSnapshot& s);
// "Orbits traffic: ..." one-line form.
std::string format_link_metrics(const LinkMetricsSnapshot& s);
// The JSON object of a snapshot (keys in their fixed order, absent percentiles as null).
boost::json::object link_metrics_json(const LinkMetricsSnapshot& s);
// The same, as compact JSON text.
std::string serialize_link_metrics(const LinkMetricsSnapshot& s);

// a + b, or the largest u64 when that overflows.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace tessil
