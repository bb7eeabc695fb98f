#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tessil {

namespace one_shot_detail {
template <class T>
struct State {
  explicit State(boost::asio::any_io_executor executor) : wake(std::move(executor), 1) {}
  std::mutex mutex;
  std::optional<T> value;
  bool done = false;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};
}  // namespace one_shot_detail

// The answering end of a one-shot reply, usable from any thread. Letting it go
// without answering closes the reply, which the waiting side sees.
template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<one_shot_detail::State<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      finish(std::nullopt);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  ~OneShotSender() { finish(std::nullopt); }

  void send(T value) { finish(std::move(value)); }

 private:
  void finish(std::optional<T> value) {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      state_->done = true;
    }
    state_->wake.try_send(boost::system::error_code{});
    state_.reset();
  }

  std::shared_ptr<one_shot_detail::State<T>> state_;
};

// The waiting end; lives on the asker's executor.
template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<one_shot_detail::State<T>> state) : state_(std::move(state)) {}

  // The answer, or nothing when the sender went without answering or the wait
  // was abandoned.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->done) co_return std::move(state_->value);
      }
      auto [ec] = co_await state_->wake.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) {
        // Abandoned (the caller's time limit won, or its task was aborted).
        std::lock_guard lock(state_->mutex);
        if (state_->done) co_return std::move(state_->value);
        co_return std::nullopt;
      }
    }
  }

 private:
  std::shared_ptr<one_shot_detail::State<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot(boost::asio::any_io_executor executor) {
  auto state = std::make_shared<one_shot_detail::State<T>>(std::move(executor));
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace tessil
