#include "runtime/stop_signal.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <vector>

namespace tessil {

namespace detail {

// One wait's wake-up: a single buffered slot, so that a change sent after the
// waiter looked at the version and before it listens still wakes it. Each wait
// has one of its own: a channel whose receive was abandoned refuses the next
// message until another receive begins (Boost 1.81's channel leaves its sender
// side blocked), which would lose exactly that change.
struct StopWaiter {
  explicit StopWaiter(boost::asio::any_io_executor executor) : channel(std::move(executor), 1) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

struct StopState {
  mutable std::mutex mutex;
  bool value = false;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::vector<std::weak_ptr<StopWaiter>> waiters;
};

}  // namespace detail

namespace {

// Bumps the version under the lock and wakes every waiter outside it.
template <class Change>
void publish(detail::StopState& state, Change change) {
  std::vector<std::shared_ptr<detail::StopWaiter>> wake;
  {
    std::lock_guard lock(state.mutex);
    change(state);
    ++state.version;
    for (auto& weak : state.waiters) {
      if (auto waiter = weak.lock()) wake.push_back(std::move(waiter));
    }
  }
  for (auto& waiter : wake) waiter->channel.try_send(boost::system::error_code{});
}

}  // namespace

StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

StopSender::~StopSender() { close(); }

void StopSender::send(bool value) {
  if (!state_) return;
  publish(*state_, [value](detail::StopState& s) { s.value = value; });
}

void StopSender::close() {
  if (!state_) return;
  publish(*state_, [](detail::StopState& s) { s.sender_alive = false; });
  state_.reset();
}

StopReceiver::~StopReceiver() = default;

bool StopReceiver::value() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

bool StopReceiver::closed() const {
  std::lock_guard lock(state_->mutex);
  return !state_->sender_alive;
}

boost::asio::awaitable<void> StopReceiver::changed() {
  const auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<detail::StopWaiter> waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->version != seen_ || !state_->sender_alive) {
        seen_ = state_->version;
        co_return;
      }
      // Registered under the lock that also guards the version: a change from now
      // on finds this wait's own channel.
      waiter = std::make_shared<detail::StopWaiter>(executor);
      std::erase_if(state_->waiters, [](const std::weak_ptr<detail::StopWaiter>& w) { return w.expired(); });
      state_->waiters.push_back(waiter);
    }
    auto [ec] = co_await waiter->channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    // Cancelled by whoever awaits us: leave at once.
    if (ec) co_return;
  }
}

std::pair<StopSender, StopReceiver> make_stop_signal() {
  auto state = std::make_shared<detail::StopState>();
  return {StopSender(state), StopReceiver(state)};
}

}  // namespace tessil
