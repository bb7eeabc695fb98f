#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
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
  bool receiver_gone = false;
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
    bool wake = false;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      state_->done = true;
      wake = !state_->receiver_gone;
    }
    // An asker that has gone may have taken its executor with it.
    if (wake) state_->wake.try_send(boost::system::error_code{});
    state_.reset();
  }

  std::shared_ptr<one_shot_detail::State<T>> state_;
};

// The waiting end; lives on the asker's executor.
template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<one_shot_detail::State<T>> state) : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) = delete;
  ~OneShotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }

  struct Within {
    bool timed_out = false;
    std::optional<T> answer;  // nothing: the sender went without answering
  };

  // Waits at most `limit` (on the awaiting executor) for the answer. The time
  // limit cancels the wait on the reply itself, so no wait outlives the call.
  boost::asio::awaitable<Within> receive_within(std::chrono::steady_clock::duration limit) {
    auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor, limit);
    auto expired = std::make_shared<bool>(false);
    timer->async_wait([state = state_, expired, timer](boost::system::error_code ec) {
      if (ec) return;
      *expired = true;
      state->wake.cancel();
    });
    auto answer = co_await receive();
    timer->cancel();
    if (!answer && *expired) co_return Within{true, std::nullopt};
    co_return Within{false, std::move(answer)};
  }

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
