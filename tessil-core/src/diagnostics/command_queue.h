#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace tessil {

enum class QueueSendError { Full, Closed };

// The text a failed send reports.
constexpr std::string_view queue_send_error_text(QueueSendError e) {
  return e == QueueSendError::Full ? "sending on a full channel" : "sending on a closed channel";
}

// A bounded first-in first-out queue between many producers and one consumer
// thread. Producers never wait: a send into a full queue, or one whose consumer
// has gone, fails at once. The consumer learns when the last producer has gone,
// so that it can end once the queue is drained.
//
// Places may be reserved beyond the capacity for the few sends that must not be
// lost however full the queue is; ordinary sends never take them.
template <class T>
class CommandQueue {
 public:
  explicit CommandQueue(std::size_t capacity, std::size_t reserved = 0) : capacity_(capacity), reserved_(reserved) {}
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // Returns the error when the item was not queued (it is then dropped).
  std::optional<QueueSendError> try_send(T item) { return send_within(capacity_, std::move(item)); }

  // The same, but a full queue still takes the item into a reserved place while
  // one is free.
  std::optional<QueueSendError> try_send_reserved(T item) {
    return send_within(capacity_ + reserved_, std::move(item));
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }

  enum class Wait { Item, TimedOut, Disconnected };

  // Waits up to `limit` for one item. Disconnected: the queue is empty and
  // no producer is left.
  Wait receive_for(std::chrono::milliseconds limit, std::optional<T>& out) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return !items_.empty() || senders_ == 0; });
    out = pop_locked();
    if (out) return Wait::Item;
    return senders_ == 0 ? Wait::Disconnected : Wait::TimedOut;
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void remove_sender() {
    {
      std::lock_guard lock(mutex_);
      --senders_;
    }
    changed_.notify_all();
  }
  // The consumer has gone: later sends fail as closed and queued items go.
  void close_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_gone_ = true;
      dropped.swap(items_);
    }
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  std::optional<QueueSendError> send_within(std::size_t limit, T item) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_) return QueueSendError::Closed;
      if (items_.size() >= limit) return QueueSendError::Full;
      items_.push_back(std::move(item));
    }
    changed_.notify_one();
    return std::nullopt;
  }

  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
  const std::size_t capacity_;
  const std::size_t reserved_;
  std::size_t senders_ = 0;
  bool receiver_gone_ = false;
};

}  // namespace tessil
