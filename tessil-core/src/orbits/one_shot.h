#pragma once

// A one-shot hand-over of one value between two tasks that may run on different
// threads, where each side notices when the other was dropped: the receiver sees
// a sender dropped without a value, and the sender can wait for (or test) the
// receiver's disappearance. Built on a concurrent channel of capacity 1.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace tessil {

namespace one_shot_detail {

template <class T>
struct State {
  explicit State(const boost::asio::any_io_executor& ex) : value(ex, 1), gone(ex, 0) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)> value;
  // Never carries anything: closed when the receiver is dropped.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> gone;
};

}  // namespace one_shot_detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<one_shot_detail::State<T>> s) : state_(std::move(s)) {}
  OneShotSender(OneShotSender&& o) noexcept : state_(std::move(o.state_)), sent_(o.sent_) {}
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
      sent_ = o.sent_;
    }
    return *this;
  }
  ~OneShotSender() { drop(); }

  // False when the receiver is gone (the value is then discarded) or a value was sent already.
  bool send(T value) {
    if (!state_ || sent_) return false;
    sent_ = state_->value.try_send(boost::system::error_code{}, std::move(value));
    return sent_;
  }

  bool receiver_gone() const { return !state_ || !state_->gone.is_open(); }

  // Completes when the receiver is dropped (or the wait is cancelled).
  boost::asio::awaitable<void> wait_receiver_gone() {
    if (!state_) co_return;
    auto keep = state_;
    (void)co_await keep->gone.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  void drop() {
    // A value already buffered must survive, so the channel is closed only when none was sent.
    if (state_ && !sent_) state_->value.close();
    state_.reset();
  }

  std::shared_ptr<one_shot_detail::State<T>> state_;
  bool sent_ = false;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<one_shot_detail::State<T>> s) : state_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { drop(); }

  // The value, or nothing when the sender was dropped without one (or the wait was cancelled).
  boost::asio::awaitable<std::optional<T>> receive() {
    if (!state_) co_return std::nullopt;
    auto keep = state_;
    auto [ec, value] = co_await keep->value.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(value));
  }

 private:
  void drop() {
    if (!state_) return;
    state_->value.close();
    state_->gone.close();
    state_.reset();
  }

  std::shared_ptr<one_shot_detail::State<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot(const boost::asio::any_io_executor& ex) {
  auto state = std::make_shared<one_shot_detail::State<T>>(ex);
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace tessil
