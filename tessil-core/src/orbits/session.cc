/*
 * Runs one native Orbits connection as a task that alternates between serving requests taken from
 * a shared queue and reading frames that arrive unasked, until the queue closes, the link fails or
 * the task is cancelled. Every incoming frame passes through route_native_frame, which checks its
 * route, answers heartbeats, tracks metadata-subscription traffic and hands back only the frames a
 * caller must handle. Each request is served alongside a watch on its requester, and a failed
 * request closes the link. On exit, queued and held requests lose their reply senders, so their
 * requesters learn that the session ended.
 */
#include "orbits/session.h"

#include "orbits/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <random>

namespace tessil {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string hex4(std::uint16_t opcode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", opcode);
  return buf;
}

std::string hex_byte(std::uint8_t b) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02x", b);
  return buf;
}

std::string optional_text(const std::optional<std::uint32_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

// The four view response opcodes; the payload of each carries a subscription id that
// route_native_frame checks.
bool is_view_frame(std::uint16_t op) { return op == 0x8021 || op == 0x8022 || op == 0x8024 || op == 0x8026; }

bool is_unsupported_view_control(std::uint16_t op) {
  return op == 0x8023 || op == 0x8025 || (op >= 0x8027 && op <= 0x802F);
}

// A heartbeat payload must be exactly the four bytes 01 00 00 00; any other size or content is a
// protocol error.
bool is_heartbeat_payload(const Bytes& p) { return p.size() == 4 && p[0] == 1 && p[1] == 0 && p[2] == 0 && p[3] == 0; }

TessilError heartbeat_error(const NativeFrame& f) {
  std::string text = "invalid heartbeat routing or payload: opcode=0x" + hex4(f.opcode) +
                     ", source=" + fmt_endpoint(f.source) + ", destination=" + fmt_endpoint(f.destination) +
                     ", payload=" + std::to_string(f.payload.size()) + " bytes, prefix=[";
  // At most 4096 payload bytes are listed, so the message stays bounded; a 5000-byte payload shows
  // 4096 bytes followed by the truncation note.
  const std::size_t shown = std::min<std::size_t>(f.payload.size(), 4096);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) text += ", ";
    text += hex_byte(f.payload[i]);
  }
  text += "]";
  if (f.payload.size() > 4096) text += " [payload truncated at 4096 bytes]";
  return TessilError::protocol_detail(std::move(text));
}

enum class Peek : std::uint8_t { Empty, Ready, Closed, Failed };

// Looks at the next byte without taking it; the socket is in non-blocking mode.
Peek peek_byte(tcp::socket& socket, boost::system::error_code& ec) {
  std::uint8_t byte;
  const std::size_t n = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  // With no byte buffered, a non-blocking receive reports would_block or try_again, which is not a
  // failure; a successful peek of zero bytes means the peer closed.
  if (ec == asio::error::would_block || ec == asio::error::try_again) return Peek::Empty;
  if (ec == asio::error::eof) return Peek::Closed;
  if (ec) return Peek::Failed;
  return n == 0 ? Peek::Closed : Peek::Ready;
}

void record_idle_failure(LinkMetrics& metrics, const TessilError& error) {
  count_failure(metrics);
  record_link_error(metrics, error);
  if (error.is(TessilError::Kind::Timeout)) count_timeout(metrics);
}

// Elements still queued go with their reply senders, so their requesters learn
// that the session ended instead of waiting for their deadline.
void close_queue(RequestQueue& queue) {
  // The first close stops further sends; reset then destroys the buffered elements and their reply
  // senders, and because reset returns the channel to its initial open state, it is closed again.
  queue.close();
  queue.reset();
  queue.close();
}

void close_link(NativeLink& link) {
  boost::system::error_code ignored;
  link.stream.shutdown(tcp::socket::shutdown_both, ignored);
  link.stream.close(ignored);
}

}  // namespace

NativeSessionState new_session_state(NativeConnection connection) {
  // The shared atomic flag starts set; the remaining fields start empty or zero.
  return NativeSessionState{std::move(connection.link), connection.route, std::nullopt, {}, 0, std::nullopt,
                            std::make_shared<std::atomic<bool>>(true)};
}

asio::awaitable<Result<Routed>> route_native_frame(NativeSessionState& state, const NativeFrame& f) {
  const Endpoint& rm = state.route.result_manager;
  const Endpoint& client = state.route.client;
  const std::uint16_t op = f.opcode;

  // View responses must travel from the result manager to the client; their subscription id
  // decides whether the frame is consumed here or handed back.
  if (is_view_frame(op)) {
    if (f.source != rm || f.destination != client) {
      co_return TessilError::protocol_detail(
          "view response route mismatch: opcode=0x" + hex4(op) + ", source=" + fmt_endpoint(f.source) +
          ", destination=" + fmt_endpoint(f.destination) + ", expected source=" + fmt_endpoint(rm) +
          ", destination=" + fmt_endpoint(client));
    }
    auto id = op == 0x8022 ? decode_unsubscribe_ack(f.payload) : read_subscription_id(f.payload);
    if (!id) co_return id.error();
    // Ids at or above issued_before were never issued: with issued_before 5, a frame for id 7
    // fails. An id missing from the map is consumed when issued_before is set and handed back
    // otherwise.
    if (state.issued_before && *id >= *state.issued_before) {
      co_return TessilError::protocol_detail("unrequested view subscription: opcode=0x" + hex4(op) +
                                             ", subscription=" + std::to_string(*id) +
                                             ", issued_before=" + optional_text(state.issued_before));
    }
    auto it = state.subscriptions.find(*id);
    if (it == state.subscriptions.end()) co_return state.issued_before ? Routed::Consumed : Routed::HandedBack;
    switch (it->second) {
      case SubscriptionState::Transient:
        co_return Routed::HandedBack;
      // A pending retained subscription absorbs only 0x8026 frames; its other frames are handed
      // back.
      case SubscriptionState::RetainedPending:
        if (op != 0x8026) co_return Routed::HandedBack;
        state.metadata_changed->store(true);
        co_return Routed::Consumed;
      case SubscriptionState::Retained:
        // Every other frame of a retained subscription marks the metadata as changed, and an
        // unsubscribe acknowledgement for it fails the session.
        state.metadata_changed->store(true);
        if (op == 0x8022) co_return TessilError::protocol("retained metadata subscription ended");
        co_return Routed::Consumed;
    }
  }

  // Heartbeats travel between the process endpoints of the route and are answered at once with the
  // same opcode and an empty payload, so they never reach the caller.
  if (op == opcode_value(NativeOpcode::Heartbeat)) {
    const Endpoint rm_process = process_endpoint(rm);
    const Endpoint client_process = process_endpoint(client);
    if (f.source != rm_process || f.destination != client_process || !is_heartbeat_payload(f.payload))
      co_return heartbeat_error(f);
    auto answered = co_await write_native_frame(state.link, op, rm_process, client_process, {});
    if (!answered) co_return answered.error();
    co_return Routed::Consumed;
  }

  if (is_unsupported_view_control(op)) {
    co_return TessilError::protocol_detail("unsupported view control opcode 0x" + hex4(op) +
                                           ", source=" + fmt_endpoint(f.source) +
                                           ", destination=" + fmt_endpoint(f.destination) +
                                           ", payload=" + std::to_string(f.payload.size()) + " bytes");
  }

  // Request and catalogue responses get the same route check as view frames; all other opcodes are
  // handed back unchecked.
  if (op == opcode_value(NativeOpcode::Request) || op == opcode_value(NativeOpcode::Catalogue)) {
    if (f.source != rm || f.destination != client) co_return TessilError::protocol("native response route mismatch");
  }
  co_return Routed::HandedBack;
}

asio::awaitable<Result<NativeFrame>> read_native_frame(NativeSessionState& state) {
  for (;;) {
    // Frames consumed by routing are skipped, so the caller gets either the next frame it must
    // handle or the first error.
    auto frame = co_await read_raw_frame(state.link);
    if (!frame) co_return frame.error();
    auto routed = co_await route_native_frame(state, *frame);
    if (!routed) co_return routed.error();
    if (*routed == Routed::HandedBack) co_return std::move(*frame);
  }
}

asio::awaitable<Status> send_view_request(NativeLink& link, const SessionRoute& route,
                                          const std::optional<ViewRequest>& request) {
  // An absent request means the catalogue, which is an empty Catalogue frame. In both branches,
  // the view-open metric is counted only after a successful write.
  if (!request) {
    auto sent = co_await write_native_frame(link, opcode_value(NativeOpcode::Catalogue), route.result_manager,
                                            route.client, {});
    if (!sent) co_return sent.error();
    count_view_open(*link.metrics, kCatalogueViewOpen);
    co_return Status{};
  }
  const Bytes payload = encode_view_request(*request);
  auto sent = co_await write_native_frame(link, opcode_value(NativeOpcode::ViewRequest), route.result_manager,
                                          route.client, payload);
  if (!sent) co_return sent.error();
  count_view_open(*link.metrics, view_code(request->kind));
  co_return Status{};
}

namespace {

enum class Served : std::uint8_t { Continue, End };

bool aborted(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

// Serves one request while watching for its requester to go away.
asio::awaitable<Served> serve_one(NativeSessionState& state, QueuedRequest element) {
  auto ex = co_await asio::this_coro::executor;
  // With wait_for_one, whichever side is still running is cancelled: a requester that disappears
  // stops the serving, and a finished serve stops the watch.
  auto [order, serve_error, reply, watch_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, serve_native_request(state, std::move(element.request)), asio::deferred),
          asio::co_spawn(ex, element.reply.wait_receiver_gone(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)watch_error;
  // order[0] is the index of the operation that finished first, so a nonzero value means the
  // watcher won; serve_error holds an exception thrown out of serving.
  if (order[0] != 0 || serve_error) co_return Served::End;  // abandoned (or aborted) mid-work
  if (!reply) {
    // The requester learns of the failure only once the connection is gone.
    close_link(state.link);
    // The catalogue and subscriptions belonged to the closed connection and are dropped with it.
    state.catalogue.reset();
    state.subscriptions.clear();
    element.reply.send(std::move(reply));
    co_return Served::End;
  }
  // A failed send means the requester is gone or already answered, and the session ends.
  if (!element.reply.send(std::move(reply))) co_return Served::End;
  co_return Served::Continue;
}

}  // namespace

asio::awaitable<void> run_native_session(NativeSessionState state, std::shared_ptr<RequestQueue> queue) {
  // Cancellation is polled through aborted(cs) after each await instead of being thrown, so the
  // cleanup after the loop still runs.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto cs = co_await asio::this_coro::cancellation_state;
  NativeLink& link = state.link;
  boost::system::error_code ec;
  link.stream.non_blocking(true, ec);
  // When a held request and readable data are both ready, the coin decides between them, so
  // neither one keeps the other waiting indefinitely.
  std::minstd_rand coin(std::random_device{}());

  auto window_start = link.now();
  reset_native_budget(link);
  std::optional<QueuedRequest> held;

  for (;;) {
    if (aborted(cs)) break;
    bool queue_closed = false;
    if (!held) {
      // Takes a request without waiting; a closed queue ends the session.
      queue->try_receive([&](boost::system::error_code rec, QueuedRequest r) {
        if (rec) queue_closed = true;
        else held.emplace(std::move(r));
      });
    }
    if (queue_closed) break;
    const Peek peek = peek_byte(link.stream, ec);
    const bool readable = peek != Peek::Empty;

    if (!held && !readable) {
      // With nothing to do, this waits for either a request or readable data, and the slower wait
      // is cancelled. Any error other than channel_closed, such as a receive cancelled because
      // data arrived first, loops back.
      auto [order, rec, element, wait] =
          co_await asio::experimental::make_parallel_group(
              queue->async_receive(asio::deferred), link.stream.async_wait(tcp::socket::wait_read, asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)order;
      (void)wait;
      if (aborted(cs)) break;
      if (!rec) held.emplace(std::move(element));
      else if (rec == asio::experimental::error::channel_closed) break;
      continue;
    }

    // When data is waiting, a held request is served only on an even draw; otherwise one idle
    // frame is read first and the request stays held.
    if (held && (!readable || coin() % 2 == 0)) {
      QueuedRequest element = std::move(*held);
      held.reset();
      reset_native_budget(link);
      // While a request is served, the link is bounded by the request's own deadline; afterwards a
      // fresh budget and a fresh window begin.
      link.window_deadline = element.deadline;
      if (co_await serve_one(state, std::move(element)) == Served::End) break;
      reset_native_budget(link);
      window_start = link.now();
      continue;
    }

    // One idle frame.
    std::optional<TessilError> failure;
    if (peek == Peek::Failed) {
      failure = TessilError::io(ec);
    } else if (peek == Peek::Closed) {
      failure = TessilError::protocol("Orbits closed idle native connection");
    } else {
      // Idle frames share one budget per window: once link.bounds.window has passed since
      // window_start, both the budget and the window restart.
      if (link.now() - window_start >= link.bounds.window) {
        reset_native_budget(link);
        window_start = link.now();
      }
      link.window_deadline = link.now() + link.bounds.window;
      auto frame = co_await read_raw_frame(link);
      if (aborted(cs)) break;
      if (!frame) {
        failure = frame.error();
      } else {
        auto routed = co_await route_native_frame(state, *frame);
        if (aborted(cs)) break;
        // A view frame handed back while idle has no request to take it; other handed-back frames
        // are dropped.
        if (!routed) failure = routed.error();
        else if (*routed == Routed::HandedBack && is_view_frame(frame->opcode))
          failure = TessilError::protocol("unexpected idle native control frame");
      }
    }
    if (failure) {
      record_idle_failure(*link.metrics, *failure);
      break;
    }
  }

  // Closing the queue and dropping the held request closes their reply channels, so their
  // receivers get nothing instead of waiting out their deadlines.
  close_queue(*queue);
  held.reset();
  close_link(link);
}

}  // namespace tessil
