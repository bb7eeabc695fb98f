#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <utility>

namespace tessil {

namespace detail {
struct StopState;
struct StopWaiter;
}  // namespace detail

class StopReceiver;

// The controller's end of the stop signal. Setting it, or letting it go, wakes
// the runtime. Safe to use from any thread.
class StopSender {
 public:
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept;
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  ~StopSender();

  // Stores the value and wakes the receiver, whether or not the value differs.
  void send(bool value);

 private:
  friend std::pair<StopSender, StopReceiver> make_stop_signal();
  explicit StopSender(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  void close();

  std::shared_ptr<detail::StopState> state_;
};

// The runtime's end: the current value, and a wait for the next change.
class StopReceiver {
 public:
  StopReceiver(StopReceiver&&) noexcept = default;
  StopReceiver& operator=(StopReceiver&&) noexcept = default;
  StopReceiver(const StopReceiver&) = delete;
  StopReceiver& operator=(const StopReceiver&) = delete;
  ~StopReceiver();

  bool value() const;
  // True once the sender is gone.
  bool closed() const;
  // Completes when a value was sent since the last completion (or since
  // creation), or when the sender is gone. Abandoning the await ends it at once.
  boost::asio::awaitable<void> changed();

 private:
  friend std::pair<StopSender, StopReceiver> make_stop_signal();
  explicit StopReceiver(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::StopState> state_;
  std::uint64_t seen_ = 0;
};

// A new signal holding false.
std::pair<StopSender, StopReceiver> make_stop_signal();

}  // namespace tessil
