/*
 * Implements the update request queue on one Boost.Asio concurrent channel, shared through a
 * shared_ptr by every copy of the queue and by its single receiver. Sends and receives run in free
 * coroutines that keep their own reference, so either end may be moved or destroyed while a wait
 * is in progress. Closing from either end goes through shut(), and a receiver can be handed out
 * only once.
 */
#include "desktop/update_requests.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <utility>

namespace tessil {

namespace detail {

struct UpdateRequestChannel {
  UpdateRequestChannel(boost::asio::any_io_executor executor, std::size_t capacity)
      : channel(std::move(executor), capacity) {}

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, bool)> channel;
  // Set by the first take_receiver call and never cleared, so no second receiver is handed out
  // even after the first one has closed.
  std::atomic<bool> receiver_taken{false};
  // Set before the cancel and close in shut(), so a send that starts between those two steps
  // already sees the queue as closed.
  std::atomic<bool> closing{false};

  // A closed channel leaves its waiting senders waiting, so they are cancelled
  // first (a cancel after the close would take them for receivers).
  void shut() {
    closing = true;
    channel.cancel();
    channel.close();
  }
};

}  // namespace detail

namespace {

// Free coroutines holding the channel, so that a wait never depends on the
// end it was started from staying where it was.
boost::asio::awaitable<std::optional<bool>> receive_on(std::shared_ptr<detail::UpdateRequestChannel> channel) {
  // A moved-from receiver holds no channel and receives nothing.
  if (!channel) co_return std::nullopt;
  auto [ec, install_requested] =
      co_await channel->channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  // Any error, whether from a close, a cancel or an abandoned await, is reported as nothing.
  if (ec) co_return std::nullopt;
  co_return install_requested;
}

boost::asio::awaitable<bool> send_on(std::shared_ptr<detail::UpdateRequestChannel> channel, bool install_requested) {
  // This check covers only a queue already closed; a close during the wait comes back as an error
  // in `ec`.
  if (channel->closing || !channel->channel.is_open()) co_return false;
  auto [ec] = co_await channel->channel.async_send(boost::system::error_code{}, install_requested,
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

}  // namespace

UpdateRequestReceiver& UpdateRequestReceiver::operator=(UpdateRequestReceiver&& other) noexcept {
  if (this != &other) {
    // Assigning over a live receiver first closes its queue, so the queue it served stops taking
    // sends.
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

UpdateRequestReceiver::~UpdateRequestReceiver() { close(); }

boost::asio::awaitable<std::optional<bool>> UpdateRequestReceiver::receive() {
  return receive_on(channel_);
}

std::optional<bool> UpdateRequestReceiver::try_receive() {
  if (!channel_) return std::nullopt;
  std::optional<bool> out;
  // The handler runs only when a request is ready at once; otherwise `out` stays empty.
  channel_->channel.try_receive([&](boost::system::error_code ec, bool install_requested) {
    if (!ec) out = install_requested;
  });
  return out;
}

void UpdateRequestReceiver::close() {
  if (!channel_) return;
  channel_->shut();
  // Dropping the reference makes a second close, or the destructor after close, return at once.
  channel_.reset();
}

UpdateRequestQueue::UpdateRequestQueue(boost::asio::any_io_executor executor, std::size_t capacity)
    : channel_(std::make_shared<detail::UpdateRequestChannel>(std::move(executor), capacity)) {}

boost::asio::awaitable<bool> UpdateRequestQueue::send(bool install_requested) const {
  return send_on(channel_, install_requested);
}

// Unlike the receiver's close, the channel stays held here, so later sends on this copy see
// `closing` and fail.
void UpdateRequestQueue::close() const { channel_->shut(); }

bool UpdateRequestQueue::is_open() const { return !channel_->closing && channel_->channel.is_open(); }

std::optional<UpdateRequestReceiver> UpdateRequestQueue::take_receiver() {
  // The exchange is atomic, so of any number of concurrent callers only the first sees false and
  // gets the receiver.
  if (channel_->receiver_taken.exchange(true)) return std::nullopt;
  return UpdateRequestReceiver(channel_);
}

}  // namespace tessil
