#pragma once

#include "service/collector_config.h"
#include "base/error.h"
#include "orbits/client.h"
#include "runtime/budget.h"
#include "runtime/clock.h"
#include "runtime/fingerprint.h"
#include "runtime/run_set.h"
#include "runtime/scheduler.h"
#include "service/service_request.h"
#include "base/uuid.h"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tessil {

// The last successful upload of a run: what it said and when the service took it.
struct UploadRecord {
  Fingerprint fingerprint{};
  Instant uploaded_at{};
};

// One run of one historical request.
struct HistoricalRunKey {
  std::string request_id;
  std::string source_event_key;
  std::uint64_t revision = 0;
  std::uint32_t native_run_id = 0;

  friend auto operator<=>(const HistoricalRunKey&, const HistoricalRunKey&) = default;
  friend bool operator==(const HistoricalRunKey&, const HistoricalRunKey&) = default;
};

struct HistoricalBookkeeping {
  std::map<std::string, Fingerprint> request_digests;  // by request id
  std::set<HistoricalRunKey> completed_runs;
  std::map<HistoricalRunKey, ReconnectBackoff> run_backoff;
};

// A run whose date is still unknown, keyed by (native event id, native run id).
struct UndatedEntry {
  std::optional<std::vector<std::uint32_t>> identity_path;
  Instant last_attempt{};
  std::optional<Instant> retry_at;
  std::uint32_t failures = 0;
};
using UndatedRuns = std::map<std::pair<std::uint32_t, std::uint32_t>, UndatedEntry>;

// How long another collector has held the lease against us.
struct LeaseWaitTracker {
  std::optional<Instant> first_seen;
  std::optional<WallTime> first_expiry;
  Duration threshold{};
  bool persistent = false;
};

// The whole state of one collector, from one start of collection to its stop.
// Used by one pass at a time; nothing in it is saved.
struct CollectorContext {
  CollectorContext(CollectorConfig settings, Uuid id, std::shared_ptr<Clock> runtime_clock,
                   std::shared_ptr<HttpClient> http)
      : config(std::move(settings)),
        collector_id(id),
        clock(std::move(runtime_clock)),
        http_client(std::move(http)),
        background(BackgroundBudget::full(clock->now())) {}

  // settings and identity
  CollectorConfig config;
  Uuid collector_id;
  std::shared_ptr<Clock> clock;
  // service
  std::shared_ptr<HttpClient> http_client;
  // Orbits
  std::optional<NativeClient> native;
  // scheduling (last_pick, schedule, prefer_status)
  RunScheduler scheduler;
  // budget
  BackgroundBudget background;
  // Orbits session
  std::optional<Instant> connected_at;
  ReconnectBackoff reconnect;
  bool metadata_refresh_pending = false;
  // run set and routing
  RunSet run_set;
  std::optional<RoutingDigest> last_routing_digest;
  // snapshots
  std::uint64_t snapshot_sequence = 0;
  std::map<RunKey, UploadRecord> last_uploads;
  // undated and historical runs
  UndatedRuns undated_runs;
  HistoricalBookkeeping historical;
  bool undated_turn = true;
  bool historical_turn = true;
  // lease
  LeaseWaitTracker lease_wait;
  // runtime
  std::optional<Instant> last_traffic_at;

  // What every service request of this collector goes through.
  ServiceClient service() const { return ServiceClient{config.server, config.token, http_client}; }
};

// A new collector for one start of collection, or Configuration "invalid run IDs or
// poll interval", or the Http error of building its client.
Result<std::unique_ptr<CollectorContext>> create_collector(CollectorConfig config,
                                                           std::shared_ptr<Clock> clock,
                                                           boost::asio::any_io_executor executor);

// The collector's Orbits client, made from its settings when it has none yet;
// returns the client's traffic counters. Sends nothing.
SharedLinkMetrics native_client(CollectorContext& context);

// The client, made when absent.
NativeClient& ensure_native_client(CollectorContext& context);

}  // namespace tessil
