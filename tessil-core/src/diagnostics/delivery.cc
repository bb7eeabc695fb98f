#include "diagnostics/delivery.h"

#include "desktop/local_time.h"
#include "desktop/token_store.h"
#include "diagnostics/one_shot.h"
#include "diagnostics/outbox.h"
#include "diagnostics/outbox_command.h"
#include "base/redact.h"
#include "base/wipe.h"
#include "service/service_request.h"
#include "base/utf8.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include <algorithm>
#include <exception>
#include <limits>
#include <vector>

namespace tessil {

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
namespace http = boost::beast::http;

constexpr Duration kCycle = 5s;
constexpr auto kCredentialWait = 2s;
constexpr std::size_t kMaxErrorBody = 61'440;

struct Upload {
  Controller& controller;
  DeliveryOptions& options;
  boost::asio::any_io_executor executor;
};

// A value of the blocking pool or the text of why it did not come.
using CredentialAnswer = TextResult<CollectorConfig>;

awaitable<CredentialAnswer> open_credential(Upload& u, const Pairing& pairing) {
  auto [reply, answer] = make_reply<CredentialAnswer>(u.executor);
  auto job = [reply = std::make_shared<ReplySender<CredentialAnswer>>(std::move(reply)),
              open = u.options.open_credential, pairing, dir = u.controller.data_dir()]() {
    try {
      reply->send(open(pairing, dir));
    } catch (const std::exception& e) {
      reply->send(CredentialAnswer(boost::system::in_place_error,
                                   ErrorText{std::string("Diagnostics credential worker failed: ") + e.what()}));
    }
  };
  boost::asio::post(u.options.blocking, std::move(job));
  auto outcome = co_await answer.receive_within(kCredentialWait);
  if (outcome.timed_out) {
    co_return CredentialAnswer(boost::system::in_place_error,
                               ErrorText{"Opening the saved diagnostics credential exceeded two seconds."});
  }
  auto& received = outcome.answer;
  if (!received) {
    co_return CredentialAnswer(boost::system::in_place_error,
                               ErrorText{"Diagnostics credential worker failed: channel closed"});
  }
  co_return std::move(*received);
}

bool fits_in_header(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// The body of a refusal, at most 61,440 bytes of it.
awaitable<std::string> bounded_error_body(HttpResponse& response) {
  std::string kept;
  for (;;) {
    auto piece = co_await response.next_chunk();
    if (!piece) {
      kept += " [failure reading HTTP response body: " + error_chain_text(piece.error()) + "]";
      break;
    }
    if (piece->empty()) break;
    if (kept.size() + piece->size() > kMaxErrorBody) {
      kept.append(piece->substr(0, kMaxErrorBody - kept.size()));
      kept += " [response truncated at 61440 bytes]";
      break;
    }
    kept.append(*piece);
  }
  co_return to_valid_utf8(kept);
}

TessilError refusal_source(unsigned status) {
  if (status == 401 || status == 403 || status == 410) return TessilError::unauthorized();
  return TessilError::server(static_cast<std::uint16_t>(status));
}

awaitable<std::optional<std::string>> post_with_token(const CollectorConfig& config, const Segment& segment,
                                                      std::string extra_root_pem) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto client = create_diagnostics_client(config, executor);
  if (!client) co_return error_chain_text(client.error());
  WipeOnExit client_token(client->token);
  if (!extra_root_pem.empty()) {
    HttpClientOptions options = diagnostics_http_options();
    options.extra_root_pem = std::move(extra_root_pem);
    auto http_client = HttpClient::create(executor, std::move(options));
    if (!http_client) co_return error_chain_text(http_client.error());
    client->client = std::move(*http_client);
  }
  // Neither text may break the request apart; the version comes from a file on disk.
  if (!fits_in_header(client->token) || !fits_in_header(segment.batch.collector_version)) {
    co_return error_chain_text(operation_error(
        kDiagnosticsRouteLabel, TessilError::http({"a header value holds a control character", nullptr})));
  }

  HttpRequest request = HttpRequest::to(http::verb::post, client->url);
  std::string bearer = "Bearer " + client->token;
  request.headers.set(http::field::authorization, bearer);
  wipe(bearer);
  request.headers.set("x-quenda-tessil-version", segment.batch.collector_version);
  request.headers.set(http::field::content_type, "application/json");
  request.body = batch_json(segment.batch);
  auto response = co_await client->client->send(std::move(request));
  if (!response) co_return error_chain_text(operation_error(kDiagnosticsRouteLabel, response.error()));
  const unsigned status = response->status();
  if (status >= 200 && status <= 299) co_return std::nullopt;
  std::string body = co_await bounded_error_body(*response);
  co_return error_chain_text(operation_error(
      kDiagnosticsRouteLabel,
      TessilError::response(static_cast<std::uint16_t>(status), std::move(body), refusal_source(status))));
}

// Opens the segment's token and posts its batch; the failure text, or nothing
// when the service took it.
awaitable<std::optional<std::string>> post_segment(Upload& u, const Segment& segment) {
  // A token is opened for every batch, every few seconds: each copy is wiped
  // when the batch is done, so that freed memory does not fill with it.
  auto config = co_await open_credential(u, segment.pairing);
  if (!config) co_return config.error().text;
  WipeOnExit config_token(config->token);
  co_return co_await post_diagnostics_batch(*config, segment, u.options.extra_root_pem);
}

std::vector<std::string> credentials_in_backoff(const DeliveryBackoff& backoff, Instant now) {
  std::vector<std::string> out;
  for (const auto& [credential, entry] : backoff) {
    if (entry.retry_at > now) out.push_back(credential);
  }
  return out;
}

void note_failure(DeliveryBackoff& backoff, Upload& u, const DiagnosticsHandle& handle, const Segment& segment,
                  const std::string& failure) {
  DeliveryBackoffEntry& entry = backoff[credential_text(segment)];
  if (entry.attempts < std::numeric_limits<std::uint32_t>::max()) ++entry.attempts;
  const std::chrono::seconds delay = delivery_retry_delay(entry.attempts);
  entry.retry_at = u.options.clock->now() + delay;
  record_diagnostic(handle, segment.pairing, local_timestamp(u.options.clock->wall_now()), "error",
                    "Diagnostics delivery failed (retry in " + std::to_string(delay.count()) + "s): " + failure);
}

// One request for a segment and its upload.
awaitable<void> delivery_pass(Upload& u, DeliveryBackoff& backoff, const DiagnosticsHandle& handle,
                              bool newest_first) {
  auto [reply, answer] = make_reply<std::optional<Segment>>(u.executor);
  outbox_command::NextBatch ask{credentials_in_backoff(backoff, u.options.clock->now()), std::move(reply),
                                newest_first};
  if (send_outbox_command(handle, std::move(ask))) co_return;
  auto received = co_await answer.receive();
  if (!received || !*received) co_return;
  Segment segment = std::move(**received);

  auto failure = co_await post_segment(u, segment);
  if (failure) {
    note_failure(backoff, u, handle, segment, *failure);
    co_return;
  }
  backoff.erase(credential_text(segment));
  // A lost acknowledgement only means the records are offered again.
  send_outbox_command(handle, outbox_command::Acknowledge{std::move(segment)});
}

// Returns false when the controller is closing.
awaitable<bool> delivery_cycle(Upload& u, DeliveryBackoff& backoff) {
  DiagnosticsHandle handle;
  {
    auto state = u.controller.lock();
    if (state->closing) co_return false;
    handle = state->outbox;
  }
  co_await delivery_pass(u, backoff, handle, true);
  co_await delivery_pass(u, backoff, handle, false);

  if (const std::uint64_t dropped = take_dropped_records(handle)) {
    auto state = u.controller.lock();
    push_activity(*state, "Diagnostics disk queue overflow: " + std::to_string(dropped) + " records dropped.");
  }
  if (auto problem = co_await flush_outbox(handle)) {
    auto state = u.controller.lock();
    push_activity(*state, *problem);
  }
  co_return true;
}

}  // namespace

awaitable<std::optional<std::string>> post_diagnostics_batch(const CollectorConfig& config, const Segment& segment,
                                                             std::string extra_root_pem) {
  auto failure = co_await post_with_token(config, segment, std::move(extra_root_pem));
  // A service that echoes the request must not carry the token into a diagnostic entry.
  if (failure) failure = redact_token(std::move(*failure), config.token);
  co_return failure;
}

std::chrono::seconds delivery_retry_delay(std::uint32_t attempts) {
  const std::uint32_t doublings = std::min<std::uint32_t>(attempts, 4);
  return std::chrono::seconds(std::min<std::int64_t>(60, 5 * (std::int64_t{1} << doublings)));
}

awaitable<void> run_diagnostics_delivery(Controller controller) {
  // Named first: g++ 12 destroys a temporary argument of a co_await expression twice.
  DeliveryOptions options;
  auto delivery = run_diagnostics_delivery(std::move(controller), std::move(options));
  co_await std::move(delivery);
}

awaitable<void> run_diagnostics_delivery(Controller controller, DeliveryOptions options) {
  if (!options.clock) options.clock = make_system_clock();
  // The runtime's pool: an opening that hangs on the keyring holds one of its
  // threads, and the next opening takes another.
  if (!options.blocking) options.blocking = controller.blocking_executor();
  if (!options.open_credential) options.open_credential = open_credential_blocking;
  // Named before the braces: g++ 12 destroys a co_await result inside a braced
  // initialiser twice, which here released the task's strand one time too many.
  auto executor = co_await boost::asio::this_coro::executor;
  Upload upload{controller, options, executor};
  DeliveryBackoff backoff;
  Instant next = options.clock->now();
  for (;;) {
    if (!co_await delivery_cycle(upload, backoff)) co_return;
    // Ticks missed while the cycle ran are skipped, not caught up.
    const Instant now = options.clock->now();
    do next += kCycle;
    while (next <= now);
    co_await options.clock->sleep_until(next);
  }
}

}  // namespace tessil
