#pragma once

// What the client handle sends a native session task and what comes back.

#include "base/error.h"
#include "orbits/link.h"
#include "orbits/metadata.h"
#include "orbits/one_shot.h"
#include "orbits/views.h"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <memory>
#include <variant>

namespace tessil {

// The descriptor and first batch of one subscribed view.
struct ViewData {
  ViewDescriptor descriptor;
  ViewBatch batch;
};

struct FullReadData {
  ViewData run_info;
  ViewData results;
  ViewData lap_times;
  std::uint32_t native_run_id = 0;
};

// RunInfo of one run.
struct StatusRead {
  std::uint32_t native_run_id = 0;
};

// RunInfo, then the requester's verdict on it, then Results and LapTimes.
struct FullRead {
  std::uint32_t native_run_id = 0;
  OneShotSender<ViewData> run_info_reply;
  OneShotReceiver<Status> verdict;
};

// The catalogue and the two metadata views, decoded into an inventory.
struct MetadataRead {};

using NativeRequest = std::variant<StatusRead, FullRead, MetadataRead>;

struct StatusReadReply {
  ViewData run_info;
};
struct MetadataReadReply {
  NativeInventory inventory;
};
using NativeReplyData = std::variant<StatusReadReply, FullReadData, MetadataReadReply>;
// An error reply is the session's failure of the request.
using NativeReply = Result<NativeReplyData>;

// One element of a session's request queue.
struct QueuedRequest {
  NativeRequest request;
  NativeClock::time_point deadline;
  OneShotSender<NativeReply> reply;
};

using RequestQueue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, QueuedRequest)>;

}  // namespace tessil
