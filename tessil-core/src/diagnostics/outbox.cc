/*
 * Producer side of the diagnostics outbox. It starts the disk thread that owns the queues'
 * receiving ends and puts entries and traffic samples on them without waiting; every failed record
 * send only adds to a shared dropped counter. Control requests go on the entries queue and report
 * their failure as text instead. A flush sends a one-shot reply sender to the disk thread and
 * awaits its receiver on the caller's executor, for at most `kFlushLimit`.
 */
#include "diagnostics/outbox.h"

#include "desktop/settings.h"
#include "diagnostics/disk_worker.h"
#include "diagnostics/outbox_link.h"
#include "diagnostics/worker_thread.h"
#include "base/utf8.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <variant>

namespace tessil {


namespace {

using namespace std::chrono_literals;
using diagnostics_detail::OutboxLink;

// The timeout text in `flush_outbox` says "two seconds", so it must change together with this
// value.
constexpr auto kFlushLimit = 2s;

// A handle without a link drops the record without counting it. Error entries use their own
// smaller queue, so a full entries queue cannot crowd them out.
void send_record(const DiagnosticsHandle& handle, OutboxCommand command, bool error_entry) {
  const auto& link = handle.link();
  if (!link) return;
  auto& queue = error_entry ? *link->errors : *link->entries;
  // A non-empty result from `try_send` means the record was not queued. Relaxed order is enough
  // because the counter guards no other data.
  if (queue.try_send(std::move(command))) link->dropped.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Passes an empty clock function on to the full overload.
DiagnosticsHandle start_diagnostics_disk_worker(std::filesystem::path folder) {
  return start_diagnostics_disk_worker(std::move(folder), nullptr);
}

DiagnosticsHandle start_diagnostics_disk_worker(std::filesystem::path folder,
                                                std::function<std::chrono::system_clock::time_point()> wall_now) {
  // The thread's body captures the two queue pointers rather than the link. The link is then held
  // only by handles, and when the last handle goes, its destructor removes the producer the disk
  // thread waits on.
  auto link = std::make_shared<OutboxLink>();
  // The thread holds the receiving ends; once it ends, sends fail as closed.
  auto body = [entries = link->entries, errors = link->errors, folder = std::move(folder),
               wall_now = std::move(wall_now)]() mutable {
    // When the worker returns, closing both receivers makes every later send from a remaining
    // handle fail as closed.
    run_diagnostics_disk_worker(*errors, *entries, std::move(folder), std::move(wall_now));
    entries->close_receiver();
    errors->close_receiver();
  };
  // The process cannot run without its disk thread, so a failed start prints a short line to
  // stderr and aborts.
  if (!start_detached_named_thread("tessil-diagnostics-disk", std::move(body))) {
    std::fputs("diagnostics disk worker\n", stderr);
    std::abort();
  }
  return DiagnosticsHandle(std::move(link));
}

void record_diagnostic(const DiagnosticsHandle& handle, const Pairing& pairing, std::string timestamp,
                       std::string_view level, std::string_view message) {
  // Texts are made valid here so that no record can make a segment unreadable.
  // A long message is cut by the disk thread alone: cut here too, the mark
  // itself would be cut again there.
  outbox_command::Entry entry{pairing, to_valid_utf8(timestamp), to_valid_utf8(level), to_valid_utf8(message)};
  // The check runs on the level as given, before any change to valid UTF-8, so only the exact
  // bytes "error" choose the errors queue.
  const bool error_entry = is_error_level(level);
  send_record(handle, std::move(entry), error_entry);
}

void record_traffic_sample(const DiagnosticsHandle& handle, const Pairing& pairing, std::string timestamp,
                           std::chrono::nanoseconds elapsed, const LinkMetricsSnapshot& previous,
                           const LinkMetricsSnapshot& current) {
  // Both snapshots are copied into owned heap objects, so the sample stays valid after the
  // caller's snapshots change or go.
  outbox_command::TrafficSample sample{pairing, to_valid_utf8(timestamp), elapsed,
                                       std::make_unique<const LinkMetricsSnapshot>(previous),
                                       std::make_unique<const LinkMetricsSnapshot>(current)};
  send_record(handle, std::move(sample), false);
}

// The read and the reset happen in one `exchange`. A drop that races with this call is therefore
// counted either now or in the next call, never twice and never lost.
std::uint64_t take_dropped_records(const DiagnosticsHandle& handle) {
  if (!handle.link()) return 0;
  return handle.link()->dropped.exchange(0, std::memory_order_relaxed);
}

// Two pairings match when the credential and all four connection fields (port, server, host,
// adapter) are equal.
bool pairing_equals(const Pairing& a, const Pairing& b) {
  return a.credential == b.credential && a.connection.port == b.connection.port &&
         a.connection.server == b.connection.server && a.connection.host == b.connection.host &&
         a.connection.adapter == b.connection.adapter;
}

// Control commands are never counted as dropped. Only `TakeFolder` may use the queue's reserved
// place; any other command fails as soon as the ordinary capacity is full.
std::optional<std::string> send_outbox_command(const DiagnosticsHandle& handle, OutboxCommand command) {
  if (!handle.link()) return std::string(queue_send_error_text(QueueSendError::Closed));
  EntryQueue& entries = *handle.link()->entries;
  const bool must_arrive = std::holds_alternative<outbox_command::TakeFolder>(command);
  auto failed = must_arrive ? entries.try_send_reserved(std::move(command)) : entries.try_send(std::move(command));
  if (failed) return std::string(queue_send_error_text(*failed));
  return std::nullopt;
}

// The result is nothing when the disk thread answered with no message; otherwise it is that
// message or the reason the flush was not confirmed. If the send fails, the `Flush` and its reply
// sender are destroyed without waiting.
boost::asio::awaitable<std::optional<std::string>> flush_outbox(DiagnosticsHandle handle, bool before_close) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto [reply, answer] = make_reply<std::optional<std::string>>(executor);
  if (auto failed = send_outbox_command(handle, outbox_command::Flush{std::move(reply), before_close})) {
    co_return "Could not queue diagnostics flush: " + *failed;
  }
  auto outcome = co_await answer.receive_within(kFlushLimit);
  // The receiver sets `timed_out` only when the limit ran out before any answer, so an answer that
  // arrives with the limit still wins.
  if (outcome.timed_out) {
    co_return "Diagnostics disk flush exceeded two seconds; the Tessil remains open so queued records can finish "
              "saving.";
  }
  auto& received = outcome.answer;
  // An empty outer optional means the reply sender was destroyed unanswered, for example when the
  // disk thread ended before handling the flush.
  if (!received) co_return std::string("Diagnostics disk worker ended before flush: channel closed");
  co_return std::move(*received);
}

}  // namespace tessil
