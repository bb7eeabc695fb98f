#pragma once

// The collector's handle to Orbits: at most one running session task, reached
// through a request queue of capacity 1, one request at a time, each under the
// deadline of one budget window. Every failed request ends its session; the next
// request connects again.

#include "base/error.h"
#include "orbits/metrics.h"
#include "service/native_bounds.h"
#include "orbits/metadata.h"
#include "orbits/request.h"
#include "orbits/session.h"
#include "orbits/views.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tessil {

// The running task of one session: its strand, its abort signal and its end.
struct NativeSessionTask {
  explicit NativeSessionTask(const boost::asio::any_io_executor& ex);
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::cancellation_signal abort;  // emitted on the strand only
  std::atomic<bool> finished{false};
  // Never carries anything: closed when the task has finished.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
};

// The sending side of a session's request queue; dropping it closes the queue,
// which ends an idle session task.
class RequestQueueSender {
 public:
  RequestQueueSender() = default;
  explicit RequestQueueSender(std::shared_ptr<RequestQueue> q) : queue_(std::move(q)) {}
  RequestQueueSender(RequestQueueSender&& o) noexcept = default;
  RequestQueueSender& operator=(RequestQueueSender&& o) noexcept {
    if (this != &o) {
      close();
      queue_ = std::move(o.queue_);
    }
    return *this;
  }
  ~RequestQueueSender() { close(); }
  RequestQueue* operator->() const { return queue_.get(); }

 private:
  void close() {
    if (queue_) queue_->close();
    queue_.reset();
  }
  std::shared_ptr<RequestQueue> queue_;
};

struct NativeSession {
  std::shared_ptr<std::atomic<bool>> metadata_changed;
  RequestQueueSender commands;
  std::shared_ptr<NativeSessionTask> task;
};

struct NativeClient {
  std::string host;
  std::uint16_t port = 0;
  std::optional<boost::asio::ip::address_v4> adapter;
  NativeBounds bounds;
  SharedLinkMetrics metrics;
  std::optional<NativeSession> session;
  // Set by the collector whenever it sends a metadata read; from then on a new
  // session must begin with one.
  bool metadata_required = false;
};

NativeClient new_native_client(std::string host, std::uint16_t port,
                               std::optional<boost::asio::ip::address_v4> adapter, NativeBounds bounds);

// A session whose task has not completed.
bool native_session_open(const NativeClient& client);
// No live session, or its metadata views reported a change (or were never read).
bool native_session_needs_open(const NativeClient& client);

// A request placed in a session's queue, awaiting its reply.
struct PendingReply {
  NativeClock::time_point deadline;
  OneShotReceiver<NativeReply> reply;
  std::shared_ptr<NativeSessionTask> task;  // holds the session while the reply is awaited
};

// Makes sure a live session exists (connecting when needed, bounded by the
// request's deadline) and queues the request.
boost::asio::awaitable<Result<PendingReply>> open_native_session(NativeClient& client, NativeRequest request);

// Awaits the reply until the deadline. Any failure is counted and retires the session.
boost::asio::awaitable<NativeReply> call_native_session(NativeClient& client, PendingReply pending);

// RunInfo of one run (a status read).
boost::asio::awaitable<Result<ViewData>> read_native_run(NativeClient& client, std::uint32_t native_run_id);

// The catalogue and both metadata views; the caller sets `metadata_required`.
boost::asio::awaitable<Result<NativeInventory>> read_native_metadata(NativeClient& client);

// A full read in flight: the requester receives the RunInfo, checks it and gives
// its verdict before Results and LapTimes are read.
struct FullReadHandle {
  PendingReply pending;
  OneShotReceiver<ViewData> run_info;
  OneShotSender<Status> verdict;
};
boost::asio::awaitable<Result<FullReadHandle>> start_full_read(NativeClient& client, std::uint32_t native_run_id);
// The RunInfo view of the run, or the session's failure.
boost::asio::awaitable<Result<ViewData>> full_read_run_info(NativeClient& client, FullReadHandle& handle);
// Sends the verdict and awaits the rest; an error verdict is the read's failure.
boost::asio::awaitable<Result<FullReadData>> finish_full_read(NativeClient& client, FullReadHandle handle,
                                                              Status verdict);

// Takes the session out of the client, aborts its task and waits until it has finished.
boost::asio::awaitable<void> retire_native_session(NativeClient& client);

// ---- the session task's side

boost::asio::awaitable<NativeReply> serve_native_request(NativeSessionState& session, NativeRequest request);
boost::asio::awaitable<Status> request_catalogue(NativeSessionState& session);
boost::asio::awaitable<Result<ViewData>> subscribe_view(NativeSessionState& session, ViewKind kind,
                                                        std::uint32_t unique_id, bool sort = false);
boost::asio::awaitable<Status> unsubscribe_view(NativeSessionState& session, std::uint32_t subscription_id);
// Closes the run views; the retained metadata views stay open.
boost::asio::awaitable<Status> unsubscribe_all_views(NativeSessionState& session);

}  // namespace tessil
