#include "desktop/collection.h"

#include "desktop/async_runtime.h"
#include "desktop/event_sink.h"
#include "desktop/token_store.h"
#include "orbits/metrics.h"
#include "runtime/main_loop.h"
#include "update/supervised.h"
#include "base/redact.h"
#include "base/version.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sodium.h>

#include <cstdio>
#include <ctime>
#include <utility>
#include <variant>

namespace tessil {

namespace {

using boost::asio::awaitable;

// The adapter as the start line shows an optional text: None, or Some("...")
// with the text quoted and escaped.
std::string quoted_option(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (unsigned char c : *text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escaped[12];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\")";
}

// UTC with milliseconds and Z, as traffic samples are stamped.
std::string utc_millis(WallTime t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  auto seconds = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  auto millis = static_cast<int>(ms - static_cast<long long>(seconds) * 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // Room for any int in every field, though a calendar field has at most a few digits.
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
}

TextStatus record_intent_default(const std::filesystem::path& data_dir, bool requested) {
  auto recorded = record_collection_intent(data_dir, requested);
  if (!recorded) return ErrorText{recorded.error().message};
  return {};
}

// What the run task keeps between two traffic samples.
struct TrafficSampler {
  Controller controller;
  Pairing pairing;
  SharedLinkMetrics metrics;
  std::shared_ptr<Clock> clock;
  LinkMetricsSnapshot previous;
  Instant previous_at;
};

void record_sample(TrafficSampler& s, Instant now, const LinkMetricsSnapshot& current) {
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - s.previous_at);
  StateLock state = s.controller.lock();
  record_traffic_sample(state->outbox, s.pairing, utc_millis(s.clock->wall_now()), elapsed, s.previous,
                        current);
}

// The Orbits client's recent error texts, oldest first, each an error line.
void pass_link_errors(TrafficSampler& s) {
  for (auto& text : take_link_errors(*s.metrics)) {
    StateLock state = s.controller.lock();
    log_error(*state, text);
  }
}

void take_sample(TrafficSampler& s) {
  Instant now = s.clock->now();
  LinkMetricsSnapshot current = snapshot_link_metrics(*s.metrics);
  record_sample(s, now, current);
  pass_link_errors(s);
  s.previous = current;
  s.previous_at = now;
}

// Ticks on the whole seconds after `start`. A tick that comes late fires once
// and the schedule resumes at the next whole second, so a stall never makes a
// burst of samples. Runs until abandoned.
awaitable<void> sample_every_second(TrafficSampler& s) {
  const Instant start = s.clock->now();
  Instant deadline = start + kTrafficSampleInterval;
  for (;;) {
    co_await s.clock->sleep_until(deadline);
    take_sample(s);
    deadline += kTrafficSampleInterval;
    Instant now = s.clock->now();
    if (deadline <= now) {
      auto periods = (now - start) / kTrafficSampleInterval;
      deadline = start + (periods + 1) * kTrafficSampleInterval;
    }
  }
}

// `token` is the run's own: a refusal that ended the run may quote it in its body.
void finish_run(TrafficSampler& s, const Status& ended, const std::string& token) {
  Instant now = s.clock->now();
  LinkMetricsSnapshot last = snapshot_link_metrics(*s.metrics);
  if (now - s.previous_at >= kFinalSampleMinimum) record_sample(s, now, last);
  pass_link_errors(s);

  StateLock state = s.controller.lock();
  if (!ended) {
    log_error(*state,
              "Tessil stopped after a connection error: " + redact_token(error_chain_text(ended.error()), token));
    state->orbits = ConnectionStatus::Idle;
  }
  // A stop in progress set stopping and finishes the statuses itself.
  if (state->collector == CollectorState::Running) state->collector = CollectorState::Stopped;
  clear_lease_wait(*state);
}

awaitable<void> run_collection_task(Controller controller, std::unique_ptr<CollectorContext> context,
                                    StopReceiver stop, Pairing pairing, SharedLinkMetrics metrics,
                                    std::shared_ptr<Clock> clock) {
  using namespace boost::asio::experimental::awaitable_operators;
  TrafficSampler sampler{controller, std::move(pairing), metrics, clock, snapshot_link_metrics(*metrics), clock->now()};
  ControllerEventSink sink(controller);
  // The context goes to the runtime, and the reason it ends with is the
  // service's error chain, body included.
  std::string token = context->config.token;
  // The runtime and the sampler run side by side; the sampler never ends by
  // itself, so the first to finish is the runtime.
  auto ended = co_await (run_collector_runtime(std::move(context), std::move(stop), sink) ||
                         sample_every_second(sampler));
  finish_run(sampler, std::get<0>(std::move(ended)), token);
  sodium_memzero(token.data(), token.size());
}

awaitable<void> after_current_step(awaitable<void> task) {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  co_await std::move(task);
}

struct PreparedRun {
  std::unique_ptr<CollectorContext> context;
  SharedLinkMetrics metrics;
  Pairing pairing;
  std::string start_line;
};

// Steps that only build the run from the pairing and its opened token; nothing
// in the state changes.
TextResult<PreparedRun> prepare_run(const Controller& controller, const Pairing& pairing, std::string token,
                                    const CollectionServices& services, const std::shared_ptr<Clock>& clock) {
  const Connection& connection = pairing.connection;
  auto config = build_collector_config(connection.server, std::move(token), connection.host, connection.port);
  if (!config) return ErrorText{error_chain_text(config.error())};
  if (connection.adapter) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address_v4(*connection.adapter, ec);
    if (ec) return ErrorText{"Select an IPv4 network adapter."};
    config->local_adapter = address;
  }
  if (services.native_bounds) config->native_bounds = *services.native_bounds;

  auto context = create_collector(std::move(*config), clock, controller.executor());
  if (!context) return ErrorText{describe_start_error(context.error())};
  SharedLinkMetrics metrics = native_client(**context);
  return PreparedRun{std::move(*context), std::move(metrics), pairing, start_line(connection)};
}

}  // namespace

TaskHandle spawn_task_after_unlock(boost::asio::any_io_executor executor, awaitable<void> task) {
  return spawn_task(executor, after_current_step(std::move(task)));
}

std::string start_line(const Connection& connection) {
  return "Tessil starting: Quenda origin=" + connection.server + ", Orbits host=" + connection.host +
         ", port=" + std::to_string(connection.port) + ", local adapter=" + quoted_option(connection.adapter) +
         ", installed version=" + std::string(program_version());
}

std::string describe_start_error(const TessilError& error) { return error_chain_text(error); }

namespace {

// The pairing a start would use, or the refusal; under the lock.
TextResult<Pairing> pairing_to_start(const Controller& controller) {
  StateLock state = controller.lock();
  if (auto idle = check_idle(*state); !idle) return idle.error();
  if (!state->settings.pairing) return ErrorText{std::string(kSaveConnectionFirst)};
  return *state->settings.pairing;
}

TextResult<std::string> open_token(const std::filesystem::path& data_dir, const Pairing& pairing,
                                   const CollectionServices& services, KeyringUnlock unlock) {
  return services.open_token ? services.open_token(data_dir, pairing) : open_saved_token(data_dir, pairing, unlock);
}

// The start once the token is open: everything else under one hold of the lock.
TextStatus start_with_token(const Controller& controller, const Pairing& pairing, std::string token,
                            const CollectionServices& services) {
  std::shared_ptr<Clock> clock = services.clock ? services.clock : make_system_clock();
  StateLock state = controller.lock();
  // A close or an installation that began meanwhile comes first.
  if (auto idle = check_idle(*state); !idle) {
    sodium_memzero(token.data(), token.size());
    return idle;
  }
  auto prepared = prepare_run(controller, pairing, std::move(token), services, clock);
  if (!prepared) return prepared.error();

  if (auto off = set_maintenance(controller.data_dir(), *state, false); !off) return off;
  auto intent = services.record_intent ? services.record_intent(controller.data_dir(), true)
                                       : record_intent_default(controller.data_dir(), true);
  if (!intent) return intent;
  // Saved through a copy: when the write fails, nothing in memory claims that
  // collection was asked for, so no later save can put a flag on disk that the
  // operator never saw and that would start collection at the next launch.
  Settings next = state->settings;
  next.collection_requested = true;
  if (auto saved = write_settings(controller.data_dir(), *state, std::move(next)); !saved) return saved;

  auto [stop_sender, stop_receiver] = make_stop_signal();
  state->collector = CollectorState::Running;
  state->quenda = ConnectionStatus::Connecting;
  state->connection_lease.reset();
  state->orbits = ConnectionStatus::Connecting;
  state->target.reset();
  log_info(*state, prepared->start_line);
  log_info(*state, "Tessil started.");

  TaskHandle task = spawn_task_after_unlock(controller.executor(),
                               run_collection_task(controller, std::move(prepared->context), std::move(stop_receiver),
                                                   std::move(prepared->pairing), std::move(prepared->metrics), clock));
  state->run_task = RunTask{std::move(stop_sender), std::move(task)};
  return {};
}

}  // namespace

awaitable<TextStatus> start_collection(Controller controller, CollectionServices services) {
  auto turn = co_await controller.command_turn();
  auto pairing = pairing_to_start(controller);
  if (!pairing) co_return pairing.error();
  // Opening the token asks the keyring: on the pool for blocking calls and not
  // under the lock, so that the runtime's workers, the page's poll and the
  // window's close never wait on it. The turn keeps the pairing as it was read.
  auto open = [data_dir = controller.data_dir(), pairing = *pairing, services] {
    return open_token(data_dir, pairing, services, KeyringUnlock::Prompt);
  };
  auto token = co_await run_blocking(controller.blocking_executor(), std::move(open));
  if (!token) co_return token.error();
  co_return start_with_token(controller, *pairing, std::move(*token), services);
}

TextStatus start_collection_now(const Controller& controller, const CollectionServices& services) {
  auto turn = controller.try_command_turn();
  if (!turn) return ErrorText{"Wait for the current Tessil action to finish."};
  auto pairing = pairing_to_start(controller);
  if (!pairing) return pairing.error();
  auto token = open_token(controller.data_dir(), *pairing, services, KeyringUnlock::Never);
  if (!token) return token.error();
  return start_with_token(controller, *pairing, std::move(*token), services);
}

}  // namespace tessil
