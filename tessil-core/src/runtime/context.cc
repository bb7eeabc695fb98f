/*
 * Checks the collector settings and builds a context around a new HTTP client and an id from the
 * clock. The native client is created lazily, the first time something asks for it.
 */
#include "runtime/context.h"

#include <chrono>

namespace tessil {

namespace {

constexpr std::size_t kMaxRunIds = 256;

// Rejects more than 256 run ids, any run id of 0, and a poll interval outside 1 s..300 s
// inclusive.
bool settings_within_limits(const CollectorConfig& config) {
  using namespace std::chrono_literals;
  if (config.run_ids.size() > kMaxRunIds) return false;
  for (auto id : config.run_ids) {
    if (id == 0) return false;
  }
  if (config.poll_interval && (*config.poll_interval < 1s || *config.poll_interval > 300s)) return false;
  return true;
}

}  // namespace

Result<std::unique_ptr<CollectorContext>> create_collector(CollectorConfig config,
                                                           std::shared_ptr<Clock> clock,
                                                           boost::asio::any_io_executor executor) {
  if (!settings_within_limits(config)) {
    return TessilError::configuration("invalid run IDs or poll interval");
  }
  auto http = create_collector_http_client(executor);
  if (!http) return http.error();

  // The id comes from the clock, which keeps id generation replaceable together with time.
  const Uuid id = clock->new_uuid();
  return std::make_unique<CollectorContext>(std::move(config), id, std::move(clock), std::move(*http));
}

// Builds the client from the configured host, port, adapter and bounds; once built, later calls
// return the same client.
NativeClient& ensure_native_client(CollectorContext& context) {
  if (!context.native) {
    const CollectorConfig& c = context.config;
    context.native = new_native_client(c.orbits_host, c.orbits_port, c.local_adapter, c.native_bounds);
  }
  return *context.native;
}

// May create the client as a side effect.
SharedLinkMetrics native_client(CollectorContext& context) { return ensure_native_client(context).metrics; }

}  // namespace tessil
