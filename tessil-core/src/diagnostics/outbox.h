#pragma once

#include "orbits/metrics.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessil {

struct Pairing;  // desktop/settings.h

namespace diagnostics_detail {
struct OutboxLink;
}

// The producer side of the diagnostics outbox. Copies share both queues and the
// dropped-record counter; the disk thread ends once the last copy is gone.
// Every operation on it is non-blocking and may be called under the controller's
// mutex. A default-constructed handle drops every record.
class DiagnosticsHandle {
 public:
  DiagnosticsHandle() = default;
  explicit DiagnosticsHandle(std::shared_ptr<diagnostics_detail::OutboxLink> link)
      : link_(std::move(link)) {}

  const std::shared_ptr<diagnostics_detail::OutboxLink>& link() const { return link_; }

 private:
  std::shared_ptr<diagnostics_detail::OutboxLink> link_;
};

// Creates both queues and starts the detached "tessil-diagnostics-disk" thread
// that owns `folder` from then on. Touches no file itself. Ends the process if
// the thread cannot be started.
DiagnosticsHandle start_diagnostics_disk_worker(std::filesystem::path folder);
// The same with the calendar clock the disk thread reads (tests age segments with it).
DiagnosticsHandle start_diagnostics_disk_worker(std::filesystem::path folder,
                                                std::function<std::chrono::system_clock::time_point()> wall_now);

// Queues one diagnostic entry without waiting; entries of level exactly "error"
// go on their own queue. A failed send only counts as dropped.
void record_diagnostic(const DiagnosticsHandle& handle, const Pairing& pairing, std::string timestamp,
                       std::string_view level, std::string_view message);

// Queues the traffic between two link-metrics snapshots without waiting; a
// failed send only counts as dropped.
void record_traffic_sample(const DiagnosticsHandle& handle, const Pairing& pairing, std::string timestamp,
                           std::chrono::nanoseconds elapsed, const LinkMetricsSnapshot& previous,
                           const LinkMetricsSnapshot& current);

// Records lost since the last call; resets the count to 0 in the same step.
std::uint64_t take_dropped_records(const DiagnosticsHandle& handle);

// Whether records of the two pairings may share a segment.
bool pairing_equals(const Pairing& a, const Pairing& b);

// Waits (at most 2 s) until the disk thread has handled everything queued before
// this call. Returns nothing on success, else the text to show: the disk
// thread's latest persistence problem (reported to one caller only) or why the
// flush could not be confirmed. Runs on the caller's executor; holds no lock.
// With `before_close`, records whose write failed are written again, and one
// still unwritten is reported whoever took the message before.
boost::asio::awaitable<std::optional<std::string>> flush_outbox(DiagnosticsHandle handle, bool before_close = false);

}  // namespace tessil
