/*
 * Connects a native session on demand and passes requests to it, one at a time. A request goes
 * through a capacity-1 queue to a session task that runs on its own strand and answers through a
 * one-shot channel. A single deadline, fixed when the request is opened, bounds the connect, the
 * enqueue and the reply wait. A failed enqueue or reply retires the session, so the next request
 * connects again. A full read is split in two: the task hands back the RunInfo, then waits for the
 * requester's verdict before it reads Results and LapTimes. On the task side the catalogue is
 * fetched once per session, views are subscribed by ID, and subscription states are tracked so
 * that transient views can be closed after each request.
 */
#include "orbits/client.h"

#include "orbits/connection.h"
#include "orbits/row_cells.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessil {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Makes awaited operations return their error code inside a tuple instead of throwing. A cancelled
// timer that loses an `||` race therefore completes quietly.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

TessilError session_ended() { return TessilError::protocol("native session ended"); }

// A timeout is counted both as a failure and as a timeout.
void count_request_failure(LinkMetrics& metrics, const TessilError& error) {
  count_failure(metrics);
  if (error.is(TessilError::Kind::Timeout)) count_timeout(metrics);
}

// A timer that fires at `deadline` on the steady clock.
asio::awaitable<void> sleep_until(NativeClock::time_point deadline) {
  // The wait result is discarded. When the timer loses a race it is cancelled, and that outcome
  // means nothing here.
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  (void)co_await timer.async_wait(kTuple);
}

// Used to let only metadata reads open a session while `metadata_required` is set.
bool is_metadata_read(const NativeRequest& r) { return std::holds_alternative<MetadataRead>(r); }

}  // namespace

// Nothing is ever sent on `done`, and it has no buffer, so a receive on it completes only once it
// is closed.
NativeSessionTask::NativeSessionTask(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), done(ex, 0) {}

NativeClient new_native_client(std::string host, std::uint16_t port, std::optional<asio::ip::address_v4> adapter,
                               NativeBounds bounds) {
  // Starts with fresh metrics, no session and no metadata requirement, so the first request may be
  // of any kind.
  return NativeClient{std::move(host), port, adapter, bounds, std::make_shared<LinkMetrics>(), std::nullopt, false};
}

// `finished` is set by the task's completion handler, so a session whose task has ended stays in
// `client.session` until it is retired.
bool native_session_open(const NativeClient& client) { return client.session && !client.session->task->finished; }

bool native_session_needs_open(const NativeClient& client) {
  // The flag is an atomic shared with the task's state, so it can be read here without entering
  // the strand.
  return !native_session_open(client) || client.session->metadata_changed->load();
}

asio::awaitable<void> retire_native_session(NativeClient& client) {
  if (!client.session) co_return;
  // The client is emptied before the first co_await, so it holds no session while the old task is
  // being torn down.
  NativeSession session = std::move(*client.session);
  client.session.reset();
  auto task = session.task;
  // The abort is emitted on the task's strand because the signal is only touched there. After
  // terminal cancellation the completion handler runs and closes `done`.
  asio::dispatch(task->strand, [task] { task->abort.emit(asio::cancellation_type::terminal); });
  (void)co_await task->done.async_receive(kTuple);
}

namespace {

// Connects and starts the task; the caller has counted the attempt.
asio::awaitable<Result<NativeSession>> start_session(NativeClient& client, NativeClock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  // Each side of the race cancels the other when it finishes first. Index 1 means the deadline
  // fired and is turned into a timeout.
  auto connected = co_await (connect_native(client.host, client.port, client.adapter, client.bounds, client.metrics) ||
                             sleep_until(deadline));
  Result<NativeConnection> connection = connected.index() == 0 ? std::move(std::get<0>(connected))
                                                               : Result<NativeConnection>(TessilError::timeout());
  if (!connection) co_return connection.error();

  // The session keeps the queue's sender and the task; the spawned coroutine keeps the queue and
  // the connection state.
  auto task = std::make_shared<NativeSessionTask>(ex);
  auto queue = std::make_shared<RequestQueue>(ex, 1);
  NativeSessionState state = new_session_state(std::move(*connection));
  NativeSession session{state.metadata_changed, RequestQueueSender(queue), task};
  // The completion handler ignores the exception pointer. Whether the task returned, threw or was
  // aborted, it marks the task finished and closes `done`, which is what retire_native_session
  // waits for.
  asio::co_spawn(task->strand, run_native_session(std::move(state), queue),
                 asio::bind_cancellation_slot(task->abort.slot(), [task](std::exception_ptr) {
                   task->finished = true;
                   task->done.close();
                 }));
  co_return std::move(session);
}

}  // namespace

asio::awaitable<Result<PendingReply>> open_native_session(NativeClient& client, NativeRequest request) {
  // Invalid bounds are rejected before any connection is tried.
  if (auto ok = validate_native_bounds(client.bounds); !ok) co_return ok.error();
  // One deadline covers connecting, queueing and the reply. For example, with a 5 s window, a 2 s
  // connect leaves 3 s for the rest.
  const auto deadline = NativeClock::now() + client.bounds.window;

  // A session whose task has ended is retired first, so the branch below connects a new one.
  if (client.session && client.session->task->finished) co_await retire_native_session(client);
  if (!client.session) {
    // Once the collector has sent a metadata read, a new session refuses any other request until a
    // metadata read opens it.
    if (client.metadata_required && !is_metadata_read(request))
      co_return TessilError::protocol("native metadata requires refresh after reconnect");
    // The attempt is counted before connecting, and a connection only once it succeeds. A failed
    // start is also counted as a request failure, and no session is kept.
    count_connection_attempt(*client.metrics);
    auto started = co_await start_session(client, deadline);
    if (!started) {
      count_request_failure(*client.metrics, started.error());
      co_return started.error();
    }
    count_connection(*client.metrics);
    client.session.emplace(std::move(*started));
  }

  auto ex = co_await asio::this_coro::executor;
  // The sender travels with the request into the queue; the receiver goes back to the caller
  // inside PendingReply.
  auto [reply_sender, reply_receiver] = make_one_shot<NativeReply>(ex);
  QueuedRequest element{std::move(request), deadline, std::move(reply_sender)};
  // The send waits while the single slot is taken, so it races the same deadline. A send error is
  // reported as the session having ended.
  auto sent = co_await (client.session->commands->async_send(boost::system::error_code{}, std::move(element),
                                                             kTuple) ||
                        sleep_until(deadline));
  std::optional<TessilError> failure;
  if (sent.index() == 1) failure = TessilError::timeout();
  else if (auto [ec] = std::get<0>(sent); ec) failure = session_ended();
  if (failure) {
    co_await retire_native_session(client);
    co_return *failure;
  }
  // Holding the task here keeps it alive while the reply is awaited, even if the client's session
  // is retired meanwhile.
  co_return PendingReply{deadline, std::move(reply_receiver), client.session->task};
}

asio::awaitable<NativeReply> call_native_session(NativeClient& client, PendingReply pending) {
  auto outcome = co_await (pending.reply.receive() || sleep_until(pending.deadline));
  // Starts as a timeout and is replaced only when the receive wins the race. An empty receive,
  // where the sender was dropped unsent, becomes session_ended.
  NativeReply reply = TessilError::timeout();
  if (outcome.index() == 0) {
    auto& received = std::get<0>(outcome);
    reply = received ? std::move(*received) : NativeReply(session_ended());
  }
  // A success leaves the session open for the next request. Any error, including an error reply
  // from the task, is counted and retires the session.
  if (reply) co_return reply;
  count_request_failure(*client.metrics, reply.error());
  co_await retire_native_session(client);
  co_return reply;
}

asio::awaitable<Result<ViewData>> read_native_run(NativeClient& client, std::uint32_t native_run_id) {
  // Run 0 is rejected before any connection is made.
  if (native_run_id == 0) co_return TessilError::configuration("native run is required");
  auto pending = co_await open_native_session(client, StatusRead{native_run_id});
  if (!pending) co_return pending.error();
  auto reply = co_await call_native_session(client, std::move(*pending));
  if (!reply) co_return reply.error();
  // A reply of another kind is reported as the session having ended.
  auto* status = std::get_if<StatusReadReply>(&*reply);
  if (!status) co_return session_ended();
  co_return std::move(status->run_info);
}

asio::awaitable<Result<NativeInventory>> read_native_metadata(NativeClient& client) {
  auto pending = co_await open_native_session(client, MetadataRead{});
  if (!pending) co_return pending.error();
  auto reply = co_await call_native_session(client, std::move(*pending));
  if (!reply) co_return reply.error();
  auto* metadata = std::get_if<MetadataReadReply>(&*reply);
  if (!metadata) co_return session_ended();
  co_return std::move(metadata->inventory);
}

asio::awaitable<Result<FullReadHandle>> start_full_read(NativeClient& client, std::uint32_t native_run_id) {
  if (native_run_id == 0) co_return TessilError::configuration("native run is required");
  auto ex = co_await asio::this_coro::executor;
  // Two one-shots cross the queue. The task gets the RunInfo sender and the verdict receiver; the
  // handle keeps the opposite ends.
  auto info = make_one_shot<ViewData>(ex);
  auto verdict = make_one_shot<Status>(ex);
  // Built before the co_await: a temporary inside it does not give up its one-shot ends under g++ 12.
  NativeRequest request(std::in_place_type<FullRead>,
                        FullRead{native_run_id, std::move(info.first), std::move(verdict.second)});
  auto pending = co_await open_native_session(client, std::move(request));
  if (!pending) co_return pending.error();
  co_return FullReadHandle{std::move(*pending), std::move(info.second), std::move(verdict.first)};
}

asio::awaitable<Result<ViewData>> full_read_run_info(NativeClient& client, FullReadHandle& handle) {
  // The RunInfo wait shares the request's deadline.
  auto outcome = co_await (handle.run_info.receive() || sleep_until(handle.pending.deadline));
  if (outcome.index() == 0) {
    if (auto& info = std::get<0>(outcome)) co_return std::move(*info);
    // The session failed before the RunInfo was out: its reply holds the reason.
    auto reply = co_await call_native_session(client, std::move(handle.pending));
    // call_native_session has already counted an error reply and retired the session. A successful
    // reply still carries no RunInfo, so the read fails as an ended session.
    if (!reply) co_return reply.error();
    co_return session_ended();
  }
  // call_native_session is not reached on this path, so the timeout is counted and the session
  // retired here.
  const TessilError timeout = TessilError::timeout();
  count_request_failure(*client.metrics, timeout);
  co_await retire_native_session(client);
  co_return timeout;
}

asio::awaitable<Result<FullReadData>> finish_full_read(NativeClient& client, FullReadHandle handle, Status verdict) {
  // The task waits in serve_full_read for this verdict. An error verdict comes back as the reply's
  // error, which call_native_session counts before it retires the session.
  handle.verdict.send(std::move(verdict));
  auto reply = co_await call_native_session(client, std::move(handle.pending));
  if (!reply) co_return reply.error();
  auto* full = std::get_if<FullReadData>(&*reply);
  if (!full) co_return session_ended();
  co_return std::move(*full);
}

// ---------------------------------------------------------------- task side

asio::awaitable<Status> request_catalogue(NativeSessionState& session) {
  // The catalogue is fetched once per session; later calls return without traffic.
  if (session.catalogue) co_return Status{};
  // Sends a view request without a view, then waits for the Catalogue frame.
  if (auto sent = co_await send_view_request(session.link, session.route, std::nullopt); !sent) co_return sent;
  for (;;) {
    auto frame = co_await read_native_frame(session);
    if (!frame) co_return frame.error();
    // Frames with other opcodes that arrive meanwhile are dropped.
    if (frame->opcode != opcode_value(NativeOpcode::Catalogue)) continue;
    auto catalogue = decode_catalogue(frame->payload);
    if (!catalogue) co_return catalogue.error();
    session.catalogue = std::move(*catalogue);
    co_return Status{};
  }
}

namespace {

// The batch must have exactly one row, and its lgHeader_RunID cell must equal the requested run.
// For run 42, a single row holding 41 fails, and so do two rows.
bool confirms_run(const ViewBatch& batch, std::uint32_t unique_id) {
  if (batch.rows.size() != 1) return false;
  const auto cell = batch.rows.front().cell("lgHeader_RunID");
  return cell && cell->as<std::uint32_t>() == unique_id;
}

}  // namespace

asio::awaitable<Result<ViewData>> subscribe_view(NativeSessionState& session, ViewKind kind, std::uint32_t unique_id,
                                                 bool sort) {
  // The ID is used up even if a later check fails. After issuing 7, both `next_subscription_id`
  // and `issued_before` are 8.
  const std::uint32_t id = session.next_subscription_id;
  if (id == UINT32_MAX) co_return TessilError::bound("subscription IDs");
  session.next_subscription_id = id + 1;
  session.issued_before = id + 1;
  // The limit is checked after the ID is taken, so a refused subscription still uses an ID.
  if (session.subscriptions.size() >= kMaxActiveSubscriptions) co_return TessilError::bound("active subscriptions");
  const bool retained = view_retained(kind);
  // Retained kinds stay RetainedPending until their first batch arrives. Transient ones are closed
  // by unsubscribe_all_views.
  session.subscriptions[id] = retained ? SubscriptionState::RetainedPending : SubscriptionState::Transient;

  // Latency runs from just before the request is sent to the first decoded batch.
  const auto start = session.link.now();
  if (auto sent = co_await send_view_request(session.link, session.route, ViewRequest{id, unique_id, kind, sort});
      !sent)
    co_return sent.error();

  std::optional<ViewDescriptor> descriptor;
  for (;;) {
    auto frame = co_await read_native_frame(session);
    if (!frame) co_return frame.error();
    const auto op = frame->opcode;
    // Only these opcodes are examined. Frames with 0x8021 are decoded as descriptors, 0x8024 as
    // batches, and 0x8026 frames are skipped once their ID parses.
    if (op != 0x8021 && op != 0x8024 && op != 0x8026) continue;
    auto frame_id = read_subscription_id(frame->payload);
    if (!frame_id) co_return frame_id.error();
    if (op == 0x8026) continue;
    // A descriptor or batch for any other subscription is an error, not skipped.
    if (*frame_id != id) co_return TessilError::protocol("unexpected initial subscription");
    if (op == 0x8021) {
      if (descriptor) co_return TessilError::protocol("duplicate initial descriptor");
      auto decoded = decode_view_descriptor(frame->payload);
      if (!decoded) co_return decoded.error();
      descriptor = std::move(*decoded);
      continue;
    }
    if (!descriptor) co_return TessilError::protocol("batch precedes descriptor");
    auto batch = decode_view_batch(std::move(frame->payload), *descriptor);
    if (!batch) co_return batch.error();
    if (kind == ViewKind::RunInfo && !confirms_run(*batch, unique_id))
      co_return TessilError::protocol("RunInfo did not confirm requested run");
    record_view_latency(*session.link.metrics, session.link.now() - start);
    if (retained) session.subscriptions[id] = SubscriptionState::Retained;
    // Only the first batch is returned.
    co_return ViewData{std::move(*descriptor), std::move(*batch)};
  }
}

asio::awaitable<Status> unsubscribe_view(NativeSessionState& session, std::uint32_t subscription_id) {
  // Marked Transient before the request is sent, so if no acknowledgement comes the entry stays in
  // the map as a view unsubscribe_all_views will close.
  session.subscriptions[subscription_id] = SubscriptionState::Transient;
  const Bytes payload = encode_unsubscribe_request(subscription_id);
  if (auto sent = co_await write_native_frame(session.link, opcode_value(NativeOpcode::Unsubscribe),
                                              session.route.result_manager, session.route.client, payload);
      !sent)
    co_return sent;
  for (;;) {
    auto frame = co_await read_native_frame(session);
    if (!frame) co_return frame.error();
    if (frame->opcode != opcode_value(NativeOpcode::Unsubscribe)) continue;
    if (auto ok = check_unsubscribe_ack(frame->payload, subscription_id); !ok) co_return ok;
    // The entry is erased only after a matching acknowledgement.
    session.subscriptions.erase(subscription_id);
    count_view_close(*session.link.metrics);
    co_return Status{};
  }
}

asio::awaitable<Status> unsubscribe_all_views(NativeSessionState& session) {
  // IDs are collected first because unsubscribe_view erases map entries, which would break
  // iteration over the map.
  std::vector<std::uint32_t> transient;
  for (const auto& [id, state] : session.subscriptions)
    if (state == SubscriptionState::Transient) transient.push_back(id);
  for (auto id : transient)
    if (auto ok = co_await unsubscribe_view(session, id); !ok) co_return ok;
  co_return Status{};
}

namespace {

asio::awaitable<NativeReply> serve_status_read(NativeSessionState& s, const StatusRead& r) {
  if (auto ok = co_await request_catalogue(s); !ok) co_return ok.error();
  auto run_info = co_await subscribe_view(s, ViewKind::RunInfo, r.native_run_id);
  if (!run_info) co_return run_info.error();
  if (auto ok = co_await unsubscribe_all_views(s); !ok) co_return ok.error();
  co_return StatusReadReply{std::move(*run_info)};
}

asio::awaitable<NativeReply> serve_full_read(NativeSessionState& s, FullRead& r) {
  if (auto ok = co_await request_catalogue(s); !ok) co_return ok.error();
  auto run_info = co_await subscribe_view(s, ViewKind::RunInfo, r.native_run_id);
  if (!run_info) co_return run_info.error();
  // The requester gets a copy, and the task keeps its own for the run type. The send fails if the
  // receiving end is gone.
  if (!r.run_info_reply.send(*run_info)) co_return session_ended();

  // The requester checks the run against its configuration before anything more is read.
  auto verdict = co_await (r.verdict.receive() || sleep_until(s.link.window_deadline));
  if (verdict.index() == 1) co_return TessilError::timeout();
  auto& given = std::get<0>(verdict);
  if (!given) co_return session_ended();
  if (!*given) co_return given->error();

  // front() has a row because confirms_run required exactly one.
  auto run_type = required_text_cell(run_info->batch.rows.front(), "lgHeader_RunType");
  if (!run_type) co_return run_type.error();
  // A run type of "Q" asks for the Results view sorted.
  const bool sort = *run_type == "Q";
  auto results = co_await subscribe_view(s, ViewKind::Results, r.native_run_id, sort);
  if (!results) co_return results.error();
  auto lap_times = co_await subscribe_view(s, ViewKind::LapTimes, r.native_run_id);
  if (!lap_times) co_return lap_times.error();
  if (auto laps = select_lap_rows(results->batch.rows, lap_times->batch.rows); !laps) co_return laps.error();
  if (auto ok = co_await unsubscribe_all_views(s); !ok) co_return ok.error();
  co_return FullReadData{std::move(*run_info), std::move(*results), std::move(*lap_times), r.native_run_id};
}

asio::awaitable<NativeReply> serve_metadata_read(NativeSessionState& s) {
  if (auto ok = co_await request_catalogue(s); !ok) co_return ok.error();
  // Both metadata views must appear in the catalogue before anything is closed.
  if (!s.catalogue->contains(view_name(ViewKind::Events)) || !s.catalogue->contains(view_name(ViewKind::Runs)))
    co_return TessilError::protocol("required metadata view absent from catalogue");
  std::vector<std::uint32_t> open;
  // Every subscription is closed, retained ones included, so the metadata views are subscribed
  // afresh.
  for (const auto& [id, state] : s.subscriptions) open.push_back(id);
  for (auto id : open)
    if (auto ok = co_await unsubscribe_view(s, id); !ok) co_return ok.error();
  // Cleared before the views are read again. This is the flag native_session_needs_open checks on
  // the client side.
  s.metadata_changed->store(false);
  // Metadata views are requested with a unique ID of 0.
  auto events = co_await subscribe_view(s, ViewKind::Events, 0);
  if (!events) co_return events.error();
  auto runs = co_await subscribe_view(s, ViewKind::Runs, 0);
  if (!runs) co_return runs.error();
  auto inventory = decode_native_metadata(*events, *runs);
  if (!inventory) co_return inventory.error();
  co_return MetadataReadReply{std::move(*inventory)};
}

}  // namespace

// Any request that is neither a StatusRead nor a FullRead is served as a metadata read.
asio::awaitable<NativeReply> serve_native_request(NativeSessionState& session, NativeRequest request) {
  if (auto* status = std::get_if<StatusRead>(&request)) co_return co_await serve_status_read(session, *status);
  if (auto* full = std::get_if<FullRead>(&request)) co_return co_await serve_full_read(session, *full);
  co_return co_await serve_metadata_read(session);
}

}  // namespace tessil
