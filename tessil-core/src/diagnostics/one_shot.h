#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tessil {

// A reply that one thread answers and a coroutine on another executor awaits.
//
// The answering side may outlive the asker and everything the asker runs on
// (a flush left in the disk thread's queue after its asker's io_context went).
// It therefore never holds anything of the asker's executor: the shared state
// holds the value and, only while an asker is suspended on it, a hook that the
// asker registered and takes back (under the same mutex) before its wait's
// frame goes. The asker's wake-up channel lives in that frame, so it is always
// destroyed by the asker's side, and the io_context that owns the suspended
// wait destroys it with everything else of its own.
//
// Named apart from the Orbits client's one-shot: two templates of one name in
// one namespace would be one program-wide definition to the linker.
namespace reply_detail {

using Wakeup = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

template <class T>
struct State {
  std::mutex mutex;
  std::optional<T> value;
  bool done = false;
  // Set only while an asker waits; called under `mutex`.
  std::function<void()> wake;

  void finish(std::optional<T> answer) {
    std::lock_guard lock(mutex);
    if (done) return;
    value = std::move(answer);
    done = true;
    if (wake) wake();
  }
};

// Posts a wake-up to the asker's executor holding only a weak reference to its
// channel: a post that is never run (the io_context went first) frees nothing
// of the asker's, and one that runs finds the channel only while the wait lasts.
inline std::function<void()> wake_hook(boost::asio::any_io_executor executor, std::weak_ptr<Wakeup> wakeup) {
  return [executor = std::move(executor), wakeup = std::move(wakeup)] {
    boost::asio::post(executor, [wakeup] {
      if (auto channel = wakeup.lock()) channel->try_send(boost::system::error_code{});
    });
  };
}

// Takes the hook back when the wait ends or its frame is destroyed unresumed.
template <class T>
struct Registration {
  std::shared_ptr<State<T>> state;
  ~Registration() {
    std::function<void()> hook;
    {
      std::lock_guard lock(state->mutex);
      hook.swap(state->wake);
    }
  }
};

}  // namespace reply_detail

// The answering end of a one-shot reply, usable from any thread. Letting it go
// without answering closes the reply, which the waiting side sees.
template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<reply_detail::State<T>> state) : state_(std::move(state)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      finish(std::nullopt);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ReplySender(const ReplySender&) = delete;
  ~ReplySender() { finish(std::nullopt); }

  void send(T value) { finish(std::move(value)); }

 private:
  void finish(std::optional<T> value) {
    if (!state_) return;
    state_->finish(std::move(value));
    state_.reset();
  }

  std::shared_ptr<reply_detail::State<T>> state_;
};

// The waiting end; awaited on the asker's executor.
template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<reply_detail::State<T>> state) : state_(std::move(state)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) = delete;

  struct Within {
    bool timed_out = false;
    std::optional<T> answer;  // nothing: the sender went without answering
  };

  // Waits at most `limit` for the answer. The limit ends the wait itself, so no
  // wait outlives the call.
  boost::asio::awaitable<Within> receive_within(std::chrono::steady_clock::duration limit) {
    // Named first: g++ 12 mishandles temporaries inside a co_await expression.
    auto waiting = wait(state_, limit);
    auto [expired, answer] = co_await std::move(waiting);
    co_return Within{expired && !answer, std::move(answer)};
  }

  // The answer, or nothing when the sender went without answering or the wait
  // was abandoned (its task was aborted).
  boost::asio::awaitable<std::optional<T>> receive() {
    auto waiting = wait(state_, std::nullopt);
    auto [expired, answer] = co_await std::move(waiting);
    co_return std::move(answer);
  }

 private:
  // A free coroutine over the shared state, so that the wait never depends on
  // the receiver object staying where it was.
  static boost::asio::awaitable<std::pair<bool, std::optional<T>>> wait(
      std::shared_ptr<reply_detail::State<T>> state, std::optional<std::chrono::steady_clock::duration> limit) {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    auto wakeup = std::make_shared<reply_detail::Wakeup>(executor, 1);
    {
      std::lock_guard lock(state->mutex);
      if (state->done) co_return std::pair{false, std::move(state->value)};
      state->wake = reply_detail::wake_hook(executor, wakeup);
    }
    reply_detail::Registration<T> registration{state};
    // The limit arrives through the channel too, as its own error, so that
    // nothing but the channel is shared with the timer's handler.
    asio::steady_timer timer(executor);
    if (limit) {
      timer.expires_after(*limit);
      timer.async_wait([weak = std::weak_ptr<reply_detail::Wakeup>(wakeup)](boost::system::error_code ec) {
        if (ec) return;  // the wait ended first and cancelled the timer
        if (auto channel = weak.lock()) channel->try_send(asio::error::timed_out);
      });
    }
    auto [ec] = co_await wakeup->async_receive(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(state->mutex);
    if (state->done) co_return std::pair{false, std::move(state->value)};
    co_return std::pair{ec == asio::error::timed_out, std::optional<T>{}};
  }

  std::shared_ptr<reply_detail::State<T>> state_;
};

// `executor` is the asker's; the reply keeps nothing of it once the asker's wait ends.
template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply(const boost::asio::any_io_executor& /*executor*/) {
  auto state = std::make_shared<reply_detail::State<T>>();
  return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace tessil
