#include "diagnostics/outbox.h"

namespace tessil {

namespace diagnostics_detail {
struct OutboxLink {};
}  // namespace diagnostics_detail

DiagnosticsHandle start_diagnostics_disk_worker(std::filesystem::path) {
  return DiagnosticsHandle(std::make_shared<diagnostics_detail::OutboxLink>());
}

void record_diagnostic(const DiagnosticsHandle&, const Pairing&, std::string, std::string_view, std::string_view) {}

void record_traffic_sample(const DiagnosticsHandle&, const Pairing&, std::string, std::chrono::nanoseconds,
                           const LinkMetricsSnapshot&, const LinkMetricsSnapshot&) {}

std::uint64_t take_dropped_records(const DiagnosticsHandle&) { return 0; }

bool pairing_equals(const Pairing&, const Pairing&) { return false; }

boost::asio::awaitable<std::optional<std::string>> flush_outbox(DiagnosticsHandle) { co_return std::nullopt; }

}  // namespace tessil
