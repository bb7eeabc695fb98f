#pragma once

#include "service/collector_config.h"
#include "desktop/controller.h"
#include "desktop/settings.h"
#include "diagnostics/segment.h"
#include "runtime/clock.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tessil {

inline constexpr std::string_view kDiagnosticsRouteLabel = "POST api/v1/tessil/diagnostics";

// Opens the token of a pairing and builds its settings; runs on a blocking pool.
using CredentialOpener = std::function<TextResult<CollectorConfig>(Pairing, std::filesystem::path)>;

struct DeliveryOptions {
  // Monotonic time for the 5-s cycle and the back-off; calendar time for the
  // failure entries' time stamps.
  std::shared_ptr<Clock> clock;
  // Where the token is opened; the controller's pool for blocking calls when empty.
  boost::asio::any_io_executor blocking;
  CredentialOpener open_credential;  // open_credential_blocking when empty
  // Only for tests against a service with its own certificate authority.
  std::string extra_root_pem;
};

// The consecutive failures of one credential and when it may be tried again.
struct DeliveryBackoffEntry {
  std::uint32_t attempts = 0;
  Instant retry_at;
};
using DeliveryBackoff = std::map<std::string, DeliveryBackoffEntry>;

// Posts a segment's batch with the token and origin of `config`: the failure
// text (never holding the token), or nothing when the service accepted it.
boost::asio::awaitable<std::optional<std::string>> post_diagnostics_batch(const CollectorConfig& config,
                                                                          const Segment& segment,
                                                                          std::string extra_root_pem = {});

// 10, 20, 40, then 60 s for every further consecutive failure.
std::chrono::seconds delivery_retry_delay(std::uint32_t attempts);

// Sends the outbox to the service every 5 s (the first cycle at once), at most
// two segments a cycle, each under its own pairing's token, backing off per
// credential; reports lost records and the disk thread's problems in the
// activity log. Ends at the first cycle that finds the controller closing.
boost::asio::awaitable<void> run_diagnostics_delivery(Controller controller);
boost::asio::awaitable<void> run_diagnostics_delivery(Controller controller, DeliveryOptions options);

}  // namespace tessil
