#pragma once

#include "desktop/desktop_state.h"
#include "desktop/token_store.h"
#include "service/model/lease.h"
#include "update/recovery_records.h"
#include "update/release.h"
#include "base/uuid.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessil {

class Controller;

inline constexpr std::size_t kMaxControlResponseBytes = 32'768;
// The whole control exchange, from connecting to the answer's last byte.
inline constexpr std::chrono::milliseconds kControlExchangeLimit{10'000};

enum class ControlReportStatus : std::uint8_t {
  Idle,
  Downloading,
  WaitingForEventEnd,
  Installing,
  Reconnecting,
  Healthy,
  Recovered,
  Failed,
};
std::string_view control_report_status_name(ControlReportStatus status);

struct TessilControlReport {
  TessilReleaseIdentity installed;
  bool recovery_capable = false;
  bool collection_requested = false;
  bool collection_running = false;
  ControlReportStatus status = ControlReportStatus::Healthy;
  std::optional<TessilReleaseIdentity> last_good;
  std::optional<TessilReleaseIdentity> failed_release;
  std::optional<std::string> attempt_id;

  friend bool operator==(const TessilControlReport&, const TessilControlReport&) = default;
};

struct TessilCommandAcknowledgement {
  std::string request_id;
  Uuid attempt_id;

  friend bool operator==(const TessilCommandAcknowledgement&, const TessilCommandAcknowledgement&) = default;
};

struct TessilControlRequest {
  Uuid installation_id;
  TessilControlReport report;
  std::optional<TessilCommandAcknowledgement> acknowledgement;
};

// The compact JSON body of a control request, keys in their fixed order.
std::string encode_control_request(const TessilControlRequest& request);

// The failure of one control call: `rejected` marks the causes that retrying
// cannot mend (no connection, no transport, a 4xx answer); `no_connection` the
// one that only saving a connection mends (nothing was sent); `keyring_locked`
// a token that the desktop keyring would not give only because it is locked
// (also rejected, nothing was sent; unlocking the keyring mends it).
struct ControlError {
  bool rejected = false;
  std::string message;
  bool no_connection = false;
  bool keyring_locked = false;

  friend bool operator==(const ControlError&, const ControlError&) = default;
};
[[noreturn]] void throw_exception_from_error(const ControlError& e, const boost::source_location& loc);
using ControlResult = boost::system::result<TessilControlResponse, ControlError>;

// What the channel reads from the controller.
struct ControlSnapshot {
  UpdateStatus update = UpdateStatus::Idle;
  bool recovery_ready = false;
  bool collection_requested = false;
  bool collection_running = false;
};
struct ControlHost {
  // The saved token, or the sentence that says why there is none. It may ask
  // the desktop keyring, which may show its unlock prompt and wait for the
  // person: it runs on `blocking` when that is set.
  std::function<UpdateResult<std::string>()> token;
  boost::asio::any_io_executor blocking;
  // Whether a connection is saved; when unset, one is taken to be.
  std::function<bool()> connection_saved;
  std::function<ControlSnapshot()> snapshot;
};
// The host backed by the program's controller; its token asks to unlock a
// locked keyring only as `unlock` says.
ControlHost control_host(const Controller& controller, KeyringUnlock unlock = KeyringUnlock::Never);

// The status rule: the update status, refined by the transaction on disk.
ControlReportStatus control_report_status(UpdateStatus update, const std::optional<Transaction>& transaction);

// A fresh report from the snapshot and the recovery folder; never fails.
TessilControlReport build_control_report(const ControlSnapshot& snapshot, const std::filesystem::path& data_dir);

// One POST to the service's control address. Never retries.
boost::asio::awaitable<ControlResult> send_control_request(UpdateService service, ControlHost host,
                                                           std::filesystem::path data_dir, Uuid installation_id,
                                                           std::optional<TessilCommandAcknowledgement> acknowledgement);

}  // namespace tessil
