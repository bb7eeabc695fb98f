#pragma once

// The task that owns one Orbits connection: it serves the handle's requests one at
// a time and, between them, answers heartbeats, absorbs the notifications of the
// metadata views that stay subscribed and ends the session on anything else.

#include "base/error.h"
#include "orbits/connection.h"
#include "orbits/link.h"
#include "orbits/request.h"
#include "orbits/views.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tessil {

enum class SubscriptionState : std::uint8_t {
  Transient = 0,        // a run view, open for one request
  RetainedPending = 1,  // lgView_Events or lgView_Runs before its first batch
  Retained = 2,         // the same after its first batch
};

inline constexpr std::size_t kMaxActiveSubscriptions = 8;

struct NativeSessionState {
  NativeLink link;
  SessionRoute route;
  std::optional<ViewCatalogue> catalogue;
  std::map<std::uint32_t, SubscriptionState> subscriptions;
  std::uint32_t next_subscription_id = 0;
  std::optional<std::uint32_t> issued_before;
  // Shared with the handle: set at the start and when a metadata view reports a
  // change; cleared by a metadata read.
  std::shared_ptr<std::atomic<bool>> metadata_changed;
};

NativeSessionState new_session_state(NativeConnection connection);

// The outcome of routing one frame: handed back to the reader's caller, or consumed.
enum class Routed : std::uint8_t { HandedBack, Consumed };

// Checks one frame read with read_raw_frame against the route and subscriptions,
// answering a heartbeat; the error of any check ends the session.
boost::asio::awaitable<Result<Routed>> route_native_frame(NativeSessionState& state, const NativeFrame& frame);

// Reads frames until one is handed back.
boost::asio::awaitable<Result<NativeFrame>> read_native_frame(NativeSessionState& state);

// The catalogue request without a view request, else the view request; counts the
// view open once the frame is out.
boost::asio::awaitable<Status> send_view_request(NativeLink& link, const SessionRoute& route,
                                                 const std::optional<ViewRequest>& request);

// The body of the session task: serves the queue until it is closed, the requester
// of a request goes away, a request fails or the idle connection misbehaves.
// Cancelling it at any wait ends it; the connection is closed whenever it ends.
boost::asio::awaitable<void> run_native_session(NativeSessionState state, std::shared_ptr<RequestQueue> queue);

}  // namespace tessil
