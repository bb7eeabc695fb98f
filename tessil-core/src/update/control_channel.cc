/*
 * Builds one control report, posts it to the service and decodes the answer. control_host turns
 * the controller into a ControlHost. send_control_request uses its callbacks in a fixed order: it
 * asks whether a connection is saved, fetches the token (on the blocking executor when one is
 * set), then builds the report from the snapshot plus the transaction and inventory on disk. It
 * encodes that report as JSON, POSTs it, and reads the body up to kMaxControlResponseBytes. Each
 * failure comes back as a ControlError whose flags tell the caller whether retrying, saving a
 * connection or unlocking the keyring would help.
 */
#include "update/control_channel.h"

#include "desktop/async_runtime.h"
#include "desktop/controller.h"
#include "desktop/update_ops.h"
#include "service/http/client.h"
#include "service/json/document.h"
#include "service/json/writer.h"
#include "update/manifest.h"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/throw_exception.hpp>

#include <array>
#include <stdexcept>

namespace tessil {
namespace fs = std::filesystem;

namespace {

// The order must match ControlReportStatus's enumerators, because control_report_status_name
// indexes this array by the enum's underlying value (Idle is 0, so "idle"; Failed is 7, so
// "failed").
constexpr std::array<std::string_view, 8> kReportStatusNames = {
    "idle", "downloading", "waiting_for_event_end", "installing", "reconnecting", "healthy", "recovered", "failed"};

constexpr std::string_view kUnavailable = "The Tessil control connection is unavailable.";

ControlError unavailable() { return ControlError{false, std::string(kUnavailable)}; }

// Any update status not listed here, Idle included, reports as Healthy.
ControlReportStatus status_from_update(UpdateStatus update) {
  switch (update) {
    case UpdateStatus::Installing: return ControlReportStatus::Installing;
    case UpdateStatus::Downloading: return ControlReportStatus::Downloading;
    case UpdateStatus::WaitingForEventEnd: return ControlReportStatus::WaitingForEventEnd;
    case UpdateStatus::Reconnecting: return ControlReportStatus::Reconnecting;
    case UpdateStatus::Failed: return ControlReportStatus::Failed;
    default: return ControlReportStatus::Healthy;
  }
}

// Keys go out in a fixed order, and the status is written as its name rather than its number.
void write_report(JsonWriter& w, const TessilControlReport& report) {
  w.begin_object();
  write_member(w, "installed", report.installed);
  write_member(w, "recovery_capable", report.recovery_capable);
  write_member(w, "collection_requested", report.collection_requested);
  write_member(w, "collection_running", report.collection_running);
  write_member(w, "status", control_report_status_name(report.status));
  write_member(w, "last_good", report.last_good);
  write_member(w, "failed_release", report.failed_release);
  write_member(w, "attempt_id", report.attempt_id);
  w.end_object();
}

// The answer's body, read piece by piece up to the control limit.
boost::asio::awaitable<boost::system::result<std::string, ControlError>> read_control_body(HttpResponse& response) {
  std::string body;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return ControlError{false, "Could not read the Tessil control response."};
    // An empty chunk marks the end of the body.
    if (chunk->empty()) co_return body;
    // The limit is compared against the space left rather than the sum, so nothing can overflow.
    // For example, with 32,000 bytes read, only 768 more fit, so a 1,000-byte chunk is refused.
    if (chunk->size() > kMaxControlResponseBytes - body.size()) {
      co_return ControlError{false, "Tessil control response too large."};
    }
    body.append(*chunk);
  }
}

}  // namespace

void throw_exception_from_error(const ControlError& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.message), loc);
}

std::string_view control_report_status_name(ControlReportStatus status) {
  // at() throws std::out_of_range for any value outside 0 to 7.
  return kReportStatusNames.at(static_cast<std::size_t>(status));
}

std::string encode_control_request(const TessilControlRequest& request) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  write_member(w, "installation_id", request.installation_id.hyphenated());
  w.key("report");
  write_report(w, request.report);
  // The key is written even when there is no acknowledgement; its value is then JSON null.
  w.key("acknowledgement");
  if (request.acknowledgement) {
    w.begin_object();
    write_member(w, "request_id", request.acknowledgement->request_id);
    write_member(w, "attempt_id", request.acknowledgement->attempt_id.hyphenated());
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

ControlHost control_host(const Controller& controller, KeyringUnlock unlock) {
  ControlHost host;
  // Copies the controller and the unlock choice into the callback. A token failure keeps only its
  // text, as an update error.
  host.token = [controller, unlock]() -> UpdateResult<std::string> {
    auto token = token_for_control(controller, unlock);
    if (!token) return update_error(token.error().text);
    return std::move(*token);
  };
  host.blocking = controller.blocking_executor();
  host.connection_saved = [controller] { return controller.lock()->settings.pairing.has_value(); };
  host.snapshot = [controller]() {
    DesktopState state = desktop_state(controller);
    return ControlSnapshot{state.update.status, state.recovery_ready, state.collection_requested,
                           state.collector == CollectorState::Running};
  };
  return host;
}

ControlReportStatus control_report_status(UpdateStatus update, const std::optional<Transaction>& transaction) {
  const ControlReportStatus from_update = status_from_update(update);
  const bool busy = from_update != ControlReportStatus::Healthy;
  // With no transaction on disk, the update status decides alone.
  if (!transaction) return from_update;
  switch (transaction->phase) {
    case TransactionPhase::Prepared:
      // A prepared transaction reads as waiting only while the update itself waits for the event
      // to end; otherwise it reads as installing.
      return update == UpdateStatus::WaitingForEventEnd ? ControlReportStatus::WaitingForEventEnd
                                                        : ControlReportStatus::Installing;
    case TransactionPhase::Installing:
    case TransactionPhase::RollingBack: return ControlReportStatus::Installing;
    case TransactionPhase::Starting:
    case TransactionPhase::Recovering: return ControlReportStatus::Reconnecting;
    // A finished outcome shows only while nothing else is going on. For example, an update status
    // of Downloading with a Recovered transaction still reports Downloading.
    case TransactionPhase::Recovered: return busy ? from_update : ControlReportStatus::Recovered;
    case TransactionPhase::Failed: return busy ? from_update : ControlReportStatus::Failed;
    case TransactionPhase::Complete:
    case TransactionPhase::Cancelled: return from_update;
  }
  return from_update;
}

TessilControlReport build_control_report(const ControlSnapshot& snapshot, const fs::path& data_dir) {
  const Inventory inventory = load_inventory(data_dir);
  std::optional<Transaction> transaction;
  // A transaction that cannot be loaded counts as none, so building the report does not fail on
  // it.
  if (auto loaded = load_transaction(transaction_path(data_dir))) transaction = std::move(*loaded);

  TessilControlReport report;
  report.installed = current_release_identity();
  report.recovery_capable = snapshot.recovery_ready;
  report.collection_requested = snapshot.collection_requested;
  report.collection_running = snapshot.collection_running;
  report.status = control_report_status(snapshot.update, transaction);
  // The retained rollback package, when there is one, is reported as last good ahead of the
  // inventory's last_good.
  if (inventory.rollback)
    report.last_good = inventory.rollback->release;
  else if (inventory.last_good)
    report.last_good = inventory.last_good->release;
  report.failed_release = inventory.failed;
  if (transaction) report.attempt_id = transaction->id.hyphenated();
  return report;
}

boost::asio::awaitable<ControlResult> send_control_request(UpdateService service, ControlHost host,
                                                           fs::path data_dir, Uuid installation_id,
                                                           std::optional<TessilCommandAcknowledgement> acknowledgement) {
  // Asked first: a connection saved in between then only means a token to send.
  const bool connection_saved = !host.connection_saved || host.connection_saved();
  // Not a co_await inside a conditional expression: g++ 12 mishandles those.
  UpdateResult<std::string> token;
  // The token may wait on the keyring's unlock prompt, so it runs on the blocking executor when
  // one is set.
  if (host.blocking) {
    token = co_await run_blocking(host.blocking, host.token);
  } else {
    token = host.token();
  }
  if (!token) {
    // A locked keyring is recognized only by its exact message text.
    const bool locked = token.error().message == kKeyringLockedText;
    // Every token failure is rejected. no_connection is set when no connection was saved before
    // the token was asked for.
    co_return ControlError{true, token.error().message, !connection_saved, locked};
  }
  TessilControlRequest request{installation_id, build_control_report(host.snapshot(), data_dir),
                               std::move(acknowledgement)};

  UpdateService control = service;
  // The exchange never runs longer than kControlExchangeLimit, even when the service allows more.
  control.total_timeout = std::min(service.total_timeout, kControlExchangeLimit);
  auto client = build_update_client(co_await boost::asio::this_coro::executor, control);
  if (!client) co_return ControlError{true, client.error().message};

  auto address = Url::parse(service_address(service.origin, "/api/v1/tessil/control"));
  if (!address) co_return unavailable();
  HttpRequest post = HttpRequest::to(boost::beast::http::verb::post, *address);
  post.headers.set(boost::beast::http::field::authorization, "Bearer " + *token);
  post.headers.set(boost::beast::http::field::content_type, "application/json");
  post.body = encode_control_request(request);

  auto response = co_await (*client)->send(std::move(post));
  if (!response) co_return unavailable();
  const unsigned status = response->status();
  // A 4xx answer is rejected, so retrying cannot mend it. Any other status outside 2xx, such as
  // 503, is only unavailable and may be retried.
  if (status >= 400 && status <= 499) co_return ControlError{true, "The Tessil control request was rejected."};
  if (status < 200 || status > 299) co_return unavailable();

  auto body = co_await read_control_body(*response);
  if (!body) co_return body.error();
  // A body that does not decode is not marked rejected, so a later step may try again.
  auto parsed = decode_document_as<TessilControlResponse>(*body);
  if (!parsed) co_return ControlError{false, "Invalid Tessil control response."};
  co_return std::move(*parsed);
}

}  // namespace tessil
