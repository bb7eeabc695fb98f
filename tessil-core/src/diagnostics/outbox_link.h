#pragma once

#include "diagnostics/command_queue.h"
#include "diagnostics/outbox_command.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace tessil {

inline constexpr std::size_t kEntriesQueueCapacity = 2048;
// The hand-over of the folder (TakeFolder), sent once per launch, must reach the
// disk thread even behind a full queue of records.
inline constexpr std::size_t kEntriesQueueReserved = 1;
inline constexpr std::size_t kErrorsQueueCapacity = 256;

using EntryQueue = CommandQueue<OutboxCommand>;

namespace diagnostics_detail {

// The producers' shared end of both queues. It counts as one producer; when the
// last handle lets it go, the disk thread sees the entries queue lose its last
// producer and ends once the queue is drained.
struct OutboxLink {
  OutboxLink() {
    entries->add_sender();
    errors->add_sender();
  }
  ~OutboxLink() {
    entries->remove_sender();
    errors->remove_sender();
  }
  OutboxLink(const OutboxLink&) = delete;
  OutboxLink& operator=(const OutboxLink&) = delete;

  std::shared_ptr<EntryQueue> entries = std::make_shared<EntryQueue>(kEntriesQueueCapacity, kEntriesQueueReserved);
  std::shared_ptr<EntryQueue> errors = std::make_shared<EntryQueue>(kErrorsQueueCapacity);
  std::atomic<std::uint64_t> dropped{0};
};

}  // namespace diagnostics_detail
}  // namespace tessil
