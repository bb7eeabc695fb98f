#pragma once

// The queue that carries the operator's update requests from the host commands
// to the control task: at most four waiting, one flag each (whether the
// operator asked to install, or only to check). A send waits while the queue is
// full; once the control task has gone (or the queue was closed) every send
// fails at once, so a command can tell the operator instead of waiting forever.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace tessil {

namespace detail {
struct UpdateRequestChannel;
}  // namespace detail

inline constexpr std::size_t kUpdateRequestCapacity = 4;

// The control task's end. Letting it go closes the queue: later sends fail and
// waiting senders are woken with a failure.
class UpdateRequestReceiver {
 public:
  UpdateRequestReceiver(UpdateRequestReceiver&&) noexcept = default;
  UpdateRequestReceiver& operator=(UpdateRequestReceiver&& other) noexcept;
  UpdateRequestReceiver(const UpdateRequestReceiver&) = delete;
  UpdateRequestReceiver& operator=(const UpdateRequestReceiver&) = delete;
  ~UpdateRequestReceiver();

  // The next request's flag (install requested), oldest first; nothing once
  // the queue is closed. Abandoning the await (cancellation) ends it at once;
  // a request that arrives in that same instant may then be dropped, which a
  // control task that runs its step on the tick anyway can afford.
  boost::asio::awaitable<std::optional<bool>> receive();
  // A waiting request's flag, without waiting.
  std::optional<bool> try_receive();
  void close();

 private:
  friend class UpdateRequestQueue;
  explicit UpdateRequestReceiver(std::shared_ptr<detail::UpdateRequestChannel> channel)
      : channel_(std::move(channel)) {}

  std::shared_ptr<detail::UpdateRequestChannel> channel_;
};

// The sending end, shared by copy: every copy sends into the same queue.
// Safe to use from any thread.
class UpdateRequestQueue {
 public:
  // Completions of waits run on `executor` unless the waiting coroutine has its own.
  explicit UpdateRequestQueue(boost::asio::any_io_executor executor,
                              std::size_t capacity = kUpdateRequestCapacity);

  // Queues one request, waiting while the queue is full. False when the queue
  // is closed (before or during the wait).
  boost::asio::awaitable<bool> send(bool install_requested) const;
  // Closes the queue: waiting and later sends fail; waiting requests are dropped.
  void close() const;
  bool is_open() const;

  // The receiving end, handed out once; nothing on later calls.
  std::optional<UpdateRequestReceiver> take_receiver();

 private:
  std::shared_ptr<detail::UpdateRequestChannel> channel_;
};

}  // namespace tessil
