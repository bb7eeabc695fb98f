#include "runtime/main_loop.h"

#include "orbits/metrics.h"
#include "runtime/collector_pass.h"
#include "runtime/lease.h"
#include "runtime/main_loop_detail.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <variant>

namespace tessil {

namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

constexpr Duration kTrafficInterval = 60s;
constexpr std::uint64_t kMaxRetrySeconds = 60;

bool is_collector_in_use(const TessilError& e) {
  return e.is(TessilError::Kind::Conflict) && e.conflict_code() == ConflictCode::CollectorInUse;
}

bool ends_collection(const TessilError& e) {
  return e.is(TessilError::Kind::Configuration) || e.is(TessilError::Kind::Unauthorized);
}

// What one pass reports, until a stop abandons it. The pass may still run a
// moment after the stop has won (its cancelled exchange ends with an error
// value), but it is gone: a request the stop cut short is no failure of the
// service nor of Orbits, and nothing it would say about it is heard.
class PassReports final : public EventSink {
 public:
  explicit PassReports(EventSink& sink) : sink_(sink) {}
  void abandon() { abandoned_ = true; }

 protected:
  std::mutex& state_mutex() override { return mutex_; }
  void record_event(LockedState&, RuntimeEvent event) override {
    if (!abandoned_) sink_.emit_event(std::move(event));
  }

 private:
  EventSink& sink_;
  std::mutex mutex_;
  std::atomic<bool> abandoned_{false};
};

// The main loop's own state beside the context.
struct LoopState {
  std::uint64_t retry_delay = 1;
  bool pass_started = false;
  std::optional<TessilError> final_error;
};

// What the loop does after a failed pass: how long to wait, or nothing when the
// error ends collection.
std::optional<Duration> after_failed_pass(CollectorContext& context, LoopState& state, const TessilError& e,
                                          EventSink& sink) {
  const TessilError& k = innermost_error(e);
  if (!is_collector_in_use(k)) sink.emit_event(error_event(std::nullopt, e, context.config.token));
  if (ends_collection(k)) {
    state.final_error = e;
    return std::nullopt;
  }
  if (is_collector_in_use(k)) {
    return wait_after_collector_in_use(context.lease_wait, e, context.clock->now(), sink, context.config.token);
  }
  sink.emit_event(event::Retrying{state.retry_delay});
  const Duration wait = std::chrono::seconds(state.retry_delay);
  state.retry_delay = std::min(2 * state.retry_delay, kMaxRetrySeconds);
  return wait;
}

// Ends the Orbits session, reports traffic, gives the lease back when one may be
// held, and reports `stopped`. Not raced with the stop signal.
boost::asio::awaitable<Status> end_collection(CollectorContext& context, const LoopState& state, EventSink& sink) {
  if (context.native) co_await retire_native_session(*context.native);
  emit_native_traffic(context, context.clock->now(), sink);
  const bool token_refused =
      state.final_error && innermost_error(*state.final_error).is(TessilError::Kind::Unauthorized);
  if (state.pass_started && !token_refused) co_await release_lease(context, sink);
  sink.emit_event(event::Stopped{});
  if (state.final_error) co_return *state.final_error;
  co_return Status{};
}

}  // namespace

void emit_native_traffic(CollectorContext& context, Instant now, EventSink& sink) {
  if (context.last_traffic_at && now - *context.last_traffic_at < kTrafficInterval) return;
  if (!context.native) return;
  // Snapshot first: the metrics lock and the controller lock are never held together.
  LinkMetricsSnapshot metrics = snapshot_link_metrics(*context.native->metrics);
  sink.emit_event(event::NativeTraffic{std::move(metrics)});
  context.last_traffic_at = now;
}

boost::asio::awaitable<Status> run_collector_runtime(std::unique_ptr<CollectorContext> context, StopReceiver stop,
                                                     EventSink& sink) {
  return detail::run_main_loop(std::move(context), std::move(stop), sink, run_collector_pass);
}

boost::asio::awaitable<Status> detail::run_main_loop(std::unique_ptr<CollectorContext> owned, StopReceiver stop,
                                                     EventSink& sink, CollectorPass pass) {
  CollectorContext& context = *owned;
  LoopState state;
  auto started_pass = [&](EventSink& reports) -> boost::asio::awaitable<Result<Duration>> {
    state.pass_started = true;
    co_return co_await pass(context, reports);
  };
  auto stopped = [&](PassReports& reports) -> boost::asio::awaitable<void> {
    co_await stop.changed();
    reports.abandon();
  };

  while (!stop.value() && !stop.closed()) {
    PassReports reports(sink);
    auto raced = co_await (started_pass(reports) || stopped(reports));
    if (raced.index() == 1) break;
    emit_native_traffic(context, context.clock->now(), sink);

    Result<Duration>& outcome = std::get<0>(raced);
    std::optional<Duration> wait;
    if (outcome) {
      state.retry_delay = 1;
      wait = *outcome;
    } else {
      wait = after_failed_pass(context, state, outcome.error(), sink);
    }
    if (!wait) break;
    // A stop that came as the pass ended may have reached the pass's abandoned
    // watch, which took the change with it: the value still tells, and the wait
    // below would see no change until it ran out.
    if (stop.value() || stop.closed()) break;
    auto waited = co_await (context.clock->sleep_for(*wait) || stop.changed());
    if (waited.index() == 1) break;
  }
  co_return co_await end_collection(context, state, sink);
}

}  // namespace tessil
